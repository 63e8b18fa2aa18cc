// What a found frame says about itself (timecode, when it was recorded, the
// camera's start and end marks, the damage the camera or deck marked) and the
// recordings that the frames of a source form. Portable C++20, like the rest
// of core/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/recover.h"

namespace kelmarin {

// Fields are as small as they can be: a long source keeps one FrameInfo per
// frame found.
struct Timecode {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t frames = 0;
  bool dropFrame = false;  // 525/60 only
  bool operator==(const Timecode&) const = default;
};

// The recording date and time, to the second, as the camera's clock said.
struct RecordedAt {
  std::uint16_t year = 0;  // two-digit years 69-99 are 19xx, 00-68 20xx, as POSIX has it
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  bool operator==(const RecordedAt&) const = default;
};

struct FrameInfo {
  std::optional<Timecode> timecode;
  std::optional<RecordedAt> recorded;
  bool recStart = false;
  bool recEnd = false;
  // Video DIF blocks that the writer marked: concealed (filled in from
  // elsewhere) or in error.
  std::uint16_t videoConcealed = 0;
  std::uint16_t videoErrors = 0;
  // Audio DIF blocks whose samples all carry the error code.
  std::uint16_t audioErrors = 0;
  // Of the video blocks marked, those in odd DIF sequences: the heads of a
  // drum take turns track by track, so damage on one side of the count
  // tells of one head, clogged or worn.
  std::uint16_t videoOddSequences = 0;
  FrameKind kind = FrameKind::Unknown;
  // The DIF channel that most blocks name (0 to 3), and how many channels
  // the frame as written has: one for a channel read by itself.
  std::uint8_t channel = 0;
  std::uint8_t channels = 1;
  // Not 0: the sequences from this one on say another timecode or recording
  // time than those before them, each part agreeing with itself. Such a
  // frame is the parts of two, cut where a fragment of a disk ends.
  std::uint8_t splicedAt = 0;
  // Groups of sequences say two timecodes or recording times, in whatever
  // order: the parts of two frames, or a whole sequence misread.
  bool partsDiffer = false;

