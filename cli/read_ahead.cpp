#include "cli/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

namespace kelmarin::cli {

namespace {

// A piece comes every few hundred microseconds on a cached source. Waiting
// that long by yielding spares the sleep and the wake, which on some virtual
// machines cost as much as the piece; longer than that, the other side is
// held up by the disk, and sleeping costs nothing worth counting.
constexpr auto YieldFor = std::chrono::microseconds(300);

}  // namespace

ReadAhead::ReadAhead(SectorSource& source, SharedReads* shared, std::int64_t pieceSize)
    : source_(source),
      shared_(shared),
      pieceSize_(pieceSize),
      pieces_(PiecesFor(pieceSize)),
      ring_(static_cast<std::size_t>(Headroom + pieces_ * pieceSize)),
      slots_(static_cast<std::size_t>(pieces_)) {
  source_.AbandonOn(&stop_);
}

ReadAhead::~ReadAhead() { Done(); }

std::uint8_t* ReadAhead::PieceAt(std::int64_t n) const {
  return ring_.data() + Headroom + n % pieces_ * pieceSize_;
}

const ReadAhead::Slot& ReadAhead::SlotOf(std::int64_t n) const {
  return slots_[static_cast<std::size_t>(n % pieces_)];
}

template <typename Ready>
void ReadAhead::Await(const Ready& ready, SharedReads* shared) {
  const auto until = std::chrono::steady_clock::now() + YieldFor;
  while (!ready()) {
    if (shared != nullptr && shared->Help()) continue;
    if (std::chrono::steady_clock::now() > until) {
      // Whoever makes ready() hold next either sees a sleeper and wakes it
      // under the lock, or comes before the test below (the atomics are
      // sequentially consistent).
      std::unique_lock lock(mutex_);
      ++sleepers_;
      changed_.wait(lock, ready);
      --sleepers_;
      return;
    }
    std::this_thread::yield();
  }
}

void ReadAhead::Wake() {
  if (sleepers_ == 0) return;
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void ReadAhead::ReadPieces() {
  source_.SetPosition(0);
  std::int64_t offset = 0;
  for (std::int64_t n = 0;; ++n) {
    Await([&] { return stop_ || n < freePieces_ + pieces_; });
    if (stop_) return;
    Slot& slot = slots_[static_cast<std::size_t>(n % pieces_)];
    // A SectorSource reads around what fails: it comes short only at the end.
    const std::int64_t got = source_.Read(PieceAt(n), pieceSize_);
    assert(got >= 0);
    // A stop ends even a long scrape of bad sectors; what it left is nobody's.
    if (stop_) return;
    slot.offset = offset;
    slot.count = std::max<std::int64_t>(got, 0);
    if (shared_ != nullptr) shared_->TakeFramesAhead(slot.framesAhead);
    slot.last = got < pieceSize_;
    slot.known.clear();
    source_.UnreadableIn(std::max<std::int64_t>(offset - Headroom, 0), offset + slot.count,
                         slot.known);
    slot.unreadableBytes = source_.unreadable().bytes() + source_.untried().bytes();
    offset += slot.count;
    readPieces_ = n + 1;
    ended_ = slot.last;
    Wake();
    if (slot.last) return;
  }
}

LendingSource::Piece ReadAhead::Next(std::int64_t keep) {
  assert(keep >= 0 && keep < Headroom && (keep == 0 || lent_ != nullptr));
  const std::int64_t n = lentPieces_;
  if (n == 0 && !thread_.joinable() && !stop_) thread_ = std::thread([this] { ReadPieces(); });
  Await([&] { return n < readPieces_ || ended_ || stop_; }, shared_);
  if (n >= readPieces_) return {PieceAt(0), 0, true};
  std::uint8_t* bytes = PieceAt(n);
  // Every piece before the last is whole: where the ring starts over, the
  // kept bytes are its last.
  if (keep > 0 && bytes == ring_.data() + Headroom) {
    std::memcpy(bytes - keep, PieceAt(pieces_ - 1) + pieceSize_ - keep,
                static_cast<std::size_t>(keep));
  }
  if (const std::int64_t free = n - (keep + pieceSize_ - 1) / pieceSize_; free > freePieces_) {
    freePieces_ = free;
    Wake();
  }
  lent_ = &SlotOf(n);
  lentPieces_ = n + 1;
  kept_ = keep;
  return {bytes, lent_->count, lent_->last};
}

void ReadAhead::LookForFramesOf(DvSystem system) {
  assert(!thread_.joinable());
  if (shared_ != nullptr) shared_->LookForFramesOf(system);
}

void ReadAhead::Done() {
  const bool first = !stop_.exchange(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  if (first) {
    source_.AbandonOn(nullptr);
    if (shared_ != nullptr) shared_->LookForFramesOf(std::nullopt);
  }
}

// The pieces that hold the kept bytes are the scan's until it moves on, and
// so are the frames found in them.
const FrameInfo* ReadAhead::FrameAheadAt(std::int64_t offset) const {
  if (lent_ == nullptr || offset < lent_->offset - kept_) return nullptr;
  std::int64_t n = lentPieces_ - 1;
  while (offset < SlotOf(n).offset) --n;
  assert(n >= 0);
  const std::vector<SharedReads::FrameAhead>& frames = SlotOf(n).framesAhead;
  const auto frame = std::lower_bound(
      frames.begin(), frames.end(), offset,
      [](const SharedReads::FrameAhead& f, std::int64_t at) { return f.offset < at; });
  return frame != frames.end() && frame->offset == offset ? &frame->info : nullptr;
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
