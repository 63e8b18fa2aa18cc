// A file whose long reads go in two halves at once: the thread that asked
// reads the first, and whoever offers help meanwhile the second. On a cached
// source the kernel's copy of the pages sets the pace, and two cores copy
// nearly twice as fast as one.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/recover.h"
#include "platform/files.h"

namespace kelmarin::cli {

class HalvedReads final : public ScanSource {
 public:
  // Shorter reads are not worth a second thread's trouble.
  static constexpr std::int64_t LeastHalved = 256 << 10;

  // Without halve every read stays whole, as a device's should: a failing
  // drive is read one request at a time. After the first failed read they
  // all stay whole.
  HalvedReads(File& file, bool halve) : file_(file), halve_(halve) {}

  bool SetPosition(std::int64_t position) override;
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override;

  // From any other thread: reads the half that waits for a helper, if one
  // does; true when it did.
  bool Help();

 private:
  enum State : int { Idle, Posted, Taken, Done };

  std::int64_t ReadWhole(std::uint8_t* into, std::int64_t count);
  std::int64_t ReadHalved(std::uint8_t* into, std::int64_t count);
  void ReadPostedHalf();

  File& file_;
  bool halve_;
  std::int64_t position_ = 0;
  bool placed_ = true;  // the file's own position is position_
  // The half on offer: set before it is posted, read back once it is done.
  std::atomic<int> state_ = Idle;
  std::uint8_t* halfInto_ = nullptr;
  std::int64_t halfAt_ = 0;
  std::int64_t halfCount_ = 0;
  std::int64_t halfGot_ = 0;
};

}  // namespace kelmarin::cli
