// A source read on a thread of its own while the scan tests what came before:
// on cached sources reading and testing each keep a core busy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/sector_source.h"
#include "core/recover.h"

namespace kelmarin::cli {

// Lends the scan a SectorSource's bytes in pieces read ahead into a small
// ring of buffers, PieceCount * (Headroom + pieceSize) bytes whatever the
// source's size. The thread alone drives the source and its layers, each
// piece once, in order, from the first byte, as the scan would; whatever the
// scan asks about the source while it runs is answered from what the thread
// handed over with the piece the scan is in. Once Done returns, the thread has
// ended and the source is the caller's again.
class ReadAhead final : public LendingSource {
 public:
  static constexpr int PieceCount = 3;
  static constexpr std::int64_t PieceSize = 4 << 20;

  explicit ReadAhead(SectorSource& source, std::int64_t pieceSize = PieceSize);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Piece Next(std::int64_t keep) override;
  void Done() override;

  // SectorSource::UnreadableIn as it stood when the piece lent now had been
  // read, for a range of that piece and its room in front.
  void UnreadableIn(std::int64_t begin, std::int64_t end, std::vector<ByteStretch>& into) const;
  // The unreadable and untried bytes of the source at that moment.
  std::int64_t UnreadableBytes() const;

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;  // Headroom, then the piece
    std::int64_t offset = 0;
    std::int64_t count = 0;
    bool last = false;
    // What the source knew once it had read the piece: its known stretches
    // over the piece and its room in front, and their bytes over the source.
    std::vector<ByteStretch> known;
    std::int64_t unreadableBytes = 0;
  };

  void ReadPieces();

  SectorSource& source_;
  const std::int64_t pieceSize_;
  std::vector<Buffer> buffers_;
  const Buffer* lent_ = nullptr;
  std::int64_t lentPieces_ = 0;  // the scan's own: pieces lent so far

  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t readPieces_ = 0;      // pieces the thread has handed over
  std::int64_t returnedPieces_ = 0;  // pieces the scan has given back
  bool ended_ = false;               // the thread read the last piece
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelmarin::cli
