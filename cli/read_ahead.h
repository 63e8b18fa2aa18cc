// A source read on a thread of its own while the scan tests what came before:
// on cached sources reading and testing each keep a core busy, and the scan
// takes parts of the reads whenever it would wait. The frames that the thread
// finds in what it has just read come with the pieces, so that the scan does
// not test their bytes again far from the core that read them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/sector_source.h"
#include "cli/shared_reads.h"
#include "core/recover.h"
#include "platform/files.h"

namespace kelmarin::cli {

// Lends the scan a SectorSource's bytes in pieces read ahead into one ring of
// PiecesFor(pieceSize) pieces back to back, Headroom bytes in front: about
// 17.5 MB, whatever the source's size. A piece lies right behind the
// one before it, so the start of a window across the two is in front of it
// already; only where the ring starts over is that start copied in front.
// The thread alone drives the source and its layers, each piece once, in
// order, from the first byte, as the scan would; whatever the scan asks about
// the source while it runs is answered from what the thread handed over with
// the piece the scan is in. Once Done returns, the thread has ended and the
// source is the caller's again.
class ReadAhead final : public LendingSource {
 public:
  // Where the ring starts over, the scan copies the end of the last piece in
  // front of the first, up to a family window: long pieces make that rare.
  static constexpr std::int64_t PieceSize = 4 << 20;
  // The scan holds the piece lent last and those that hold the window in
  // front of it; the thread needs one more, and one beyond that keeps it
  // reading while the scan lingers over a piece dense with frames.
  static constexpr int PiecesFor(std::int64_t pieceSize) {
    return static_cast<int>((Headroom + pieceSize - 1) / pieceSize) + 3;
  }

  // With shared, the file under the source's layers: the scan, whenever it
  // waits for a piece, reads parts of the read under way.
  explicit ReadAhead(SectorSource& source, SharedReads* shared = nullptr,
                     std::int64_t pieceSize = PieceSize);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Before the first Next: the frames of system that the reading thread
  // finds in what it reads itself (SharedReads::LookForFramesOf) come with
  // the pieces, for FrameAheadAt.
  void LookForFramesOf(DvSystem system);

  Piece Next(std::int64_t keep) override;
  void Done() override;
  const FrameInfo* FrameAheadAt(std::int64_t offset) const override;

  // SectorSource::UnreadableIn as it stood when the piece lent last had been
  // read, for a range of that piece and the window in front of it.
  void UnreadableIn(std::int64_t begin, std::int64_t end, std::vector<ByteStretch>& into) const;
  // The unreadable and untried bytes of the source at that moment.
  std::int64_t UnreadableBytes() const;

 private:
  struct Slot {
    std::int64_t offset = 0;  // in the source
    std::int64_t count = 0;
    bool last = false;
    // What the source knew once it had read the piece: its known stretches
    // over the piece and a window in front, and their bytes over the source.
    std::vector<ByteStretch> known;
    std::int64_t unreadableBytes = 0;
    std::vector<SharedReads::FrameAhead> framesAhead;
  };

  void ReadPieces();
  std::uint8_t* PieceAt(std::int64_t n) const;
  const Slot& SlotOf(std::int64_t n) const;
  template <typename Ready>
  void Await(const Ready& ready, SharedReads* shared = nullptr);
  void Wake();

  SectorSource& source_;
  SharedReads* shared_;
  const std::int64_t pieceSize_;
  const int pieces_;
  LargeBuffer ring_;
  std::vector<Slot> slots_;
  const Slot* lent_ = nullptr;
  std::int64_t lentPieces_ = 0;  // the scan's own: pieces lent so far
  std::int64_t kept_ = 0;        // and the bytes kept in front of the last

  // The scan holds the piece lent last and those that hold the bytes kept in
  // front of it; the thread writes no piece before freePieces_ + pieces_.
  std::atomic<std::int64_t> readPieces_ = 0;
  std::atomic<std::int64_t> freePieces_ = 0;
  std::atomic<bool> ended_ = false;  // the thread read the last piece
  std::atomic<bool> stop_ = false;
  std::atomic<int> sleepers_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace kelmarin::cli
