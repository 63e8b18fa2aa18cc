#include "cli/shared_reads.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace kelmarin::cli {

namespace {

// Parts end at a page's bounds, as the page cache holds them.
constexpr std::int64_t Page = 4096;

constexpr std::uint64_t OneFromFront = 1;
constexpr std::uint64_t OneFromBack = std::uint64_t{1} << 16;
constexpr std::uint64_t FrontTaken(std::uint64_t work) { return work & 0xFFFF; }
constexpr std::uint64_t BackTaken(std::uint64_t work) { return work >> 16 & 0xFFFF; }
constexpr std::uint64_t PartsOf(std::uint64_t work) { return work >> 32; }

}  // namespace

bool SharedReads::SetPosition(std::int64_t position) {
  position_ = position;
  placed_ = file_.SetPosition(position);
  return placed_;
}

std::int64_t SharedReads::Read(std::uint8_t* into, std::int64_t count) {
  const std::int64_t got =
      share_ && count >= 2 * LeastPart ? ReadShared(into, count) : ReadWhole(into, count);
  if (got < 0) {
    share_ = false;
    return got;
  }
  position_ += got;
  return got;
}

std::int64_t SharedReads::ReadWhole(std::uint8_t* into, std::int64_t count) {
  if (!placed_ && !SetPosition(position_)) return -1;
  return file_.Read(into, count);
}

// The parts make one read: it comes short where the first part that is not
// whole ends, and fails if that one failed.
std::int64_t SharedReads::ReadShared(std::uint8_t* into, std::int64_t count) {
  assert(work_ == 0);
  const int parts = static_cast<int>(std::min<std::int64_t>(MostParts, count / LeastPart));
  into_ = into;
  at_ = position_;
  count_ = count;
  partSize_ = ((count + parts - 1) / parts + Page - 1) / Page * Page;
  done_ = 0;
  work_ = std::uint64_t{static_cast<std::uint32_t>(parts)} << 32;
  static_assert(MostParts < 0x10000);
  const std::size_t known = ahead_.size();
  for (int part; (part = ReadPart(true)) >= 0;) {
    if (lookFor_) LookForFrames(part, parts);
  }
  // A helper is still at its last part: it is nearly done.
  while (done_ != parts) std::this_thread::yield();
  work_ = 0;
  placed_ = false;
  std::int64_t got = count;
  for (int part = 0; part < parts && got == count; ++part) {
    if (!Whole(part)) {
      const std::int64_t partGot = got_[static_cast<std::size_t>(part)];
      got = partGot < 0 ? -1 : part * partSize_ + partGot;
    }
  }
  // What fails is read again sector by sector, into the same bytes.
  if (got != count) ahead_.resize(known);
  return got;
}

bool SharedReads::Whole(int part) const {
  const std::int64_t begin = part * partSize_;
  return got_[static_cast<std::size_t>(part)] ==
         std::max<std::int64_t>(std::min(partSize_, count_ - begin), 0);
}

// Frames that begin in the part this thread has just read, tested while it
// and the part after it, read just before, are still in this core's cache;
// the scan then finds them known and need not pull their bytes over from
// here.
void SharedReads::LookForFrames(int part, int parts) {
  if (!Whole(part)) return;
  const std::int64_t begin = part * partSize_;
  if (begin >= count_) return;
  std::int64_t end = std::min(begin + partSize_, count_);
  if (part + 1 < parts && Whole(part + 1)) end = std::min(end + partSize_, count_);
  FramesAhead(into_ + begin, end - begin, partSize_, *lookFor_,
              [&](std::int64_t offset, const FrameInfo& info) {
                ahead_.push_back({at_ + begin + offset, info});
              });
}

void SharedReads::TakeFramesAhead(std::vector<FrameAhead>& into) {
  into.clear();
  into.swap(ahead_);
  std::sort(into.begin(), into.end(),
            [](const FrameAhead& a, const FrameAhead& b) { return a.offset < b.offset; });
}

// The thread that asked takes parts from the back and a helper from the
// front: the helper is the scan, waiting for these very bytes, and those it
// reads are the ones it tests first, still in its own core's cache.
int SharedReads::ReadPart(bool fromBack) {
  std::uint64_t work = work_;
  do {
    if (FrontTaken(work) + BackTaken(work) >= PartsOf(work)) return -1;
  } while (!work_.compare_exchange_weak(work, work + (fromBack ? OneFromBack : OneFromFront)));
  const auto part =
      static_cast<int>(fromBack ? PartsOf(work) - 1 - BackTaken(work) : FrontTaken(work));
  const std::int64_t begin = part * partSize_;
  std::uint32_t error = 0;
  got_[static_cast<std::size_t>(part)] =
      begin >= count_
          ? 0
          : file_.ReadAt(into_ + begin, std::min(partSize_, count_ - begin), at_ + begin, error);
  ++done_;
  return part;
}

bool SharedReads::Help() { return ReadPart(false) >= 0; }

}  // namespace kelmarin::cli
