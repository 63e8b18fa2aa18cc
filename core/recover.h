// Frame recovery: the DV frame test and the scan that copies every frame found
// in a source into an output. Portable C++20: no OS header, no UI.
//
// This is the core's only public header; the platform layer and the program
// use nothing else of core/.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kelmarin {

// Geometry of a 625/50 DV frame.
inline constexpr int DifBlockSize = 80;
inline constexpr int BlocksPerSequence = 150;
inline constexpr int SequencesPerFrame = 12;
inline constexpr int BlocksPerFrame = BlocksPerSequence * SequencesPerFrame;
inline constexpr int FrameSize = DifBlockSize * BlocksPerFrame;  // 144,000

// A window is two frames long: long enough for a whole frame at its last
// candidate offset (FrameSize).
inline constexpr int WindowSize = 2 * FrameSize;

// The two DV systems. A 525/60 frame is the first ten sequences of the 625/50
// layout; what tells the two apart is the DSF bit in the header block of each
// sequence (0 for 525/60, 1 for 625/50).
enum class DvSystem { Dv625_50, Dv525_60 };

constexpr int SequencesPerFrameOf(DvSystem system) {
  return system == DvSystem::Dv525_60 ? 10 : SequencesPerFrame;
}
constexpr int FrameSizeOf(DvSystem system) {
  return DifBlockSize * BlocksPerSequence * SequencesPerFrameOf(system);
}
constexpr int WindowSizeOf(DvSystem system) { return 2 * FrameSizeOf(system); }
// Whole frames per second, as the timecode counts them (525/60 runs at
// 29.97 but counts 30).
constexpr int FramesPerSecondOf(DvSystem system) { return system == DvSystem::Dv525_60 ? 30 : 25; }

// The members of the DV family. Each frame is one, two or four DIF channels
// back to back, every channel laid out as a whole frame of the system above
// (FrameSizeOf bytes); the channel is in bits 3 (FSC) and 2 (FSP) of each
// block's second identification byte. The kind is told by the VAUX source
// pack and the header's APT; Unknown where the frame does not say it plainly.
enum class FrameKind : std::uint8_t {
  Unknown,
  Dv,            // IEC DV25: consumer DV and DVCAM
  Dvcpro,        // SMPTE DV25
  Dvcpro50,      // two channels
  DvcproHd1080,  // four channels
  DvcproHd720,   // two channels to a picture
};

// Pictures in the time of a frame of the system: a 720p frame is a picture
// of two channels, at twice the rate.
constexpr int PicturesPerFrameTime(FrameKind kind) {
  return kind == FrameKind::DvcproHd720 ? 2 : 1;
}

inline constexpr int MaxChannels = 4;

// A window of the family's scan: long enough for the largest frame at the
// last candidate offset of a window.
constexpr int FamilyWindowSizeOf(DvSystem system) {
  return (MaxChannels + 1) * FrameSizeOf(system);
}

constexpr int ChannelsOf(FrameKind kind) {
  switch (kind) {
    case FrameKind::Dvcpro50:
    case FrameKind::DvcproHd720:
      return 2;
    case FrameKind::DvcproHd1080:
      return 4;
    default:
      return 1;
  }
}

// True when a complete 625/50 frame begins at buffer + offset: each of its
// 1,800 DIF blocks carries the section type, sequence number and block number
// that its position demands. Only the identification bytes decide (each block
// is loaded as one word of its first four bytes), and the test stops at the
// first block that fails. All FrameSize bytes from offset must be readable.
bool IsFrameAt(const std::uint8_t* buffer, std::int64_t offset);

// The frame test of either system. For 625/50 it is IsFrameAt above, which
// leaves the DSF bit alone. For 525/60 the 1,500 blocks of ten sequences must
// carry their identification and the header block of every sequence must say
// 525/60; without that bit every 625/50 frame would pass. All
// FrameSizeOf(system) bytes from offset must be readable.
bool IsFrameAt(const std::uint8_t* buffer, std::int64_t offset, DvSystem system);

// Bytes [offset, offset + length) that could not be read.
struct ByteStretch {
  std::int64_t offset;
  std::int64_t length;
};

// Blocks of a frame by their index, sequence * BlocksPerSequence + block.
using BlockSet = std::bitset<BlocksPerFrame>;

