#include "tests/core/reference_scan.h"

#include <vector>

namespace kelmarin::test {

ScanResult ReferenceCopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                               const ScanReport& report) {
  static std::vector<std::uint8_t> window(WindowSize);
  ScanResult result;
  std::int64_t position = 0;
  do {
    std::int64_t got = source.SetPosition(position) ? source.Read(window.data(), WindowSize) : -1;
    if (got < 0) {
      result.readFailed = true;
      got = 0;
    }
    std::int64_t advance = FrameSize;
    for (std::int64_t c = 0; c <= FrameSize && c + FrameSize <= got; ++c) {
      if (!IsFrameAt(window.data(), c)) continue;
      if (output.Append(window.data() + c, FrameSize) != FrameSize) {
        result.writeFailed = true;
        return result;
      }
      ++result.frames;
      advance = c + FrameSize;
      break;
    }
    position += advance;
    report(position, result.frames);
  } while (position < size);
  return result;
}

}  // namespace kelmarin::test
