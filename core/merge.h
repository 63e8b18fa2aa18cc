// The merge of several transfers of one tape: which of their frames are one
// tape frame, and which copy of each block a merged frame takes. Decisions on
// small records of frames, never on whole transfers: an hour of tape does not
// fit in memory. Portable C++20, like the rest of core/.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/recordings.h"

namespace kelmarin {

// What the merge keeps of a frame of a transfer.
struct TransferFrame {
  static constexpr int Samples = 48;
  std::int64_t sourceOffset = 0;
  FrameInfo info;
  // Digests of video blocks spread over the frame, each of a block that is
  // not marked damaged (0 for one that is): identical unmarked blocks are
  // the same tape frame's. Sixteen bits each: a frame is told by most of its
  // samples, which never all collide, and a transfer's records are most of
  // the merge's memory.
  std::array<std::uint16_t, Samples> content{};
};

// Fills the content digests of a frame of the system (info.channels channels).
void SampleContent(const std::uint8_t* frame, DvSystem system, TransferFrame& into);

enum class Likeness { Unknown, Same, Different };

// Whether two frames' content says they are one tape frame: most of the
// blocks that neither marks are identical (an unmarked byte error in a block
// or two does not count against it).
Likeness ContentLikeness(const TransferFrame& a, const TransferFrame& b);

// Whether most of the blocks that neither marks differ: another picture, not
// a damaged copy of the same one.
bool WhollyDifferent(const TransferFrame& a, const TransferFrame& b);

// Whether two frames of transfers are one tape frame: what they say
// (timecode, recording time, kind) may not disagree; with one timecode their
// content may not be wholly different, and without, it must be alike.
bool SameTapeFrame(const TransferFrame& a, const TransferFrame& b);

struct FrameCopy {
  int transfer;
  std::int64_t frame;  // index among that transfer's frames
  bool operator==(const FrameCopy&) const = default;
};

struct MergePlan {
  // The tape's frames in tape order, each with its copies in transfer order.
  std::vector<std::vector<FrameCopy>> frames;
  // Per transfer: true when it is left out, as it shares no frame with the
  // transfers merged, or is of another tape (otherTape).
  std::vector<bool> leftOut;
  // Per transfer: true when its frames show other pictures at the tape's
  // timecodes, as a tape that shares only a leader with it does.
  std::vector<bool> otherTape;
};

// Lines the transfers up: every tape frame that some transfer holds, once,
// in tape order; a deck's stutter (the same frame twice) is two copies of
// one frame; a frame whose timecode was misread in every copy is placed by
// its content and its neighbours.
MergePlan PlanMerge(const std::vector<std::vector<TransferFrame>>& transfers);

struct BlockChoice {
  std::vector<int> used;  // blocks taken from each copy
  int damaged = 0;        // video blocks marked and audio blocks of the error code left
};

// What the block choice knows of a merged frame besides its copies' bytes.
struct ChoiceContext {
  // Per copy (all of them or none), the stretches of it that were not read,
  // as offsets in the frame in ascending order: a block that lost any of
  // its bytes is no witness to what the tape holds.
  std::span<const std::vector<ByteStretch>> unread;
  // The merged frame before this one, of the same size, or null: where the
  // copies' packs tie, the value that continues it wins.
  const std::uint8_t* previous = nullptr;
};

// Builds a merged frame in out from its copies (size bytes each, in transfer
// order), block slot by block slot: an unmarked video block over a marked
// one, an audio block with samples over one of the error code, a block with
// packs over an empty one; among those that remain, the bytes most copies
// agree on, the earlier copy on a tie. A block whose identification is not
// that of its slot, or that was not read whole, is taken last of all; a slot
// that no copy holds that way is made anew with its identification and
// marked, as a salvaged frame's lost blocks are (video STA F, audio of the
// error code), so that the merged frame is always a frame.
BlockChoice ChooseBlocks(std::span<const std::uint8_t* const> copies, std::int64_t size,
                         DvSystem system, std::uint8_t* out, const ChoiceContext& context = {});

}  // namespace kelmarin
