#include "cli/halved_reads.h"

#include <cassert>
#include <thread>

namespace kelmarin::cli {

namespace {

// Halves at a page's bounds, as the page cache holds them.
constexpr std::int64_t Page = 4096;

}  // namespace

bool HalvedReads::SetPosition(std::int64_t position) {
  position_ = position;
  placed_ = file_.SetPosition(position);
  return placed_;
}

std::int64_t HalvedReads::Read(std::uint8_t* into, std::int64_t count) {
  const std::int64_t got =
      halve_ && count >= LeastHalved ? ReadHalved(into, count) : ReadWhole(into, count);
  if (got < 0) {
    halve_ = false;
    return got;
  }
  position_ += got;
  return got;
}

std::int64_t HalvedReads::ReadWhole(std::uint8_t* into, std::int64_t count) {
  if (!placed_ && !SetPosition(position_)) return -1;
  return file_.Read(into, count);
}

// The two halves make one read: it fails when either does, and comes short
// where the first does.
std::int64_t HalvedReads::ReadHalved(std::uint8_t* into, std::int64_t count) {
  assert(state_ == Idle);
  const std::int64_t first = count / 2 / Page * Page;
  halfInto_ = into + first;
  halfAt_ = position_ + first;
  halfCount_ = count - first;
  state_ = Posted;
  std::uint32_t error = 0;
  const std::int64_t got = file_.ReadAt(into, first, position_, error);
  if (int posted = Posted; state_.compare_exchange_strong(posted, Taken)) {
    ReadPostedHalf();
  } else {
    // The helper took the half while this one was read: it is nearly done.
    while (state_ != Done) std::this_thread::yield();
  }
  const std::int64_t second = halfGot_;
  state_ = Idle;
  placed_ = false;
  if (got < 0 || (got == first && second < 0)) return -1;
  return got < first ? got : first + second;
}

void HalvedReads::ReadPostedHalf() {
  std::uint32_t error = 0;
  halfGot_ = file_.ReadAt(halfInto_, halfCount_, halfAt_, error);
  state_ = Done;
}

bool HalvedReads::Help() {
  int posted = Posted;
  if (!state_.compare_exchange_strong(posted, Taken)) return false;
  ReadPostedHalf();
  return true;
}

}  // namespace kelmarin::cli
