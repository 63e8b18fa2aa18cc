#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <type_traits>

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

// The windows of a lending source, in the pieces it lends. A window that
// runs past the piece's end has its start handed on in front of the next.
class LentWindows {
 public:
  LentWindows(LendingSource& source, std::int64_t windowSize)
      : source_(source), windowSize_(windowSize) {
    assert(windowSize < LendingSource::Headroom + 1);
  }
  LentWindows(const LentWindows&) = delete;
  LentWindows& operator=(const LentWindows&) = delete;
  // However the scan ends, the source stops reading before it returns.
  ~LentWindows() { source_.Done(); }

  const std::uint8_t* Window(std::int64_t position, std::int64_t& count, bool&) {
    for (;;) {
      const std::int64_t end = offset_ + piece_.count;
      if (position >= offset_ - kept_ &&
          (position + windowSize_ <= end || (piece_.last && position <= end))) {
        count = std::min<std::int64_t>(windowSize_, end - position);
        return piece_.bytes + (position - offset_);
      }
      if (piece_.last) {
        count = 0;
        return piece_.bytes;
      }
      // Windows never skip bytes, so the one at position starts in this
      // piece or its room in front, and lacks less than a window.
      assert(position >= offset_ - kept_ && position <= end);
      const std::int64_t keep = end - position;
      piece_ = source_.Next(keep);
      offset_ = end;
      kept_ = keep;
    }
  }

  void Forget() {}

 private:
  LendingSource& source_;
  std::int64_t windowSize_;
  // Before the first piece: nothing, and not the end.
  LendingSource::Piece piece_{nullptr, 0, false};
  std::int64_t offset_ = 0;  // where piece_.bytes lies in the source
  std::int64_t kept_ = 0;    // bytes of the piece before in front of it
};

}  // namespace

namespace detail {
namespace {

// The family's frames may need the bytes of four channels behind the last
// candidate; the search itself looks at the same windows either way.
std::int64_t ReaderWindowOf(const ScanOptions& options) {
  return options.family ? FamilyWindowSizeOf(options.system) : WindowSizeOf(options.system);
}

template <typename Reader>
ScanOutcome ScanWindows(Reader& reader, ScanOutput& output, std::int64_t size,
                        const ScanReport& report, const ScanOptions& options) {
  const DvSystem system = options.system;
  const std::int64_t frameSize = FrameSizeOf(system);
  const std::int64_t windowSize = WindowSizeOf(system);
  ScanOutcome result;
  // Only the scans of the one shared buffer take it from one another.
  constexpr bool shared = std::is_same_v<Reader, ReadAhead>;
  unsigned generation = shared ? ++g_bufferGeneration : 0;
  std::int64_t position = 0;
  std::vector<ByteStretch> stretches;
  BlockSet lost;
  std::int64_t lastDamaged = -1;
  std::optional<Salvager> salvager;
  if (options.salvage && options.unreadableIn) salvager.emplace(system, output, options);
  std::optional<FrameReading> reading;
  if (options.frameInfo || options.family) reading.emplace(system);
  // The family's frames lost so far end here, in the source; a channel of
  // theirs found again, whole or damaged, is not told of twice.
  std::int64_t lostThrough = 0;
  FrameKind lastKind = FrameKind::Unknown;
  auto lose = [&](std::int64_t at, std::int64_t through) {
    if (at >= lostThrough && options.frameLost) options.frameLost(at);
    lostThrough = std::max(lostThrough, through);
  };
  std::optional<FamilySalvager> familySalvager;
  if (salvager && options.family) familySalvager.emplace(system);
  // A frame of the family that lost bytes, rebuilt when it can be, whose
  // first channel is at window + at; false only when its write failed.
  auto salvageFamily = [&](const std::uint8_t* window, std::int64_t at, std::int64_t count,
                           FrameKind kind, bool& rebuilt) {
    rebuilt = false;
    if (!familySalvager) return true;
    const int blocks = familySalvager->Rebuild(window, at, count, kind, stretches, *reading);
    if (blocks == 0) return true;
    if (options.frameInfo) options.frameInfo(familySalvager->frame(), familySalvager->info());
    if (output.Append(familySalvager->frame(), familySalvager->size()) != familySalvager->size()) {
      return false;
    }
    if (options.frameSalvaged) options.frameSalvaged(position + at, result.frames, blocks);
    ++result.frames;
    result.bytes += familySalvager->size();
    lastKind = kind;
    familySalvager->Written(familySalvager->frame(), kind);
    rebuilt = true;
    return true;
  };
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
        // A damaged channel of a larger kind loses its frame; the kind of
        // one too damaged to say it is taken to be that of the frame before.
        FrameKind kind = FrameKind::Unknown;
        int channel = 0;
        if (options.family) {
          const FrameInfo said = ReadFrameInfo(window + damaged, system, ReadPath::Best);
          kind = said.kind != FrameKind::Unknown ? said.kind : lastKind;
          channel = said.channel < ChannelsOf(kind) ? said.channel : 0;
        }
        if (ChannelsOf(kind) > 1) {
          bool rebuilt = false;
          if (!salvageFamily(window, damaged, count, kind, rebuilt)) {
            result.writeFailed = true;
            return result;
          }
          if (rebuilt) {
            found = -1;
            advance = damaged + ChannelsOf(kind) * frameSize;
          } else {
            lose(position + damaged, position + damaged + (ChannelsOf(kind) - channel) * frameSize);
          }
        } else if (salvager) {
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
    FrameInfo info;
    std::int64_t length = frameSize;
    if (found >= 0 && reading) info = reading->End();
    if (found >= 0 && options.family) {
      std::int64_t resume = frameSize;
      length = FamilyFrame(window + found, count - found, system, *reading, info, resume);
      if (length == 0) {
        bool rebuilt = false;
        if (!salvageFamily(window, found, count, info.kind, rebuilt)) {
          result.writeFailed = true;
          return result;
        }
        if (rebuilt) {
          advance = found + ChannelsOf(info.kind) * frameSize;
        } else {
          lose(position + found, position + found + ChannelsOf(info.kind) * frameSize);
          advance = found + resume;
        }
        found = -1;
      }
    }
    if (found >= 0) {
      if (salvager && !salvager->Whole(window + found, result)) {
        result.writeFailed = true;
        return result;
      }
      if (options.frameInfo) options.frameInfo(window + found, info);
      if (output.Append(window + found, length) != length) {
        result.writeFailed = true;
        return result;
      }
      ++result.frames;
      result.bytes += length;
      lastKind = info.kind;
      if (familySalvager && ChannelsOf(info.kind) > 1) {
        familySalvager->Written(window + found, info.kind);
      }
      if (options.frameWritten) options.frameWritten(position + found);
      advance = found + length;
    }
    position += advance;
    report(position, result.frames);
    if (shared && generation != g_bufferGeneration) {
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

}  // namespace

ScanOutcome CopyFramesWith(std::span<std::uint8_t> buffer, ScanSource& source, ScanOutput& output,
                           std::int64_t size, const ScanReport& report,
                           const ScanOptions& options) {
  assert(buffer.size() > static_cast<std::size_t>(ReaderWindowOf(options)));
  ReadAhead reader(buffer, source, ReaderWindowOf(options));
  return ScanWindows(reader, output, size, report, options);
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

ScanOutcome CopyFrames(LendingSource& source, ScanOutput& output, std::int64_t size,
                       const ScanReport& report, const ScanOptions& options) {
  LentWindows windows(source, detail::ReaderWindowOf(options));
  return detail::ScanWindows(windows, output, size, report, options);
}

}  // namespace kelmarin
