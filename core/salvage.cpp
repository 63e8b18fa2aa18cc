// Frames that lost bytes: telling them from anything else, and making them
// whole again.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "core/frame_layout.h"
#include "core/scan_internal.h"

namespace kelmarin {

namespace {

// Walks the blocks of one frame in order, answering which of their bytes are
// unreadable without searching the stretches again for every block.
class Unreadable {
 public:
  explicit Unreadable(std::span<const ByteStretch> stretches) : stretches_(stretches) {}

  // Blocks must be asked about in ascending order of begin.
  bool Overlaps(std::int64_t begin, std::int64_t end) {
    while (next_ < stretches_.size() &&
           stretches_[next_].offset + stretches_[next_].length <= begin) {
      ++next_;
    }
    for (std::size_t i = next_; i < stretches_.size() && stretches_[i].offset < end; ++i) {
      if (stretches_[i].offset + stretches_[i].length > begin) return true;
    }
    return false;
  }

 private:
  std::span<const ByteStretch> stretches_;
  std::size_t next_ = 0;
};

int BlocksOf(DvSystem system) { return BlocksPerSequence * SequencesPerFrameOf(system); }

void SetId(std::uint8_t* block, std::size_t j) {
  const BlockId id = FrameLayout625.ids[j];
  block[0] = static_cast<std::uint8_t>(id.id0 | 0x1F);
  block[1] = static_cast<std::uint8_t>(id.id1 | 0x07);
  block[2] = id.id2;
}

// A block of packs that say nothing, for a frame without a whole frame to
// copy from.
void EmptyBlock(std::uint8_t* block, std::size_t j, DvSystem system) {
  SetId(block, j);
  std::memset(block + 3, 0xFF, DifBlockSize - 3);
  if (ExpectedBlock(static_cast<int>(j % BlocksPerSequence)).sct == Header) {
    // DSF of the system, APT 0, audio, video and subcode valid.
    block[3] = system == DvSystem::Dv625_50 ? 0xBF : 0x3F;
    block[4] = 0x68;
    block[5] = block[6] = block[7] = 0x78;
  }
}

}  // namespace

bool IsDamagedFrameAt(const std::uint8_t* buffer, std::int64_t offset, DvSystem system,
                      std::span<const ByteStretch> unreadable, BlockSet& lost) {
  const int blocks = BlocksOf(system);
  Unreadable bytes(unreadable);
  lost.reset();
  int passing = 0;
  for (int j = 0; j < blocks; ++j) {
    const std::int64_t at = offset + static_cast<std::int64_t>(j) * DifBlockSize;
    const std::uint8_t* block = buffer + at;
    const bool damaged = bytes.Overlaps(at, at + DifBlockSize);
    bool passes = false;
    if (!damaged || !bytes.Overlaps(at, at + 3)) {
      passes = BlockMatches(block, static_cast<std::size_t>(j));
      if (passes && system == DvSystem::Dv525_60 && j % BlocksPerSequence == 0 &&
          (!damaged || !bytes.Overlaps(at + DsfByte, at + DsfByte + 1))) {
        passes = (block[DsfByte] & DsfBit) == 0;
      }
    }
    if (damaged) lost.set(static_cast<std::size_t>(j));
    if (passes) {
      ++passing;
    } else if (!damaged) {
      return false;
    }
    if (2 * (passing + blocks - 1 - j) < blocks) return false;
  }
  return lost.any();
}

void RebuildFrame(std::uint8_t* frame, DvSystem system, const BlockSet& lost,
                  const std::uint8_t* previous, const std::uint8_t* whole) {
  const int blocks = BlocksOf(system);
  for (int j = 0; j < blocks; ++j) {
    if (!lost.test(static_cast<std::size_t>(j))) continue;
    const std::size_t at = static_cast<std::size_t>(j) * DifBlockSize;
    std::uint8_t* block = frame + at;
    switch (ExpectedBlock(j % BlocksPerSequence).sct) {
      case Video:
        if (previous != nullptr) {
          std::memcpy(block, previous + at, DifBlockSize);
          block[3] = static_cast<std::uint8_t>(0x20 | (block[3] & 0x0F));
        } else {
          SetId(block, static_cast<std::size_t>(j));
          block[3] = static_cast<std::uint8_t>(0xF0 | (block[3] & 0x0F));
        }
        break;
      case Audio:
        if (whole != nullptr) {
          std::memcpy(block, whole + at, 8);
        } else {
          EmptyBlock(block, static_cast<std::size_t>(j), system);
        }
        for (int i = 8; i < DifBlockSize; i += 2) {
          block[i] = 0x80;
          block[i + 1] = 0x00;
        }
        break;
      default:
        if (whole != nullptr) {
          std::memcpy(block, whole + at, DifBlockSize);
        } else {
          EmptyBlock(block, static_cast<std::size_t>(j), system);
        }
        break;
    }
  }
}

namespace detail {

void FamilySalvager::Written(const std::uint8_t* frame, FrameKind kind) {
  previous_.assign(frame, frame + ChannelsOf(kind) * FrameSizeOf(system_));
  previousKind_ = kind;
}

int FamilySalvager::Rebuild(const std::uint8_t* window, std::int64_t at, std::int64_t count,
                            FrameKind kind, std::span<const ByteStretch> unreadable,
                            FrameReading& reading) {
  const std::int64_t size = FrameSizeOf(system_);
  const int channels = ChannelsOf(kind);
  if (kind != previousKind_ || at + channels * size > count) return 0;
  std::array<BlockSet, MaxChannels> lost;
  std::array<bool, MaxChannels> damaged{};
  std::array<FrameInfo, MaxChannels> infos;
  // A 720p picture may stand on channels 2-3: the first whole channel says
  // where the frame's channels begin.
  int first = -1;
  for (int c = 0; c < channels; ++c) {
    const std::int64_t channel = at + c * size;
    if (ChannelAt(window + channel, system_, reading)) {
      infos[static_cast<std::size_t>(c)] = reading.End();
      const int named = infos[static_cast<std::size_t>(c)].channel - c;
      if (first < 0) first = named;
      if (named != first) return 0;
    } else if (IsDamagedFrameAt(window, channel, system_, unreadable,
                                lost[static_cast<std::size_t>(c)])) {
      damaged[static_cast<std::size_t>(c)] = true;
    } else {
      return 0;
    }
  }
  if (first > 0 && !(kind == FrameKind::DvcproHd720 && first == 2)) return 0;
  frame_.assign(window + at, window + at + channels * size);
  int blocks = 0;
  FrameInfo info;
  for (int c = 0; c < channels; ++c) {
    std::uint8_t* channel = frame_.data() + c * size;
    const std::size_t i = static_cast<std::size_t>(c);
    if (damaged[i]) {
      const std::uint8_t* before = previous_.data() + c * size;
      RebuildFrame(channel, system_, lost[i], before, before);
      blocks += static_cast<int>(lost[i].count());
      infos[i] = ReadFrameInfo(channel, system_, ReadPath::Best);
    }
    if (c == 0) {
      info = infos[i];
    } else {
      info.AddDamage(infos[i]);
    }
  }
  if (blocks == 0) return 0;
  info.kind = kind;
  info.channels = static_cast<std::uint8_t>(channels);
  info_ = info;
  return blocks;
}

std::int64_t FindDamagedFrame(const std::uint8_t* window, std::int64_t count, std::int64_t last,
                              DvSystem system, std::span<const ByteStretch> unreadable,
                              BlockSet& lost) {
  const std::int64_t frameSize = FrameSizeOf(system);
  const int blocks = BlocksOf(system);
  last = std::min(last, count - frameSize);
  if (last < 0 || unreadable.empty()) return -1;
  // A damaged frame has a readable block that names itself among its first
  // half and one: every candidate comes from the identification at some
  // readable position up to there.
  const std::int64_t anchorsEnd =
      std::min(count - 2, last + static_cast<std::int64_t>(blocks / 2 + 1) * DifBlockSize);
  std::vector<std::int64_t> candidates;
  std::int64_t p = 0;
  for (std::size_t s = 0; s <= unreadable.size() && p < anchorsEnd; ++s) {
    const std::int64_t readableEnd =
        std::min(anchorsEnd, s < unreadable.size() ? unreadable[s].offset - 2 : anchorsEnd);
    for (; p < readableEnd; ++p) {
      const int block = BlockNamedBy(window + p);
      if (block < 0 || block >= blocks) continue;
      const std::int64_t candidate = p - static_cast<std::int64_t>(block) * DifBlockSize;
      if (candidate >= 0 && candidate <= last) candidates.push_back(candidate);
    }
    if (s < unreadable.size()) p = std::max(p, unreadable[s].offset + unreadable[s].length);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::int64_t candidate : candidates) {
    // Only frames that overlap unreadable bytes; the others are the plain
    // search's.
    const auto after = std::upper_bound(
        unreadable.begin(), unreadable.end(), candidate,
        [](std::int64_t at, const ByteStretch& s) { return at < s.offset + s.length; });
    if (after == unreadable.end() || after->offset >= candidate + frameSize) continue;
    if (IsDamagedFrameAt(window, candidate, system, unreadable, lost)) return candidate;
  }
  return -1;
}

Salvager::Salvager(DvSystem system, ScanOutput& output, const ScanOptions& options)
    : system_(system), frameSize_(FrameSizeOf(system)), output_(output), options_(options) {}

bool Salvager::Damaged(const std::uint8_t* frame, std::int64_t sourceOffset, const BlockSet& lost,
                       ScanResult& result) {
  Pending p{std::vector<std::uint8_t>(frame, frame + frameSize_), lost, sourceOffset};
  if (whole_.empty()) {
    // The nearest whole frame is still ahead; a source that holds none at
    // all must not fill the memory waiting for it.
    pending_.push_back(std::move(p));
    return pending_.size() < MaxPending || Flush(result);
  }
  return Write(p, result);
}

bool Salvager::Whole(const std::uint8_t* frame, ScanResult& result) {
  if (whole_.empty()) whole_.resize(static_cast<std::size_t>(frameSize_));
  std::memcpy(whole_.data(), frame, static_cast<std::size_t>(frameSize_));
  if (!Flush(result)) return false;
  Written(frame);
  return true;
}

bool Salvager::Flush(ScanResult& result) {
  for (Pending& p : pending_) {
    if (!Write(p, result)) return false;
  }
  pending_.clear();
  return true;
}

bool Salvager::Write(Pending& p, ScanResult& result) {
  RebuildFrame(p.bytes.data(), system_, p.lost, previous_.empty() ? nullptr : previous_.data(),
               whole_.empty() ? nullptr : whole_.data());
  if (output_.Append(p.bytes.data(), frameSize_) != frameSize_) return false;
  if (options_.frameSalvaged) {
    options_.frameSalvaged(p.sourceOffset, result.frames, static_cast<int>(p.lost.count()));
  }
  ++result.frames;
  result.bytes += frameSize_;
  Written(p.bytes.data());
  return true;
}

void Salvager::Written(const std::uint8_t* frame) {
  if (previous_.empty()) previous_.resize(static_cast<std::size_t>(frameSize_));
  std::memcpy(previous_.data(), frame, static_cast<std::size_t>(frameSize_));
}

}  // namespace detail

}  // namespace kelmarin