// The frame test for a frame that lost bytes: the bytes of buffer inside
// unreadable (ascending, disjoint, counted from buffer) hold nothing. True
// when at least one block of the frame at offset overlaps unreadable bytes,
// every block that fails the frame test does, and at least half the blocks
// pass; lost then holds the blocks that overlap unreadable bytes. A block
// passes on its identification (and, for 525/60, the DSF bit of a header)
// where those bytes were read.
bool IsDamagedFrameAt(const std::uint8_t* buffer, std::int64_t offset, DvSystem system,
                      std::span<const ByteStretch> unreadable, BlockSet& lost);

// Makes a frame that passed IsDamagedFrameAt whole: each lost block takes the
// identification its position demands. A video block is the same block of
// previous, the frame before it in its recording, with STA 2 (concealed with
// the previous frame); without previous its own bytes with STA F. Header,
// subcode and VAUX blocks, and the AAUX pack of an audio block, are those of
// another sequence of the frame itself, where the packs repeat; only where
// every sequence lost that block those of whole, the nearest whole frame of
// its recording, and without whole empty packs. Every sample of a lost audio
// block is the error code 0x8000. Either may be null.
void RebuildFrame(std::uint8_t* frame, DvSystem system, const BlockSet& lost,
                  const std::uint8_t* previous, const std::uint8_t* whole);

struct FrameInfo;  // core/recordings.h

// The source as the scan sees it.
class ScanSource {
 public:
  virtual ~ScanSource() = default;
  // Sets the position counted from the beginning; false on failure.
  virtual bool SetPosition(std::int64_t position) = 0;
  // Reads up to count bytes at the position and advances it. Returns how many
  // bytes came (fewer only at the end of the source), or -1 when the read
  // failed.
  virtual std::int64_t Read(std::uint8_t* into, std::int64_t count) = 0;
};

// The output as the scan sees it: every call appends at its end.
class ScanOutput {
 public:
  virtual ~ScanOutput() = default;
  // Returns how many bytes were written; anything other than count is a
  // failure.
  virtual std::int64_t Append(const std::uint8_t* from, std::int64_t count) = 0;
};

// Called after every window with the position of the next window and the
// number of frames written so far.
using ScanReport = std::function<void(std::int64_t position, std::int64_t frames)>;

struct ScanResult {
  std::int64_t frames = 0;   // whole frames written to the output
  std::int64_t bytes = 0;    // their bytes
  bool readFailed = false;   // some window could not be read; the scan went on
  bool writeFailed = false;  // a frame could not be written; the scan stopped
};

// Walks the source from its first byte until the window position reaches
// size. Each window of WindowSize bytes contributes at most one frame: the
// earliest candidate offset 0..FrameSize where IsFrameAt holds. The next window
// starts right behind that frame, or FrameSize further on when there was none.
// Every source gets at least one window and one report.
//
// A window that cannot be read counts as empty (the scan goes on and the
// result says so). The scan stops at the first frame that cannot be written
// whole; result.frames counts only the frames written before it.
ScanResult CopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                      const ScanReport& report);

// What CopyFrames leaves at its defaults.
struct ScanOptions {
  // Frames, windows and the candidates of a window are those of this system;
  // for 625/50 the scan is the one above.
  DvSystem system = DvSystem::Dv625_50;
  // Called after a frame was written whole, with where it began in the source.
  std::function<void(std::int64_t sourceOffset)> frameWritten;
  // Called for each frame found, just before it is appended to the output,
  // with its bytes and what it says about itself (ReadFrameInfo), read by
  // the frame test while it had the bytes at hand: much cheaper than reading
  // the frame again.
  std::function<void(const std::uint8_t* frame, const FrameInfo& info)> frameInfo;
  // Called for every window that could not be read, with its position and
  // length (cut at size).
  std::function<void(std::int64_t position, std::int64_t length)> windowUnreadable;
  // Asked after every window's report; true ends the scan there, with the
  // result so far and stopped set.
  std::function<bool()> stop;

