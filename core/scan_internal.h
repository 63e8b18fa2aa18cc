// The scan's building blocks, visible to the tests and the benchmark.
// Internal to core/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/recordings.h"
#include "core/recover.h"

namespace kelmarin::detail {

// What a frame says about itself, read a sequence at a time while the frame
// test has the sequence's bytes at hand: Begin, then Sequence for each
// sequence in order, then End. The scalar path looks at a byte or a slot at
// a time, the SSE2 path at sixteen bytes; both give the same.
enum class ReadPath {
  Scalar,
  Sse2,
#if defined(__SSE2__) && !defined(KELMARIN_SCALAR_ONLY)
  Best = Sse2,
#else
  Best = Scalar,
#endif
};

class FrameReading {
 public:
  explicit FrameReading(DvSystem system, ReadPath path = ReadPath::Best);
  ~FrameReading();
  FrameReading(const FrameReading&) = delete;
  FrameReading& operator=(const FrameReading&) = delete;

  void Begin();
  // Each sequence within the frame's bytes, so that the one before lies
  // right in front of it, with the sum of the damage marks of its video
  // blocks that the frame test made.
  void Sequence(const std::uint8_t* sequence, std::uint32_t marks);
  FrameInfo End();
  // Whether the last sequence given had damage marks.
  bool MarksBefore() const;
  // Whether the frame test sums marks with the SSE2 path too.
  bool Sse2() const { return path_ == ReadPath::Sse2; }

  class State;

 private:
  ReadPath path_;
  std::unique_ptr<State> state_;
};

FrameInfo ReadFrameInfo(const std::uint8_t* frame, DvSystem system, ReadPath path);

// The frame block (0 to BlocksPerFrame - 1) whose identification the three
// bytes at id carry, or -1 when they name none. Only the tested bits count.
int BlockNamedBy(const std::uint8_t* id);

// The first offset i in [0, 80] at which the bytes at p + i name a block
// of a frame of the system and the two blocks after it name the two blocks
// that follow it, each with the two low bits of its second identification
// byte set, or -1. BlockRunReach bytes from p must be readable: the last
// group of 16 lanes and the identifications two blocks on.
std::int64_t FindBlockRunScalar(const std::uint8_t* p, DvSystem system);
#if defined(__SSE2__)
std::int64_t FindBlockRunSse2(const std::uint8_t* p, DvSystem system);
#endif
std::int64_t FindBlockRun(const std::uint8_t* p, DvSystem system);
inline constexpr std::int64_t BlockRunReach = 96 + 2 * 80 + 3;

// The earliest candidate c in [0, last] at which IsFrameAt(window, c, system)
// holds, or -1; last is at most the system's frame size. The frame's bytes of
// every candidate up to last must be readable; nothing past the frame of
// candidate last is read.
std::int64_t FindFrameScalar(const std::uint8_t* window, std::int64_t last,
                             DvSystem system = DvSystem::Dv625_50);
#if defined(__SSE2__)
std::int64_t FindFrameSse2(const std::uint8_t* window, std::int64_t last,
                           DvSystem system = DvSystem::Dv625_50);
#endif
std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last,
                       DvSystem system = DvSystem::Dv625_50);
// FindFrame that also reads what the frame found says about itself: after it,
// reading.End() gives that.
std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last, DvSystem system,
                       FrameReading& reading);

// The frame test of one channel at at (FrameSizeOf(system) bytes) that also
// reads it: after it, reading.End() gives what it says.
bool ChannelAt(const std::uint8_t* at, DvSystem system, FrameReading& reading);

// The frame of the family whose channel at channel passed the frame test and
// read as info, with available bytes from channel on: its length, info then
// being the whole frame's (damage summed over its channels); or 0 when the
// channel is not the first of its frame or a partner is missing, with resume
// set to where, from channel, the scan goes on. A partner that ahead knows
// (at its offset from channel: a channel found ahead of the scan) is taken
// as it says, without the test.
std::int64_t FamilyFrame(const std::uint8_t* channel, std::int64_t available, DvSystem system,
                         FrameReading& reading, FrameInfo& info, std::int64_t& resume,
                         const std::function<const FrameInfo*(std::int64_t at)>& ahead = nullptr);