  bool Damaged() const { return videoConcealed + videoErrors + audioErrors > 0; }
  // Counts the damage of another channel of the same frame as well.
  void AddDamage(const FrameInfo& other) {
    videoConcealed = static_cast<std::uint16_t>(videoConcealed + other.videoConcealed);
    videoErrors = static_cast<std::uint16_t>(videoErrors + other.videoErrors);
    audioErrors = static_cast<std::uint16_t>(audioErrors + other.audioErrors);
    videoOddSequences = static_cast<std::uint16_t>(videoOddSequences + other.videoOddSequences);
  }
  bool operator==(const FrameInfo&) const = default;
};

// Reads a whole frame of the system at frame (FrameSizeOf(system) bytes).
// Every value is decided by a vote over all the copies of its pack in the
// frame, so that packs lost or garbled in most sequences still read right; a
// value that no copy gives is unknown.
FrameInfo ReadFrameInfo(const std::uint8_t* frame, DvSystem system);

// The frame number of a timecode counted from 00:00:00:00 (drop-frame
// numbers skipped), and the seconds since 1970-01-01 of a recording time.
std::int64_t FrameNumber(const Timecode& timecode, DvSystem system);
// How many frames b's timecode lies after a's, the timecode running on past
// midnight: from 0 to a day's frames less one.
std::int64_t FramesAfter(const Timecode& a, const Timecode& b, DvSystem system);
std::int64_t SecondsSinceEpoch(const RecordedAt& at);

// One frame as the grouping sees it.
struct FrameMarks {
  FrameInfo info;
  // How many frames the source could have held between this frame and the
  // one before it that were not found (damaged beyond recognition, cut out).
  std::int64_t lostBefore = 0;
  // Made of the first bytes of a cut frame and its rest from elsewhere.
  bool rejoined = false;
};

// Which recording each frame of a source (in output order) belongs to.
// Frames that continue each other form one recording wherever they lie, so
// that two recordings whose frames take turns in the source come out as two.
// Frame b continues a, steps frames later (those found in between and those
// lost), when every value both carry goes on: the recording time neither
// goes back nor ahead by more than a second beyond the steps' duration, and
// the timecode advances by at least one frame and by no more than the steps
// or, where both frames carry a time, than the time allows. A frame with REC
// START, or of another kind than the recording's, begins a recording of its
// own. A single frame that disagrees with its recording while the frames
// around it go on (one wrong date, time or timecode, anywhere) belongs to it
// all the same, as a lone frame whose values are not the recording's.
struct RecordingsOfFrames {
  std::vector<std::uint32_t> recording;  // per frame, numbered from 0 by first frames
  std::vector<bool> lone;                // per frame
  std::size_t count = 0;
};
RecordingsOfFrames GroupRecordings(const std::vector<FrameMarks>& frames, DvSystem system);

// The index of the first frame of each recording, ascending (0 first when
// there are frames).
std::vector<std::size_t> RecordingStarts(const std::vector<FrameMarks>& frames, DvSystem system);

// An AVI file puts the id and length of its chunk in front of each frame,
// and often a chunk of audio between two frames: a frame cut short may lie
// behind such chunks, and the rest of a frame before them.
inline constexpr std::int64_t ChunkHeaderSize = 8;
inline constexpr std::int64_t ChunksAfterFrame = 64 << 10;

// A frame cut where a fragment of a disk ends: its first bytes lie right
// behind a whole frame, the rest at the beginning of another fragment, which
// may lie anywhere on the source, before or after.
struct CutFrame {
  std::int64_t offset;      // where it begins (behind a chunk header, maybe)
  std::int64_t frameBytes;  // the bytes of a frame of the kind before it
  const FrameInfo* before;  // what the whole frame before it says
};

// Where a run of whole frames begins behind bytes that are none: the end of
// the rest of a cut frame, if any, or of the container's chunks behind it.
struct RunStart {
  std::int64_t offset;
  std::int64_t frameBytes;  // the bytes of a frame of the run's kind
  const FrameInfo* after;   // what the run's first frame says
  std::int64_t noFrameFrom;  // where the bytes that are no frame begin
};

// Where a stretch of a frame's bytes lies in the source.
struct FramePart {
  std::int64_t offset;
  std::int64_t bytes;
  bool operator==(const FramePart&) const = default;
};

struct RejoinedFrame {
  static constexpr std::size_t None = SIZE_MAX;
  std::size_t cut;  // the CutFrame it begins at, or None where it begins in a piece
  std::size_t run;  // the RunStart in front of which it ends, or None where it ends in a piece
  std::vector<FramePart> parts;  // its bytes, in the frame's order
  FrameInfo info;                // what the frame says
  // The join that goes on right where its last part, a piece, ends, as the
  // frame after it: the next frame of a fragment too short for a whole one.
  std::size_t next = None;
  // The WholeFrame right behind its last part, which it goes on to: the
  // frame after the last bytes of a frame mended.
  std::size_t frame = None;
};

// The clusters of a file system: from first, every bytes bytes, up to end.
// A fragment of a file begins and ends on them.
struct ClusterGrid {
  enum class Found { BootSector, Cuts };  // read, or inferred from where frames are cut
  std::int64_t first;
  std::int64_t end;
  std::int64_t bytes;
  Found found;
  bool Holds(std::int64_t b) const { return b >= first && b < end; }
  bool IsBoundary(std::int64_t b) const { return (b - first) % bytes == 0; }
  bool operator==(const ClusterGrid&) const = default;
};

// A frame the scan took whole: where it lies and what it says.
struct WholeFrame {
  std::int64_t offset;
  std::int64_t frameBytes;
  const FrameInfo* info;
};

// A frame the scan took whole that was the parts of two frames, mended: its
// first bytes, and in place of the rest of another frame behind them, its
// own rest, in front of a run.
struct MendedFrame {
  std::size_t frame;                       // the WholeFrame
  std::vector<FramePart> parts;            // its bytes, in the frame's order
  std::size_t run;                         // the RunStart its rest lies in front of, or None
  std::int64_t other;                      // where the frame begins whose last bytes it held
  std::size_t next = RejoinedFrame::None;  // the join right behind its rest, a piece
};

struct Rejoining {
  std::vector<RejoinedFrame> frames;
  std::vector<MendedFrame> mended;
  // The grids that the cuts were held to: the file systems', ascending, then
  // the one inferred from the cuts, which holds outside them. Where there
  // is none, fragments may meet on any sector boundary.
  std::vector<ClusterGrid> grids;
  // Where frames begin in pieces that join nothing: frames lost. Ascending.
  std::vector<std::int64_t> lost;
};

// Reads count bytes at offset into into: how many came (fewer only where
// the source ends), or -1 when any of them could not be read.
using ReadAt =
    std::function<std::int64_t(std::int64_t offset, std::int64_t count, std::uint8_t* into)>;

// Leaves out the joins marked in drop (as many as the joins): those left
// keep their order, a join or a frame mended that went on to one left out
// goes on to nothing, and a frame left out that began in a piece is lost.
void DropJoins(Rejoining& rejoining, const std::vector<bool>& drop);

// The clusters of the file systems whose boot sectors (FAT12, FAT16,
// FAT32, exFAT, NTFS) lie at the source's beginning or at the beginnings of
// the partitions its MBR or GPT lists; none where there is no such sector.
std::vector<ClusterGrid> ClusterGridsOf(const ReadAt& read);

// Frames cut where fragments of a disk end, joined on a grid of 512-byte
// sectors, and where the blocks do not pin a cut, on the clusters of the
// file systems there (ClusterGridsOf) or on the grid that the pinned cuts
// keep: a cut with the rest in front of a run, or with pieces of the
// frame (blocksAt, as the scan tells of them) that go on where it stops,
// the last of them a rest or the end of the frame; and a frame that begins
// in a piece, on to a rest or through pieces to its end. A join is believed
// only when the frame it makes
// passes the frame test in every channel, its parts say the same
// (timecode, recording time; a channel's kind), and it goes on from the
// frame before the cut and on to the frame at the run's start, as far as
// it has them, the values that both carry advancing by one frame (a frame
// of pieces alone must say a timecode or a time); a cut, a piece or a run
// start that more than one join would take is joined to none, unless one
// of those joins needs bytes that two others need, and those two leave
// each other theirs. Ascending by the first part.
//
// The scan takes for whole a frame whose last bytes, behind a cluster
// boundary past its packs, are another file's fragment at the same byte of
// a frame: nothing in it tells. Where a cut left unjoined goes on, alone or
// through pieces, with just those last bytes, and the frame's first bytes
// with a rest left unclaimed, both making frames that go on from the frames
// on either side (wholes, in the order of the source), the frame is mended
// (mended) and the cut joined with its last bytes; only where that is the
// one way for each.
Rejoining RejoinCutFrames(std::span<const CutFrame> cuts, std::span<const RunStart> runs,
                          std::span<const std::int64_t> blocksAt, DvSystem system,
                          const ReadAt& read, std::span<const WholeFrame> wholes = {});

}  // namespace kelmarin
