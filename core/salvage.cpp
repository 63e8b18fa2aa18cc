// Frames that lost bytes: telling them from anything else, and making them
// whole again.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The identification of block j; low holds the bits of the second byte
// that the position does not set, among them the DIF channel's (FSC, FSP).
void SetId(std::uint8_t* block, std::size_t j, std::uint8_t low) {
  const BlockId id = FrameLayout625.ids[j];
  block[0] = static_cast<std::uint8_t>(id.id0 | 0x1F);
  block[1] = static_cast<std::uint8_t>(id.id1 | low);
  block[2] = id.id2;
}

// A block of packs that say nothing, for a frame without a whole frame to
// copy from.
void EmptyBlock(std::uint8_t* block, std::size_t j, DvSystem system, std::uint8_t low) {
  SetId(block, j, low);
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

namespace {

// The sequence whose block at the same place of its sequence was read, to
// stand in for a lost one: the packs repeat in every sequence, but a writer
// may lay out those of each half of the frame (each audio channel's) and of
// even and odd sequences differently, so a sequence alike in both comes
// first, then the nearest. -1 when every sequence lost it.
int Donor(int sequence, int block, int sequences, const BlockSet& lost) {
  const int half = sequences / 2;
  int best = -1, bestScore = 0;
  for (int s = 0; s < sequences; ++s) {
    if (s == sequence || lost.test(static_cast<std::size_t>(s * BlocksPerSequence + block))) {
      continue;
    }
    const int score = ((s < half) != (sequence < half) ? 200 : 0) +
                      ((s - sequence) % 2 != 0 ? 100 : 0) + std::abs(s - sequence);
    if (best < 0 || score < bestScore) {
      best = s;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace

void RebuildFrame(std::uint8_t* frame, DvSystem system, const BlockSet& lost,
                  const std::uint8_t* previous, const std::uint8_t* whole) {
  detail::RebuildFrame(frame, system, lost, {previous, nullptr, 0x2}, whole);
}

namespace detail {

void RebuildFrame(std::uint8_t* frame, DvSystem system, const BlockSet& lost,
                  const PictureDonor& picture, const std::uint8_t* whole) {
  const int sequences = SequencesPerFrameOf(system);
  const int blocks = BlocksOf(system);
  // A block that was read names the frame's channel for those made anew.
  std::uint8_t low = 0x07;
  for (int j = 0; j < blocks; ++j) {
    if (!lost.test(static_cast<std::size_t>(j))) {
      low = frame[static_cast<std::size_t>(j) * DifBlockSize + 1] & 0x0F;
      break;
    }
  }
  for (int j = 0; j < blocks; ++j) {
    if (!lost.test(static_cast<std::size_t>(j))) continue;
    const std::size_t at = static_cast<std::size_t>(j) * DifBlockSize;
    std::uint8_t* block = frame + at;
    const int sequence = j / BlocksPerSequence;
    const int place = j % BlocksPerSequence;
    const SectionType section = static_cast<SectionType>(ExpectedBlock(place).sct);
    if (section == Video) {
      if (picture.frame != nullptr &&
          (picture.lost == nullptr || !picture.lost->test(static_cast<std::size_t>(j)))) {
        std::memcpy(block, picture.frame + at, DifBlockSize);
        block[3] = static_cast<std::uint8_t>(picture.sta << 4 | (block[3] & 0x0F));
      } else {
        SetId(block, static_cast<std::size_t>(j), low);
        block[3] = static_cast<std::uint8_t>(0xF0 | (block[3] & 0x0F));
      }
      continue;
    }
    // The frame's own copy first: it says what the frame says.
    const int donor = Donor(sequence, place, sequences, lost);
    const std::size_t length = section == Audio ? 8 : DifBlockSize;
    if (donor >= 0) {
      std::memcpy(
          block,
          frame + (static_cast<std::size_t>(donor) * BlocksPerSequence + place) * DifBlockSize,
          length);
      block[1] = static_cast<std::uint8_t>(sequence << 4 | (block[1] & 0x0F));
    } else if (whole != nullptr) {
      std::memcpy(block, whole + at, length);
    } else {
      EmptyBlock(block, static_cast<std::size_t>(j), system, low);
    }
    if (section == Audio) {
      for (int i = 8; i < DifBlockSize; i += 2) {
        block[i] = 0x80;
        block[i + 1] = 0x00;
      }
    }
  }
}

FrameInfo SalvagedInfo(const std::uint8_t* rebuilt, const std::uint8_t* damaged,
                       const BlockSet& lost, DvSystem system) {
  FrameInfo info = ReadFrameInfo(rebuilt, system, ReadPath::Best);
  // What the frame says comes from its own copies alone: blocks taken from
  // another frame must not outvote them, nor lend it their values.
  std::vector<std::uint8_t> own(damaged, damaged + FrameSizeOf(system));
  RebuildFrame(own.data(), system, lost, {}, nullptr);
  const FrameInfo said = ReadFrameInfo(own.data(), system, ReadPath::Best);
  info.timecode = said.timecode;
  info.recorded = said.recorded;
  info.recStart = said.recStart;
  info.recEnd = said.recEnd;
  info.kind = said.kind;
  info.channel = said.channel;
  return info;
}

void FamilySalvager::Written(const std::uint8_t* frame, const FrameInfo& info) {
  previous_.assign(frame, frame + ChannelsOf(info.kind) * FrameSizeOf(system_));
  previousKind_ = info.kind;
  previousInfo_ = info;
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
  for (int c = 0; c < channels; ++c) {
    const std::size_t i = static_cast<std::size_t>(c);
    if (damaged[i])
      infos[i] = SalvagedInfo(window + at + c * size, window + at + c * size, lost[i], system_);
  }
  // The frame before lends its blocks only within one recording.
  FrameInfo said = infos[0];
  said.kind = kind;
  const bool same = MayShareRecording(previousInfo_, said, 1, system_);
  int blocks = 0;
  FrameInfo info;
  for (int c = 0; c < channels; ++c) {
    std::uint8_t* channel = frame_.data() + c * size;
    const std::size_t i = static_cast<std::size_t>(c);
    if (damaged[i]) {
      const std::uint8_t* before = same ? previous_.data() + c * size : nullptr;
      RebuildFrame(channel, system_, lost[i], PictureDonor{before, nullptr, 0x2}, before);
      blocks += static_cast<int>(lost[i].count());
      infos[i] = SalvagedInfo(channel, window + at + c * size, lost[i], system_);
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

std::int64_t Salvager::Steps(std::int64_t from, std::int64_t to) const {
  // Whatever lies between counts as frames that may have been lost: this
  // only keeps a frame from taking another recording's blocks.
  return 1 + (std::max<std::int64_t>(to - from, 0) + frameSize_ / 2) / frameSize_;
}

int Salvager::TailOf(const FrameInfo& info, std::int64_t sourceOffset) const {
  for (std::size_t t = 0; t < tails_.size(); ++t) {
    if (MayShareRecording(tails_[t].info, info, Steps(tails_[t].end, sourceOffset), system_)) {
      return static_cast<int>(t);
    }
  }
  return -1;
}

void Salvager::Remember(int tail, const std::uint8_t* frame, std::int64_t sourceOffset,
                        const FrameInfo& info, bool whole) {
  if (tail < 0) {
    if (tails_.size() == TailsKept) tails_.pop_back();
    tails_.insert(tails_.begin(), Tail{});
  } else {
    std::rotate(tails_.begin(), tails_.begin() + tail, tails_.begin() + tail + 1);
  }
  Tail& latest = tails_.front();
  if (latest.lastIsWhole && !whole) {
    Keep(latest);
    std::swap(latest.last, latest.whole);
  }
  // A whole frame lies in the scan's window; a damaged one is the
  // salvager's own, rebuilt.
  if (whole) {
    latest.lastAt = frame;
  } else {
    latest.lastAt = nullptr;
    latest.last.assign(frame, frame + frameSize_);
  }
  latest.lastIsWhole = whole;
  latest.end = sourceOffset + frameSize_;
  latest.info = info;
}

bool Salvager::Damaged(const std::uint8_t* frame, std::int64_t sourceOffset, const BlockSet& lost,
                       ScanResult& result) {
  Frame d;
  d.bytes.assign(frame, frame + frameSize_);
  d.lost = lost;
  d.sourceOffset = sourceOffset;
  d.info = SalvagedInfo(frame, frame, lost, system_);
  if (pending_) {
    // A recording's first frame, damaged, and the frame after it, damaged
    // too: the first takes what the second kept.
    const bool same = MayShareRecording(pending_->info, d.info, 1, system_);
    if (!WriteFirst(same ? PictureDonor{frame, &lost, 0x4} : PictureDonor{}, nullptr, result)) {
      return false;
    }
  }
  const int tail = TailOf(d.info, sourceOffset);
  if (tail < 0) {
    // The first frame of a recording: its picture comes from the frame
    // after it, which the next call brings.
    pending_ = std::move(d);
    return true;
  }
  const Tail& t = tails_[static_cast<std::size_t>(tail)];
  if (!Write(d, {t.Last(), nullptr, 0x2}, t.Whole(), result)) {
    return false;
  }
  Remember(tail, d.bytes.data(), sourceOffset, d.info, false);
  return true;
}

bool Salvager::Whole(const std::uint8_t* frame, std::int64_t sourceOffset, const FrameInfo& info,
                     ScanResult& result) {
  if (pending_) {
    const bool same = MayShareRecording(
        pending_->info, info, Steps(pending_->sourceOffset + frameSize_, sourceOffset), system_);
    if (!WriteFirst(same ? PictureDonor{frame, nullptr, 0x4} : PictureDonor{},
                    same ? frame : nullptr, result)) {
      return false;
    }
  }
  Remember(TailOf(info, sourceOffset), frame, sourceOffset, info, true);
  return true;
}

void Salvager::Keep(Tail& tail) const {
  if (tail.lastAt == nullptr) return;
  tail.last.assign(tail.lastAt, tail.lastAt + frameSize_);
  tail.lastAt = nullptr;
}

void Salvager::KeepBytes() {
  for (Tail& tail : tails_) Keep(tail);
}

bool Salvager::Flush(ScanResult& result) { return !pending_ || WriteFirst({}, nullptr, result); }

bool Salvager::WriteFirst(const PictureDonor& picture, const std::uint8_t* whole,
                          ScanResult& result) {
  Frame first = std::move(*pending_);
  pending_.reset();
  if (!Write(first, picture, whole, result)) return false;
  Remember(-1, first.bytes.data(), first.sourceOffset, first.info, false);
  return true;
}

bool Salvager::Write(Frame& f, const PictureDonor& picture, const std::uint8_t* whole,
                     ScanResult& result) {
  const std::vector<std::uint8_t> damaged = f.bytes;
  RebuildFrame(f.bytes.data(), system_, f.lost, picture, whole);
  f.info = SalvagedInfo(f.bytes.data(), damaged.data(), f.lost, system_);
  if (options_.frameInfo) options_.frameInfo(f.bytes.data(), f.info);
  if (output_.Append(f.bytes.data(), frameSize_) != frameSize_) return false;
  if (options_.frameSalvaged) {
    options_.frameSalvaged(f.sourceOffset, result.frames, static_cast<int>(f.lost.count()));
  }
  ++result.frames;
  result.bytes += frameSize_;
  return true;
}

}  // namespace detail

}  // namespace kelmarin