// Whether partner may be a channel of the frame whose first channel says
// first. On a card, a fragment's edge leaves one frame's channel 0 before
// another frame's channel 1, whose identification fits as well: what they
// say tells them apart. What one of them does not say is no disagreement.
bool ChannelsAgree(const FrameInfo& first, const FrameInfo& partner);

// Whether the four bytes at at may be an AVI chunk's id (ChunkHeaderSize).
bool IsChunkId(const std::uint8_t* at);
// The bytes of the chunk whose header is at at, header and padding
// included, when its id may be one and it is no longer than the chunks
// between frames (ChunksAfterFrame); 0 otherwise.
std::int64_t ChunkBytes(const std::uint8_t* at);
// An AVI file's frames lie a few chunks apart.
inline constexpr int ChunksBetweenFrames = 4;

// Whether the count bytes at at begin a frame of the system cut short: its
// first block carries the identification of a frame's first block, with the
// bits the frame test leaves alone that every header has, yet the frame is
// not whole within them.
bool CutFrameAt(const std::uint8_t* at, std::int64_t count, DvSystem system);

// The earliest candidate c in [0, last] whose frame lies within the count
// bytes of window, overlaps unreadable (counted from window) and passes
// IsDamagedFrameAt, with lost set as that leaves it; or -1.
std::int64_t FindDamagedFrame(const std::uint8_t* window, std::int64_t count, std::int64_t last,
                              DvSystem system, std::span<const ByteStretch> unreadable,
                              BlockSet& lost);

// Whether b, steps frames after a, may be a frame of a's recording: no REC
// START, no other kind, and not every value both carry breaks off (one may
// be a damaged frame's misread). The grouping decides for good; salvage
// asks this so as not to rebuild a frame from another recording's.
bool MayShareRecording(const FrameInfo& a, const FrameInfo& b, std::int64_t steps, DvSystem system);

// Where a rebuilt frame's lost video blocks come from: the same blocks of
// frame, except those lost there too, with the STA that says where they
// came from (2 the frame before, 4 the frame after); without frame, or for
// a block lost there too, the frame's own bytes with STA F.
struct PictureDonor {
  const std::uint8_t* frame = nullptr;
  const BlockSet* lost = nullptr;
  std::uint8_t sta = 0x2;
};

// RebuildFrame with the picture's blocks from picture.
void RebuildFrame(std::uint8_t* frame, DvSystem system, const BlockSet& lost,
                  const PictureDonor& picture, const std::uint8_t* whole);

// What a frame that passed IsDamagedFrameAt (damaged, its lost blocks as
// read) and was rebuilt (rebuilt) says: its damage as rebuilt, every value
// from its own copies that were read.
FrameInfo SalvagedInfo(const std::uint8_t* rebuilt, const std::uint8_t* damaged,
                       const BlockSet& lost, DvSystem system);

// Writes the damaged frames of a scan with salvage, rebuilt in output order.
// A damaged frame that may belong to the recording of one of the last few
// recordings written to (the latest first) is rebuilt from that one's last
// frame's picture and, for packs that none of its own sequences kept, from
// that recording's last whole frame. One that may not begins a recording:
// it waits for the next frame, whole or damaged, and takes its picture from
// that one when that one may belong to its recording. Nothing waits longer,
// nor across a recording's edge.
class Salvager {
 public:
  Salvager(DvSystem system, ScanOutput& output, const ScanOptions& options);
  // Each returns false when a write failed; result.frames counts what was
  // written.
  bool Damaged(const std::uint8_t* frame, std::int64_t sourceOffset, const BlockSet& lost,
               ScanResult& result);
  // Before the whole frame at frame, which says info, is written.
  bool Whole(const std::uint8_t* frame, std::int64_t sourceOffset, const FrameInfo& info,
             ScanResult& result);
  // Before a frame that the salvager does not see is written, and at the
  // end of the source.
  bool Flush(ScanResult& result);
  // Before the scan's window moves on: the whole frames remembered where
  // they lay in it are copied.
  void KeepBytes();

