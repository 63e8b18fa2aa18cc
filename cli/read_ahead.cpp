#include "cli/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kelmarin::cli {

ReadAhead::ReadAhead(SectorSource& source, std::int64_t pieceSize)
    : source_(source), pieceSize_(pieceSize), buffers_(PieceCount) {
  assert(pieceSize > 0);
  for (Buffer& b : buffers_) {
    b.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(Headroom + pieceSize));
  }
}

ReadAhead::~ReadAhead() { Done(); }

void ReadAhead::ReadPieces() {
  source_.SetPosition(0);
  std::int64_t offset = 0;
  for (std::int64_t n = 0;; ++n) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || n < returnedPieces_ + PieceCount; });
      if (stop_) return;
    }
    Buffer& b = buffers_[static_cast<std::size_t>(n % PieceCount)];
    // A SectorSource reads around what fails: it comes short only at the end.
    const std::int64_t got = source_.Read(b.bytes.get() + Headroom, pieceSize_);
    assert(got >= 0);
    b.offset = offset;
    b.count = std::max<std::int64_t>(got, 0);
    b.last = got < pieceSize_;
    b.known.clear();
    source_.UnreadableIn(std::max<std::int64_t>(offset - Headroom, 0), offset + b.count, b.known);
    b.unreadableBytes = source_.unreadable().bytes() + source_.untried().bytes();
    offset += b.count;
    {
      std::lock_guard lock(mutex_);
      readPieces_ = n + 1;
      ended_ = b.last;
    }
    changed_.notify_all();
    if (b.last) return;
  }
}

LendingSource::Piece ReadAhead::Next(std::int64_t keep) {
  const std::int64_t n = lentPieces_;
  {
    std::unique_lock lock(mutex_);
    if (n == 0 && !thread_.joinable() && !stop_) thread_ = std::thread([this] { ReadPieces(); });
    changed_.wait(lock, [&] { return n < readPieces_ || ended_ || stop_; });
    if (n >= readPieces_) return {buffers_[0].bytes.get() + Headroom, 0, true};
  }
  Buffer& next = buffers_[static_cast<std::size_t>(n % PieceCount)];
  assert(keep < Headroom && (keep == 0 || lent_ != nullptr));
  if (keep > 0) {
    std::memcpy(next.bytes.get() + Headroom - keep,
                lent_->bytes.get() + Headroom + lent_->count - keep,
                static_cast<std::size_t>(keep));
  }
  if (n > 0) {
    {
      std::lock_guard lock(mutex_);
      returnedPieces_ = n;
    }
    changed_.notify_all();
  }
  lent_ = &next;
  lentPieces_ = n + 1;
  return {next.bytes.get() + Headroom, next.count, next.last};
}

void ReadAhead::Done() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::UnreadableIn(std::int64_t begin, std::int64_t end,
                             std::vector<ByteStretch>& into) const {
  if (lent_ == nullptr) return;
  for (const ByteStretch& s : lent_->known) {
    const std::int64_t b = std::max(s.offset, begin);
    const std::int64_t e = std::min(s.offset + s.length, end);
    if (b < e) into.push_back({b, e - b});
  }
}

std::int64_t ReadAhead::UnreadableBytes() const {
  return lent_ == nullptr ? 0 : lent_->unreadableBytes;
}

}  // namespace kelmarin::cli
