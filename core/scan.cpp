#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/frame_layout.h"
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

  // Refill moves the bytes it keeps.
  bool Holds(std::int64_t) const { return false; }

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

  // Whether the window at position lies in the piece lent: the bytes of
  // windows before it stay where they are until it does not.
  bool Holds(std::int64_t position) const {
    const std::int64_t end = offset_ + piece_.count;
    return piece_.last || (position >= offset_ - kept_ && position + windowSize_ <= end);
  }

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

  const FrameInfo* FrameAheadAt(std::int64_t position) const {
    return source_.FrameAheadAt(position);
  }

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

// One scan, window by window: the first whole frame of each window found,
// frames that lost bytes looked for before it, and the frame, or one
// rebuilt, written.
template <typename Reader>
class WindowScan {
 public:
  WindowScan(Reader& reader, ScanOutput& output, std::int64_t size, const ScanReport& report,
             const ScanOptions& options)
      : reader_(reader),
        output_(output),
        size_(size),
        report_(report),
        options_(options),
        system_(options.system),
        frameSize_(FrameSizeOf(options.system)) {
    if (options.salvage && options.unreadableIn) salvager_.emplace(system_, output, options);
    if (options.frameInfo || options.family || salvager_) reading_.emplace(system_);
    if (salvager_ && options.family) familySalvager_.emplace(system_);
  }

  ScanOutcome Run() {
    unsigned generation = Shared ? ++g_bufferGeneration : 0;
    do {
      ReadWindow();
      found_ = Search();
      advance_ = frameSize_;
      rebuiltAt_ = -1;
      if (!LookForDamage()) {
        result_.writeFailed = true;
        return result_;
      }
      LookForCut();
      LookForPieces();
      if (!TakeFound()) {
        result_.writeFailed = true;
        return result_;
      }
      position_ += advance_;
      if (Shared && salvager_) salvager_->KeepBytes();
      report_(position_, result_.frames);
      if (Shared && generation != g_bufferGeneration) {
        reader_.Forget();
        generation = ++g_bufferGeneration;
      }
      if (options_.stop && options_.stop()) {
        result_.stopped = true;
        return result_;
      }
    } while (position_ < size_);
    if (salvager_ && !salvager_->Flush(result_)) result_.writeFailed = true;
    return result_;
  }

 private:
  // Only the scans of the one shared buffer take it from one another.
  static constexpr bool Shared = std::is_same_v<Reader, ReadAhead>;

  void ReadWindow() {
    if (salvager_ && !reader_.Holds(position_)) salvager_->KeepBytes();
    bool unreadable = false;
    window_ = reader_.Window(position_, count_, unreadable);
    if (!unreadable) return;
    result_.readFailed = true;
    if (options_.windowUnreadable) {
      options_.windowUnreadable(
          position_, std::min<std::int64_t>(WindowSizeOf(system_),
                                            std::max<std::int64_t>(size_ - position_, 0)));
    }
  }

  // The earliest candidate of the window where a whole frame begins, or -1.
  std::int64_t Search() {
    ahead_ = nullptr;
    if (count_ < frameSize_) return -1;
    if constexpr (requires { reader_.FrameAheadAt(position_); }) {
      // A frame that the source found ahead is the earliest candidate there
      // can be: what the test would read of it is read already.
      ahead_ = reader_.FrameAheadAt(position_);
      if (ahead_ != nullptr) return 0;
    }
    const std::int64_t last = std::min(frameSize_, count_ - frameSize_);
    return reading_ ? FindFrame(window_, last, system_, *reading_)
                    : FindFrame(window_, last, system_);
  }

  // A frame that lost bytes, before the first whole one: told of, or
  // rebuilt and written in its place. False when a write failed.
  bool LookForDamage() {
    if (!options_.unreadableIn) return true;
    stretches_.clear();
    options_.unreadableIn(position_, position_ + count_, stretches_);
    if (stretches_.empty()) return true;
    for (ByteStretch& s : stretches_) s.offset -= position_;
    const std::int64_t damaged = FindDamagedFrame(
        window_, count_, found_ >= 0 ? found_ - 1 : frameSize_, system_, stretches_, lost_);
    // Windows overlap by one candidate: a frame is told of once.
    if (damaged < 0 || position_ + damaged <= lastDamaged_) return true;
    lastDamaged_ = position_ + damaged;
    // A damaged channel of a larger kind loses its frame; the kind of one
    // too damaged to say it is taken to be that of the frame before.
    FrameKind kind = FrameKind::Unknown;
    int channel = 0;
    if (options_.family) {
      const FrameInfo said = ReadFrameInfo(window_ + damaged, system_, ReadPath::Best);
      kind = said.kind != FrameKind::Unknown ? said.kind : lastKind_;
      channel = said.channel < ChannelsOf(kind) ? said.channel : 0;
    }
    if (ChannelsOf(kind) > 1) {
      bool rebuilt = false;
      if (!SalvageFamily(damaged, kind, rebuilt)) return false;
      if (rebuilt) {
        found_ = -1;
        rebuiltAt_ = damaged;
        advance_ = damaged + ChannelsOf(kind) * frameSize_;
      } else {
        Lose(position_ + damaged, position_ + damaged + (ChannelsOf(kind) - channel) * frameSize_);
      }
    } else if (salvager_) {
      if (!salvager_->Damaged(window_ + damaged, position_ + damaged, lost_, result_)) return false;
      found_ = -1;
      rebuiltAt_ = damaged;
      advance_ = damaged + frameSize_;
    } else if (options_.frameLost) {
      options_.frameLost(position_ + damaged);
    }
    return true;
  }