  // Recordings whose frames take turns in a source seldom number more.
  static constexpr std::size_t TailsKept = 4;

 private:
  struct Frame {
    std::vector<std::uint8_t> bytes;
    BlockSet lost;
    std::int64_t sourceOffset = 0;
    FrameInfo info;
  };
  // A recording written to: its last frame, its last whole frame (if any),
  // where the last one ended in the source and what it says.
  struct Tail {
    // The last frame: while lastAt is set, its bytes are those at lastAt in
    // the scan's window, copied into last only when the window moves on.
    // Every whole frame is remembered and nearly none is ever needed.
    std::vector<std::uint8_t> last;
    const std::uint8_t* lastAt = nullptr;
    std::vector<std::uint8_t> whole;
    // The last frame was whole: its bytes are the last whole one's too, and
    // whole is stale. Nearly every frame is whole, and kept once.
    bool lastIsWhole = false;
    const std::uint8_t* Last() const { return lastAt != nullptr ? lastAt : last.data(); }
    const std::uint8_t* Whole() const {
      return lastIsWhole ? Last() : whole.empty() ? nullptr : whole.data();
    }
    std::int64_t end = 0;
    FrameInfo info;
  };
  std::int64_t Steps(std::int64_t from, std::int64_t to) const;
  // The tail whose recording a frame that says info may belong to, or -1.
  int TailOf(const FrameInfo& info, std::int64_t sourceOffset) const;
  // Frame went on tail (a new one when -1), which becomes the latest.
  void Remember(int tail, const std::uint8_t* frame, std::int64_t sourceOffset,
                const FrameInfo& info, bool whole);
  void Keep(Tail& tail) const;
  bool WriteFirst(const PictureDonor& picture, const std::uint8_t* whole, ScanResult& result);
  bool Write(Frame& f, const PictureDonor& picture, const std::uint8_t* whole, ScanResult& result);

  DvSystem system_;
  std::int64_t frameSize_;
  ScanOutput& output_;
  const ScanOptions& options_;
  std::vector<Tail> tails_;  // the latest first
  std::optional<Frame> pending_;
};

// The frames of the family that lost bytes, rebuilt channel by channel: each
// lost block of a channel from the channel's own sequences or the same
// channel of the last frame of the same kind written, as the Salvager does
// for a frame of one channel, when that frame may be of its recording.
class FamilySalvager {
 public:
  explicit FamilySalvager(DvSystem system) : system_(system) {}
  // A frame written whole or rebuilt, which says info.
  void Written(const std::uint8_t* frame, const FrameInfo& info);
  // Rebuilds the frame of the kind whose first channel is at window + at
  // (count bytes in window, unreadable counted from window): every channel
  // passes the frame test or IsDamagedFrameAt, at least one the latter.
  // The blocks rebuilt, or 0 when the frame cannot be rebuilt (no frame of
  // its kind before it, a channel neither whole nor damaged).
  int Rebuild(const std::uint8_t* window, std::int64_t at, std::int64_t count, FrameKind kind,
              std::span<const ByteStretch> unreadable, FrameReading& reading);
  // The frame last rebuilt, its bytes and what it says.
  const std::uint8_t* frame() const { return frame_.data(); }
  std::int64_t size() const { return static_cast<std::int64_t>(frame_.size()); }
  const FrameInfo& info() const { return info_; }

 private:
  DvSystem system_;
  FrameKind previousKind_ = FrameKind::Unknown;
  FrameInfo previousInfo_;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> frame_;
  FrameInfo info_;
};

// CopyFrames over a caller's buffer of at least the system's window size + 1
// bytes. The source is read in pieces as large as the buffer allows, each byte
// once, while outputs and reports stay those of reading every window afresh.
ScanOutcome CopyFramesWith(std::span<std::uint8_t> buffer, ScanSource& source, ScanOutput& output,
                           std::int64_t size, const ScanReport& report,
                           const ScanOptions& options = {});

}  // namespace kelmarin::detail
