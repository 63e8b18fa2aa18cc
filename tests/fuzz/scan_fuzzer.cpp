// Fuzz target: the fast scan against the window-by-window reference on
// sources built from the input, with unreadable stretches, a disk that fills
// up, and read buffers of many sizes. Any difference aborts.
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

constexpr std::size_t kMaxSource = 4'000'000;

struct Outcome {
  ScanResult result;
  std::vector<Report> reports;
  Bytes output;
};

template <typename Scan>
Outcome RunScan(const Bytes& data, const std::vector<std::pair<std::int64_t, std::int64_t>>& bad,
                std::int64_t capacity, Scan scan) {
  MemorySource source(data, bad);
  MemoryOutput output(capacity);
  Outcome o;
  o.result = scan(source, output, source.Size(), [&](std::int64_t p, std::int64_t n) {
    o.reports.push_back({p, n});
  });
  o.output = std::move(output.bytes);
  return o;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  Reader in(input, size);
  const std::int64_t bufferSizes[] = {WindowSize + 1,     WindowSize + 16,
                                      WindowSize + 80,    WindowSize + FrameSize + 1,
                                      2 * WindowSize + 7, WindowSize + (1 << 20)};
  const std::int64_t bufferSize = bufferSizes[in.Byte() % 6];
  const unsigned capacityChoice = in.Byte();
  const std::int64_t capacity =
      capacityChoice < 128
          ? INT64_MAX
          : static_cast<std::int64_t>(capacityChoice % 16) * FrameSize + capacityChoice;

  Bytes data;
  std::vector<std::pair<std::int64_t, std::int64_t>> bad;
  while (!in.Done() && data.size() < kMaxSource) {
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
      case 3:
        Append(data, MakeFrame525(seed));
        break;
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
        if (data.size() >= static_cast<std::size_t>(FrameSize)) {
          LayFrameIds(data.data() + in.Number(3) % (data.size() - FrameSize + 1));
        }
        break;
      }
    }
  }
  if (data.size() > kMaxSource) data.resize(kMaxSource);

  const Outcome expected = RunScan(data, bad, capacity, ReferenceCopyFrames);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize));
  const Outcome fast = RunScan(
      data, bad, capacity, [&](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r) {
        return detail::CopyFramesWith(buffer, s, o, n, r);
      });
  Check(fast.reports == expected.reports);
  Check(fast.output == expected.output);
  Check(fast.result.frames == expected.result.frames);
  Check(fast.result.readFailed == expected.result.readFailed);
  Check(fast.result.writeFailed == expected.result.writeFailed);

  // Every search path gives the same first frame in every window's worth.
  for (std::size_t start = 0; start + FrameSize <= data.size(); start += FrameSize) {
    const std::int64_t last = std::min<std::int64_t>(
        FrameSize, static_cast<std::int64_t>(data.size() - start) - FrameSize);
    const std::int64_t scalar = detail::FindFrameScalar(data.data() + start, last);
#if defined(__SSE2__)
    Check(detail::FindFrameSse2(data.data() + start, last) == scalar);
#endif
  }
  return 0;
}
