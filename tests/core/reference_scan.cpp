/*
 * Copies every frame it recognises from a source to an output, re-reading a window at each step
 * and testing one byte offset at a time. Read failures are noted and skipped over, while a short
 * write ends the scan.
 */
#include "tests/core/reference_scan.h"

#include <algorithm>
#include <vector>

namespace kelmarin::test {

ScanOutcome ReferenceCopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                                const ScanReport& report, const ScanOptions& options) {
  const std::int64_t frameSize = FrameSizeOf(options.system);
  const std::int64_t windowSize = WindowSizeOf(options.system);
  static std::vector<std::uint8_t> window(WindowSize);
  ScanOutcome result;
  std::int64_t position = 0;
  do {
    std::int64_t got = source.SetPosition(position) ? source.Read(window.data(), windowSize) : -1;
    if (got < 0) {
      result.readFailed = true;
      if (options.windowUnreadable) {
        // The length is cut at the end of the source: 100 bytes before it, a larger window reports
        // 100.
        options.windowUnreadable(position,
                                 std::min(windowSize, std::max<std::int64_t>(size - position, 0)));
      }
      got = 0;
    }
    // Without a match, or after a failed read, the scan still moves one frame, so the loop ends.
    std::int64_t advance = frameSize;
    for (std::int64_t c = 0; c <= frameSize && c + frameSize <= got; ++c) {
      if (!IsFrameAt(window.data(), c, options.system)) continue;
      if (output.Append(window.data() + c, frameSize) != frameSize) {
        result.writeFailed = true;
        return result;
      }
      ++result.frames;
      if (options.frameWritten) options.frameWritten(position + c);
      // Resumes right after the copied frame: a match at offset 3 advances 3 + frameSize.
      advance = c + frameSize;
      break;
    }
    position += advance;
    // The reported position can exceed size.
    report(position, result.frames);
  } while (position < size);
  return result;
}

ScanResult ReferenceCopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                               const ScanReport& report) {
  return ReferenceCopyFrames(source, output, size, report, ScanOptions{});
}

}  // namespace kelmarin::test
