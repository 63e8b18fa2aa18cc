#include "cli/shared_reads.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace kelmarin::cli {

namespace {

// Parts end at a page's bounds, as the page cache holds them.
constexpr std::int64_t Page = 4096;
// A part is half of what is left, no more than the first of these and no
// less than the second: long parts cost fewer calls, and short ones at the
// end leave neither thread waiting long for the other.
constexpr std::uint64_t MostPages = (512 << 10) / Page;
constexpr std::uint64_t LeastPages = (64 << 10) / Page;
constexpr std::uint64_t MostReadPages = 0xFFFF;

constexpr std::uint64_t FrontTaken(std::uint64_t work) { return work & 0xFFFF; }
constexpr std::uint64_t BackTaken(std::uint64_t work) { return work >> 16 & 0xFFFF; }
constexpr std::uint64_t PagesOf(std::uint64_t work) { return work >> 32; }

}  // namespace

bool SharedReads::SetPosition(std::int64_t position) {
  position_ = position;
  placed_ = file_.SetPosition(position);
  return placed_;
}

std::int64_t SharedReads::Read(std::uint8_t* into, std::int64_t count) {
  const bool shared =
      share_ && count >= 2 * LeastPart && static_cast<std::uint64_t>(count) <= MostReadPages * Page;
  const std::int64_t got = shared ? ReadShared(into, count) : ReadWhole(into, count);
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
  const auto pages = static_cast<std::uint64_t>((count + Page - 1) / Page);
  into_ = into;
  at_ = position_;
  count_ = count;
  parts_.resize(pages / LeastPages + 2);
  partsTaken_ = 0;
  pagesDone_ = 0;
  work_ = pages << 32;
  const std::size_t known = ahead_.size();
  bool looking = lookFor_.has_value();
  for (Part part; TakePart(true, part);) {
    const bool whole = ReadPart(part);
    looking = looking && whole;
    if (looking) LookForFrames(part);
  }
  // A helper is still at its last part: it is short.
  while (pagesDone_ != pages) std::this_thread::yield();
  work_ = 0;
  placed_ = false;
  std::int64_t got = count;
  std::int64_t firstShort = count;
  for (std::size_t n = 0; n < partsTaken_; ++n) {
    const PartRead& p = parts_[n];
    if (p.got != p.count && p.begin < firstShort) {
      firstShort = p.begin;
      got = p.got < 0 ? -1 : p.begin + p.got;
    }
  }
  // What fails is read again sector by sector, into the same bytes.
  if (got != count) ahead_.resize(known);
  return got;
}

// Frames that begin in the part this thread has just read, tested while it
// and the parts after it, read just before, are still in this core's cache;
// the scan then finds them known and need not pull their bytes over from
// here. The parts this thread takes from the back lie each right in front
// of the one before.
void SharedReads::LookForFrames(const Part& part) {
  const std::int64_t end = std::min(part.end + FrameSizeOf(*lookFor_), count_);
  FramesAhead(into_ + part.begin, end - part.begin, part.end - part.begin, *lookFor_,
              [&](std::int64_t offset, const FrameInfo& info) {
                ahead_.push_back({at_ + part.begin + offset, info});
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
bool SharedReads::TakePart(bool fromBack, Part& part) {
  std::uint64_t work = work_;
  std::uint64_t take = 0;
  do {
    const std::uint64_t left = PagesOf(work) - FrontTaken(work) - BackTaken(work);
    if (left == 0) return false;
    take = std::min(left, std::clamp(left / 2, LeastPages, MostPages));
  } while (!work_.compare_exchange_weak(work, work + (fromBack ? take << 16 : take)));
  const std::uint64_t first = fromBack ? PagesOf(work) - BackTaken(work) - take : FrontTaken(work);
  part.begin = static_cast<std::int64_t>(first) * Page;
  part.end = std::min(static_cast<std::int64_t>(first + take) * Page, count_);
  part.pages = take;
  return true;
}

bool SharedReads::ReadPart(const Part& part) {
  const std::int64_t count = part.end - part.begin;
  std::uint32_t error = 0;
  const std::int64_t got = file_.ReadAt(into_ + part.begin, count, at_ + part.begin, error);
  const std::size_t n = partsTaken_++;
  assert(n < parts_.size());
  parts_[n] = {part.begin, count, got};
  pagesDone_ += part.pages;
  return got == count;
}

bool SharedReads::Help() {
  Part part;
  if (!TakePart(false, part)) return false;
  ReadPart(part);
  return true;
}

}  // namespace kelmarin::cli
