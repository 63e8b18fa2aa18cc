#include <cassert>

#include "core/recover.h"

namespace kelmarin {

namespace {

// The one window of the current source, reused by every scan. A nested scan
// (run from inside a report) overwrites it, which is harmless: every window is
// read afresh after its report.
std::uint8_t WindowBuffer[WindowSize];

// Reads the window at position; a window that cannot be read is empty.
std::int64_t ReadWindow(ScanSource& source, std::int64_t position, bool& failed) {
  if (!source.SetPosition(position)) {
    failed = true;
    return 0;
  }
  const std::int64_t got = source.Read(WindowBuffer, WindowSize);
  if (got < 0) {
    failed = true;
    return 0;
  }
  assert(got <= WindowSize);
  return got;
}

}  // namespace

ScanResult CopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                      const ScanReport& report) {
  ScanResult result;
  std::int64_t position = 0;
  do {
    const std::int64_t got = ReadWindow(source, position, result.readFailed);
    std::int64_t advance = FrameSize;
    for (std::int64_t c = 0; c <= FrameSize && c + FrameSize <= got; ++c) {
      if (!IsFrameAt(WindowBuffer, c)) continue;
      if (output.Append(WindowBuffer + c, FrameSize) != FrameSize) {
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

}  // namespace kelmarin