  // Right behind a frame written, or behind the header of the container's
  // next chunk, the beginning of a frame whose blocks hold up to some point
  // and then fail: a frame cut there (where a fragment of a disk ends, or a
  // capture was cut off) is a frame lost.
  void LookForCut() {
    if (!options_.frameLost || position_ != frameEnd_ || found_ == 0 || position_ <= lastDamaged_) {
      return;
    }
    // Nothing is cut where the next whole frame begins.
    const std::int64_t before = found_ > 0 ? found_ : count_;
    std::int64_t at = 0;
    for (int chunk = 0; chunk <= ChunksBetweenFrames && at < before; ++chunk) {
      if (CutFrameAt(window_ + at, count_ - at, system_)) {
        Lose(position_ + at, position_ + at + frameSize_);
        return;
      }
      if (count_ - at < ChunkHeaderSize) return;
      // A frame's own chunk header: the frame is right behind it.
      const std::int64_t header = at + ChunkHeaderSize;
      if (header < before && IsChunkId(window_ + at) &&
          CutFrameAt(window_ + header, count_ - header, system_)) {
        Lose(position_ + header, position_ + header + frameSize_);
        return;
      }
      const std::int64_t skip = ChunkBytes(window_ + at);
      if (skip == 0) return;
      at += skip;
    }
  }

  // In the bytes of the window that no frame takes, stretches of blocks
  // that name their places. A look at a finds a run of three blocks whose
  // first begins in [a, a + 80], so looks on one grid over the whole
  // source, windows or not, every PieceReach bytes less four blocks, find
  // each stretch of PieceReach bytes; the looks go on behind a stretch's
  // end. A capture holds none of these bytes and costs nothing; on other
  // data a look costs a few vector compares.
  void LookForPieces() {
    if (!options_.blocksAt) return;
    const std::int64_t free = rebuiltAt_ >= 0 ? rebuiltAt_ : found_ >= 0 ? found_ : frameSize_;
    const std::int64_t room = count_ - BlockRunReach;
    const auto blocks = static_cast<std::int64_t>(BlocksPerSequence) * SequencesPerFrameOf(system_);
    constexpr std::int64_t Step = PieceReach - 4 * DifBlockSize - 3;
    for (std::int64_t at = (Step - position_ % Step) % Step; at < free && at <= room;) {
      std::int64_t look = at;
      std::int64_t hit = FindBlockRun(window_ + look, system_);
      at += Step;
      // A look right in front of the frame found may find its first blocks.
      while (hit >= 0 && look + hit < free) {
        std::int64_t end = look + hit;
        options_.blocksAt(position_ + end);
        for (std::int64_t block = BlockNamedBy(window_ + end); end + DifBlockSize + 4 <= count_;
             end += DifBlockSize) {
          block = (block + 1) % blocks;
          if (!BlockMatches(window_ + end + DifBlockSize, static_cast<std::size_t>(block))) break;
        }
        // Back on the grid, after a look right behind the stretch.
        look = end + DifBlockSize;
        at = look + (Step - (position_ + look) % Step) % Step;
        hit = look < free && look <= room ? FindBlockRun(window_ + look, system_) : -1;
      }
    }
  }

