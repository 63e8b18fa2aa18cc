// Fuzz target: the fast scan against the window-by-window reference on
// sources built from the input, with unreadable stretches, a disk that fills
// up, and read buffers of many sizes as well as the program's own, for both DV
// systems on every input. Any difference aborts.
//
// The input is a program: a byte choosing the buffer, a byte choosing the
// output's capacity, then operations that append to the source.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"
#include "tests/core/reference_scan.h"

namespace {

using namespace kelmarin;
using namespace kelmarin::test;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
  unsigned Number(int bytes) {
    unsigned n = 0;
    for (int i = 0; i < bytes; ++i) n = n << 8 | Byte();
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A little more than the program's buffer holds, so that it refills too.
constexpr std::size_t MaxSource = 5'000'000;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSame(const Outcome& fast, const Outcome& expected) {
  Check(fast.reports == expected.reports);
  Check(fast.output == expected.output);
  Check(fast.result.frames == expected.result.frames);
  Check(fast.result.readFailed == expected.result.readFailed);
  Check(fast.result.writeFailed == expected.result.writeFailed);
  Check(fast.frameOffsets == expected.frameOffsets);
  Check(fast.unreadable == expected.unreadable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  Reader in(input, size);
  // Beyond the window of the system scanned, from the least the scan accepts.
  const std::int64_t bufferExtras[] = {1, 16, 80, FrameSize + 1, WindowSize + 7, 1 << 20};
  const std::int64_t bufferExtra = bufferExtras[in.Byte() % 6];
  const unsigned capacityChoice = in.Byte();
  const std::int64_t capacity =
      capacityChoice < 128
          ? INT64_MAX
          : static_cast<std::int64_t>(capacityChoice % 16) * FrameSize + capacityChoice;

  Bytes data;
  BadRanges bad;
  while (!in.Done() && data.size() < MaxSource) {
    const unsigned op = in.Byte() % 9;
    const auto seed = in.Byte();
    switch (op) {
      case 0:
        Append(data, RandomBytes(in.Number(3) % 300000, seed));
        break;
      case 1:
        Append(data, MakeFrame(seed));
        break;
      case 2: {
        Bytes frame = MakeFrame(seed);
        const unsigned block = in.Number(2) % BlocksPerFrame;
        frame[block * DifBlockSize + in.Byte() % 3] ^=
            static_cast<std::uint8_t>(0x80 >> (seed % 3));
        Append(data, frame);
        break;
      }
      case 3: {
        // Now and then one sequence's header block says 625/50.
        Bytes frame = MakeFrame525(seed);
        if (seed % 4 == 3) frame[seed % 10 * 12000 + 3] |= 0x80;
        Append(data, frame);
        break;
      }
      case 4: {
        const Bytes frame = MakeFrame(seed);
        data.insert(data.end(), frame.begin(), frame.begin() + in.Number(3) % FrameSize);
        break;
      }
      case 5:
        data.resize(data.size() + in.Number(3) % 300000, 0);
        break;
      case 6:
        data.resize(data.size() + in.Number(3) % 300000, 0xFF);
        break;
      case 7: {
        const auto begin = static_cast<std::int64_t>(data.size());
        bad.emplace_back(begin, begin + 1 + in.Number(2));
        break;
      }
      case 8: {
        // Identification laid over what is already there, at any offset.
        const int sequences = seed % 2 ? 10 : 12;
        const auto frameSize = static_cast<std::size_t>(sequences) * 12000;
        if (data.size() >= frameSize) {
          std::uint8_t* at = data.data() + in.Number(3) % (data.size() - frameSize + 1);
          LayFrameIds(at, sequences);
          if (seed % 4 < 2) SetDsf(at, sequences, sequences == 12);
        }
        break;
      }
    }
  }
  if (data.size() > MaxSource) data.resize(MaxSource);

  for (const DvSystem system : {DvSystem::Dv625_50, DvSystem::Dv525_60}) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(WindowSizeOf(system) + bufferExtra));
    const Outcome expected = RunScan(
        data, bad, capacity, system,
        [](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
           const ScanOptions& options) { return ReferenceCopyFrames(s, o, n, r, options); });
    const Outcome fast = RunScan(data, bad, capacity, system,
                                 [&](ScanSource& s, ScanOutput& o, std::int64_t n,
                                     const ScanReport& r, const ScanOptions& options) {
                                   return detail::CopyFramesWith(buffer, s, o, n, r, options);
                                 });
    CheckSame(fast, expected);
    CheckSame(RunScan(data, bad, capacity, system,
                      [](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
                         const ScanOptions& options) { return CopyFrames(s, o, n, r, options); }),
              expected);

    // Every search path gives the same first frame in every window's worth.
    const auto frameSize = static_cast<std::size_t>(FrameSizeOf(system));
    for (std::size_t start = 0; start + frameSize <= data.size(); start += frameSize) {
      const std::int64_t last =
          std::min<std::int64_t>(static_cast<std::int64_t>(frameSize),
                                 static_cast<std::int64_t>(data.size() - start - frameSize));
      const std::int64_t scalar = detail::FindFrameScalar(data.data() + start, last, system);
#if defined(__SSE2__)
      Check(detail::FindFrameSse2(data.data() + start, last, system) == scalar);
#endif
    }
  }
  return 0;
}
