// Fuzz target: the fast scan against the window-by-window reference on
// sources built from the input, with unreadable stretches, a disk that fills
// up, and read buffers of many sizes as well as the program's own, for both DV
// systems on every input. Any difference aborts.
//
// The input is a program: a byte choosing the buffer, a byte choosing the
// output's capacity, then operations that append to the source.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/recordings.h"
#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"
#include "tests/core/reference_scan.h"
#include "tests/fuzz/fuzz_check.h"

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

void CheckSame(const char* scan, DvSystem system, const Outcome& fast, const Outcome& expected) {
  const char* const name = system == DvSystem::Dv625_50 ? "625/50" : "525/60";
  CHECK(fast.reports == expected.reports, "%s, %s: %zu reports, expected %zu\n", scan, name,
        fast.reports.size(), expected.reports.size());
  CHECK(fast.output == expected.output, "%s, %s: %zu bytes written, expected %zu\n", scan, name,
        fast.output.size(), expected.output.size());
  CHECK(fast.result.frames == expected.result.frames, "%s, %s: %lld frames, expected %lld\n", scan,
        name, static_cast<long long>(fast.result.frames),
        static_cast<long long>(expected.result.frames));
  CHECK(fast.result.readFailed == expected.result.readFailed, "%s, %s\n", scan, name);
  CHECK(fast.result.writeFailed == expected.result.writeFailed, "%s, %s\n", scan, name);
  CHECK(fast.frameOffsets == expected.frameOffsets, "%s, %s: %zu frame offsets, expected %zu\n",
        scan, name, fast.frameOffsets.size(), expected.frameOffsets.size());
  CHECK(fast.unreadable == expected.unreadable, "%s, %s: %zu unreadable windows, expected %zu\n",
        scan, name, fast.unreadable.size(), expected.unreadable.size());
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
    CheckSame("the scan over a buffer of the input's size", system, fast, expected);
    CheckSame("the program's scan", system,
              RunScan(data, bad, capacity, system,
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
      CHECK(detail::FindFrameSse2(data.data() + start, last, system) == scalar,
            "the window at %zu: SSE2 and scalar searches differ\n", start);
#endif
    }

    // A frame found ahead of the scan is one that the frame test passes, and
    // it says what reading it says.
    const auto held = static_cast<std::int64_t>(data.size());
    std::int64_t previous = -1;
    FramesAhead(data.data(), held, held, system, [&](std::int64_t at, const FrameInfo& info) {
      CHECK(at > previous && at + FrameSizeOf(system) <= held && IsFrameAt(data.data(), at, system),
            "no frame at %lld, where one was found ahead\n", static_cast<long long>(at));
      CHECK(info == ReadFrameInfo(data.data() + at, system),
            "the frame at %lld, found ahead, says otherwise\n", static_cast<long long>(at));
      previous = at;
    });
  }
  return 0;
}