  // The whole frame found, with its partner channels when it has any.
  // False when a write failed.
  bool TakeFound() {
    if (found_ < 0) return true;
    FrameInfo info;
    if (reading_) info = ahead_ != nullptr ? *ahead_ : reading_->End();
    if (info.splicedAt != 0) {
      // The parts of two frames: no frame, and one lost where it begins.
      Lose(position_ + found_, position_ + found_ + frameSize_);
      advance_ = found_ + 1;
      found_ = -1;
      return true;
    }
    std::int64_t length = frameSize_;
    if (options_.family) {
      std::int64_t resume = frameSize_;
      length = FamilyFrame(window_ + found_, count_ - found_, system_, *reading_, info, resume,
                           PartnersAhead());
      if (length == 0) return Incomplete(info.kind, resume);
    }
    const std::uint8_t* frame = window_ + found_;
    if (salvager_ && !salvager_->Whole(frame, position_ + found_, info, result_)) return false;
    if (options_.frameInfo) options_.frameInfo(frame, info);
    if (output_.Append(frame, length) != length) return false;
    ++result_.frames;
    result_.bytes += length;
    lastKind_ = info.kind;
    if (familySalvager_ && ChannelsOf(info.kind) > 1) familySalvager_->Written(frame, info);
    if (options_.frameWritten) options_.frameWritten(position_ + found_);
    advance_ = found_ + length;
    frameEnd_ = position_ + advance_;
    return true;
  }

  // The partner channels of the frame found that the source found ahead,
  // at their offsets from it.
  std::function<const FrameInfo*(std::int64_t)> PartnersAhead() const {
    if constexpr (requires { reader_.FrameAheadAt(position_); }) {
      return [this](std::int64_t at) { return reader_.FrameAheadAt(position_ + found_ + at); };
    }
    return nullptr;
  }

  // A channel of a larger kind whose partners are not all whole: rebuilt
  // when they only lost bytes, else lost, the scan going on from resume.
  bool Incomplete(FrameKind kind, std::int64_t resume) {
    bool rebuilt = false;
    if (!SalvageFamily(found_, kind, rebuilt)) return false;
    if (rebuilt) {
      advance_ = found_ + ChannelsOf(kind) * frameSize_;
    } else {
      Lose(position_ + found_, position_ + found_ + ChannelsOf(kind) * frameSize_);
      advance_ = found_ + resume;
    }
    found_ = -1;
    return true;
  }

  // The frame of the kind whose first channel is at window_ + at, rebuilt
  // and written when it can be; false only when its write failed.
  bool SalvageFamily(std::int64_t at, FrameKind kind, bool& rebuilt) {
    rebuilt = false;
    if (!familySalvager_) return true;
    const int blocks = familySalvager_->Rebuild(window_, at, count_, kind, stretches_, *reading_);
    if (blocks == 0) return true;
    if (!salvager_->Flush(result_)) return false;
    const std::uint8_t* frame = familySalvager_->frame();
    const std::int64_t length = familySalvager_->size();
    if (options_.frameInfo) options_.frameInfo(frame, familySalvager_->info());
    if (output_.Append(frame, length) != length) return false;
    if (options_.frameSalvaged) options_.frameSalvaged(position_ + at, result_.frames, blocks);
    ++result_.frames;
    result_.bytes += length;
    lastKind_ = kind;
    familySalvager_->Written(frame, familySalvager_->info());
    rebuilt = true;
    return true;
  }

  // A frame of the family lost, told of once however often its channels
  // are found again: through is where its bytes end.
  void Lose(std::int64_t at, std::int64_t through) {
    if (at >= lostThrough_ && options_.frameLost) options_.frameLost(at);
    lostThrough_ = std::max(lostThrough_, through);
  }

  Reader& reader_;
  ScanOutput& output_;
  const std::int64_t size_;
  const ScanReport& report_;
  const ScanOptions& options_;
  const DvSystem system_;
  const std::int64_t frameSize_;
  ScanOutcome result_;
  std::optional<Salvager> salvager_;
  std::optional<FrameReading> reading_;
  std::optional<FamilySalvager> familySalvager_;
  // The window at position_: count_ bytes.
  std::int64_t position_ = 0;
  const std::uint8_t* window_ = nullptr;
  std::int64_t count_ = 0;
  std::int64_t found_ = -1;
  const FrameInfo* ahead_ = nullptr;  // what the source read of the frame found, if it did
  std::int64_t advance_ = 0;
  std::int64_t rebuiltAt_ = -1;  // where a frame rebuilt in the window begins
  std::vector<ByteStretch> stretches_;  // the window's unreadable bytes, counted from window_
  BlockSet lost_;
  std::int64_t lastDamaged_ = -1;
  std::int64_t lostThrough_ = 0;
  std::int64_t frameEnd_ = -1;  // where the last whole frame written ends
  FrameKind lastKind_ = FrameKind::Unknown;
};

template <typename Reader>
ScanOutcome ScanWindows(Reader& reader, ScanOutput& output, std::int64_t size,
                        const ScanReport& report, const ScanOptions& options) {
  return WindowScan<Reader>(reader, output, size, report, options).Run();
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