  // Set by a source that reads unreadable bytes as zeros: appends to into
  // the stretches of [begin, end) that it could not read, ascending. A window
  // that holds some is also searched for damaged frames (IsDamagedFrameAt)
  // before its first whole frame.
  std::function<void(std::int64_t begin, std::int64_t end, std::vector<ByteStretch>& into)>
      unreadableIn;
  // A damaged frame is then rebuilt and written in its place (the scan going
  // on behind it, as behind a whole frame) from the frames of its own
  // recording: the one before it or, for a recording's first frame, the one
  // after it; otherwise it is only told of, and the scan goes on as without
  // it. What a rebuilt frame says (frameInfo) comes from its own copies.
  bool salvage = false;
  std::function<void(std::int64_t sourceOffset)> frameLost;
  // With the frame's index in the output and how many blocks were rebuilt.
  std::function<void(std::int64_t sourceOffset, std::int64_t outputFrame, int blocks)>
      frameSalvaged;

  // Frames of every member of the family: a channel whose kind has two or
  // four channels is the first of its frame only with the channel number
  // its place demands (0, or 0 or 2 for a 720p picture), and with the
  // channels that must follow it, each passing the frame test, right behind
  // it. Such a frame is written whole and counts once; a channel without
  // its partners is lost (frameLost) and nothing of it is written. DV25
  // frames are found and written as without this.
  bool family = false;

  // Told of DIF blocks that name their places one after another in bytes
  // that no frame written, rebuilt or found takes: a part of a frame whose
  // other parts lie elsewhere, as where a fragment of a disk is too short
  // to hold a whole frame. One of their offsets, once for each stretch of
  // them in a window; every stretch of PieceReach bytes or more is told.
  std::function<void(std::int64_t sourceOffset)> blocksAt;
};

// The length from which a stretch of blocks outside frames is told of
// (blocksAt): eight sectors, a cluster of the size most cards and drives
// use. Files written at once leave single clusters of a frame between
// other files' fragments; a frame whose piece is not found is lost, or
// worse, joined through another frame's piece at that byte that says
// nothing. A look every few kilobytes costs on bytes that are no DV a few
// per cent of reading them from the page cache.
inline constexpr std::int64_t PieceReach = 4096;

struct ScanOutcome : ScanResult {
  bool stopped = false;
};

ScanOutcome CopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                       const ScanReport& report, const ScanOptions& options);

// A source that reads ahead by itself (on a thread of its own, say) and lends
// the scan its bytes where they lie instead of copying them into the scan's
// buffer. It reads around what cannot be read: a lent piece holds bytes, and
// no read of it fails.
class LendingSource {
 public:
  // Room in front of every piece, for the end of the piece before it: a
  // window across the two is then one stretch of memory.
  static constexpr std::int64_t Headroom = FamilyWindowSizeOf(DvSystem::Dv625_50);

  struct Piece {
    const std::uint8_t* bytes;  // count bytes, Headroom writable bytes in front
    std::int64_t count;
    bool last;  // the source ends with this piece
  };

  virtual ~LendingSource() = default;
  // Takes back the piece lent before (none on the first call) and lends the
  // one that follows it, the first from the source's first byte. The keep
  // bytes (less than Headroom) that end where the piece taken back ended,
  // its room in front included, now lie right in front of the new piece's
  // bytes.
  virtual Piece Next(std::int64_t keep) = 0;
  // The scan needs no more: reading ends, and the source is the caller's
  // again once this returns. Called once the scan ends, however it ends.
  virtual void Done() = 0;
  // What the frame of the scan's system at offset says about itself, when
  // the source found it ahead of the scan (FramesAhead) in the piece lent
  // last or the kept bytes in front of it; null when it did not look there.
  // Valid until the next call of Next.
  virtual const FrameInfo* FrameAheadAt(std::int64_t offset) const {
    static_cast<void>(offset);
    return nullptr;
  }
};

// For a lending source that looks for frames in its bytes while they are
// still in the cache of the core that read them: from the first frame of the
// system found in [0, count), each that begins right behind the one before,
// and the first found again past any that is not whole, while they lie
// wholly in those bytes; found(offset, info) for each that begins before
// starts. Each is a frame the scan's own test would find at its offset.
void FramesAhead(const std::uint8_t* bytes, std::int64_t count, std::int64_t starts,
                 DvSystem system,
                 const std::function<void(std::int64_t offset, const FrameInfo& info)>& found);

// CopyFrames over a lending source: the same frames, reports and calls as
// the source's bytes give through a ScanSource, read ahead while the scan
// tests what came before. No window counts as unreadable.
ScanOutcome CopyFrames(LendingSource& source, ScanOutput& output, std::int64_t size,
                       const ScanReport& report, const ScanOptions& options);

}  // namespace kelmarin
