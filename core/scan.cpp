#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "core/scan_internal.h"

namespace kelmarin {

namespace {

// Each refill first moves the kept tail (up to a window) to the front, so the
// larger the read, the less of that. The search looks at a small part of the
// window, so the buffer need not fit in the processor's cache; 4 MiB measured
// best among 256 KiB to 4 MiB.
#ifndef KELMARIN_READ_SIZE
#define KELMARIN_READ_SIZE (4 << 20)
#endif
constexpr std::int64_t ScanBufferSize = WindowSize + KELMARIN_READ_SIZE;

// The one buffer of every scan, alive for the whole run. A scan nested inside
// another's report takes it over; the outer scan notices by the generation and
// reads its bytes again.
std::uint8_t WindowBuffer[ScanBufferSize];
unsigned g_bufferGeneration = 0;

// Source bytes [base, base + filled) held at the start of the buffer.
class ReadAhead {
 public:
  ReadAhead(std::span<std::uint8_t> buffer, ScanSource& source, std::int64_t windowSize)
      : buffer_(buffer), source_(source), windowSize_(windowSize) {}

  // The window at position: its bytes and how many there are (fewer than the
  // window size at the end of the source, 0 when it could not be read). The
  // bytes are those that reading the window by itself would deliver.
  const std::uint8_t* Window(std::int64_t position, std::int64_t& count, bool& failed) {
    for (;;) {
      const std::int64_t end = base_ + filled_;
      if (position >= base_ && (position + windowSize_ <= end || (atEnd_ && position <= end))) {
        count = std::min<std::int64_t>(windowSize_, end - position);
        return buffer_.data() + (position - base_);
      }
      if (atEnd_ && position > end) {
        count = 0;
        return buffer_.data();
      }
      if (!Refill(position)) return ReadAlone(position, count, failed);
    }
  }

  // The buffer's bytes can no longer be trusted.
  void Forget() {
    filled_ = 0;
    atEnd_ = false;
  }

 private:
  // Keeps what the window at position still needs and reads as much as fits
  // behind it.
  bool Refill(std::int64_t position) {
    const std::int64_t end = base_ + filled_;
    const std::int64_t keep = position >= base_ && position <= end ? end - position : 0;
    if (keep > 0)
      std::memmove(buffer_.data(), buffer_.data() + (position - base_),
                   static_cast<std::size_t>(keep));
    base_ = position;
    filled_ = keep;
    const std::int64_t want = static_cast<std::int64_t>(buffer_.size()) - keep;
    assert(want > 0);
    if (!source_.SetPosition(position + keep)) return false;
    const std::int64_t got = source_.Read(buffer_.data() + keep, want);
    if (got < 0) return false;
    assert(got <= want);
    filled_ += got;
    atEnd_ = got < want;
    return true;
  }

  // A read that failed may have covered bytes that this window does not
  // need: read exactly the window, as if it were read by itself.
  const std::uint8_t* ReadAlone(std::int64_t position, std::int64_t& count, bool& failed) {
    base_ = position;
    Forget();
    std::int64_t got = -1;
    if (source_.SetPosition(position)) got = source_.Read(buffer_.data(), windowSize_);
    if (got < 0) {
      failed = true;
      count = 0;
    } else {
      count = filled_ = got;
      atEnd_ = got < windowSize_;
    }
    return buffer_.data();
  }

  std::span<std::uint8_t> buffer_;
  ScanSource& source_;
  std::int64_t windowSize_;
  std::int64_t base_ = 0;
  std::int64_t filled_ = 0;
  bool atEnd_ = false;
};

}  // namespace

namespace detail {

ScanOutcome CopyFramesWith(std::span<std::uint8_t> buffer, ScanSource& source, ScanOutput& output,
                           std::int64_t size, const ScanReport& report,
                           const ScanOptions& options) {
  const DvSystem system = options.system;
  const std::int64_t frameSize = FrameSizeOf(system);
  const std::int64_t windowSize = WindowSizeOf(system);
  assert(buffer.size() > static_cast<std::size_t>(windowSize));
  ScanOutcome result;
  ReadAhead reader(buffer, source, windowSize);
  unsigned generation = ++g_bufferGeneration;
  std::int64_t position = 0;
  std::vector<ByteStretch> stretches;
  BlockSet lost;
  std::int64_t lastDamaged = -1;
  std::optional<Salvager> salvager;
  if (options.salvage && options.unreadableIn) salvager.emplace(system, output, options);
  std::optional<FrameReading> reading;
  if (options.frameInfo) reading.emplace(system);
  do {
    std::int64_t count = 0;
    bool unreadable = false;
    const std::uint8_t* window = reader.Window(position, count, unreadable);
    if (unreadable) {
      result.readFailed = true;
      if (options.windowUnreadable) {
        options.windowUnreadable(position,
                                 std::min(windowSize, std::max<std::int64_t>(size - position, 0)));
      }
    }
    std::int64_t advance = frameSize;
    const std::int64_t last = std::min(frameSize, count - frameSize);
    std::int64_t found = count < frameSize ? -1
                         : reading         ? FindFrame(window, last, system, *reading)
                                           : FindFrame(window, last, system);
    if (options.unreadableIn) {
      stretches.clear();
      options.unreadableIn(position, position + count, stretches);
      std::int64_t damaged = -1;
      if (!stretches.empty()) {
        for (ByteStretch& s : stretches) s.offset -= position;
        damaged = FindDamagedFrame(window, count, found >= 0 ? found - 1 : frameSize, system,
                                   stretches, lost);
      }
      // Windows overlap by one candidate: a frame is told of once.
      if (damaged >= 0 && position + damaged > lastDamaged) {
        lastDamaged = position + damaged;
        if (salvager) {
          if (!salvager->Damaged(window + damaged, position + damaged, lost, result)) {
            result.writeFailed = true;
            return result;
          }
          found = -1;
          advance = damaged + frameSize;
        } else if (options.frameLost) {
          options.frameLost(position + damaged);
        }
      }
    }
    if (found >= 0) {
      if (salvager && !salvager->Whole(window + found, result)) {
        result.writeFailed = true;
        return result;
      }
      if (reading) options.frameInfo(window + found, reading->End());
      if (output.Append(window + found, frameSize) != frameSize) {
        result.writeFailed = true;
        return result;
      }
      ++result.frames;
      if (options.frameWritten) options.frameWritten(position + found);
      advance = found + frameSize;
    }
    position += advance;
    report(position, result.frames);
    if (generation != g_bufferGeneration) {
      reader.Forget();
      generation = ++g_bufferGeneration;
    }
    if (options.stop && options.stop()) {
      result.stopped = true;
      return result;
    }
  } while (position < size);
  if (salvager && !salvager->Flush(result)) result.writeFailed = true;
  return result;
}

}  // namespace detail

ScanResult CopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                      const ScanReport& report) {
  return detail::CopyFramesWith(WindowBuffer, source, output, size, report);
}

ScanOutcome CopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                       const ScanReport& report, const ScanOptions& options) {
  return detail::CopyFramesWith(WindowBuffer, source, output, size, report, options);
}

}  // namespace kelmarin
