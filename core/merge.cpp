#include "core/merge.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/frame_layout.h"

namespace kelmarin {

namespace {

constexpr int SequenceBytes = BlocksPerSequence * DifBlockSize;
constexpr int VideoBlocks = AudioGroups * VideoPerGroup;

// Video block v (0 to 134) of a sequence, as a block index in it.
constexpr int VideoBlockIndex(int v) {
  return AudioBlockOf(v / VideoPerGroup) + 1 + v % VideoPerGroup;
}

int StaOf(const std::uint8_t* block) { return block[3] >> 4; }

// Eight bytes a step: every frame of every transfer is sampled during its
// scan, and a byte at a time cost a tenth of the scan.
std::uint16_t Digest(const std::uint8_t* bytes, int count) {
  std::uint64_t h = 0x9E3779B97F4A7C15u;
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    h = (h ^ word) * 0xFF51AFD7ED558CCDu;
    h ^= h >> 32;
  }
  for (; i < count; ++i) h = (h ^ bytes[i]) * 0x100000001B3u;
  h ^= h >> 29;
  const auto folded = static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
  return folded == 0 ? 1 : folded;
}

// A frame's timecode and recording time in one number, for finding a frame
// far ahead; 0 when it has no timecode.
std::uint64_t KeyOf(const FrameInfo& info) {
  if (!info.timecode) return 0;
  const Timecode& t = *info.timecode;
  std::uint64_t key =
      1 + ((std::uint64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * 64 + t.frames;
  if (info.recorded) key ^= static_cast<std::uint64_t>(SecondsSinceEpoch(*info.recorded)) << 24;
  return key;
}

// Whether frame a comes before frame b on the tape, as far as their
// recording times and timecodes tell.
bool Before(const TransferFrame& a, const TransferFrame& b) {
  const FrameInfo& x = a.info;
  const FrameInfo& y = b.info;
  if (x.recorded && y.recorded && *x.recorded != *y.recorded) {
    return SecondsSinceEpoch(*x.recorded) < SecondsSinceEpoch(*y.recorded);
  }
  if (!x.timecode || !y.timecode) return false;
  auto number = [](const Timecode& t) {
    return ((t.hours * 60 + t.minutes) * 60 + t.seconds) * 30 + t.frames;
  };
  return number(*x.timecode) < number(*y.timecode);
}

// Whether what two frames say, their timecodes aside, makes them two tape
// frames whatever their picture: another recording time, kind or number of
// channels.
bool ContradictBesidesTimecode(const TransferFrame& a, const TransferFrame& b) {
  const FrameInfo& x = a.info;
  const FrameInfo& y = b.info;
  return x.channels != y.channels ||
         (x.kind != FrameKind::Unknown && y.kind != FrameKind::Unknown && x.kind != y.kind) ||
         (x.recorded && y.recorded && *x.recorded != *y.recorded);
}

bool Contradict(const TransferFrame& a, const TransferFrame& b) {
  return ContradictBesidesTimecode(a, b) ||
         (a.info.timecode && b.info.timecode && *a.info.timecode != *b.info.timecode);
}

// A timecode as one number, in frames at 30 a second, for telling order.
std::int64_t TimecodeNumber(const Timecode& t) {
  return ((std::int64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * 30 + t.frames;
}

// A deck's stutter: the same frame twice in one transfer. Only frames that
// say the same timecode, since frames of a still picture look alike; 720p
// pictures share their timecode two by two.
bool Stutter(const TransferFrame& a, const TransferFrame& b) {
  return a.info.timecode && b.info.timecode && *a.info.timecode == *b.info.timecode &&
         a.info.kind != FrameKind::DvcproHd720 && SameTapeFrame(a, b);
}

class Planner {
 public:
  // A timecode out of line with both its neighbours in its transfer, which
  // are in line with each other, or the timecode of the frame before on
  // another picture, was misread: it does not set its frame apart from a
  // frame that shows the same picture.
  explicit Planner(const std::vector<std::vector<TransferFrame>>& transfers)
      : transfers_(transfers) {
    for (const std::vector<TransferFrame>& frames : transfers_) {
      for (const TransferFrame& f : frames) {
        if (f.info.timecode && f.info.timecode->frames >= 25) rate_ = 30;
      }
    }
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      const std::vector<TransferFrame>& frames = transfers_[t];
      for (std::size_t f = 1; f < frames.size(); ++f) {
        const auto& before = frames[f - 1].info.timecode;
        const auto& it = frames[f].info.timecode;
        if (!before || !it) continue;
        if (frames[f].info.kind != FrameKind::DvcproHd720 && *before == *it &&
            WhollyDifferent(frames[f - 1], frames[f])) {
          untrusted_.insert(t << 40 | f);
          continue;
        }
        if (f + 1 == frames.size() || !frames[f + 1].info.timecode) continue;
        const std::int64_t b = TimecodeNumber(*before), i = TimecodeNumber(*it),
                           a = TimecodeNumber(*frames[f + 1].info.timecode);
        const bool inLine = b <= i && i <= a;
        if (b < a && !inLine) untrusted_.insert(t << 40 | f);
      }
    }
  }

  // The transfers fall into groups of those that share frames: a transfer
  // joins a group when it shares frames with the group's merged frames, and
  // those left are tried again whenever one joins, so that a chain of
  // partial transfers joins in any order. The group of the most transfers,
  // then of the most frames, is the tape: neither which transfer is longest
  // nor the order of the arguments decides what the tape is.
  MergePlan Plan() {
    const std::size_t n = transfers_.size();
    MergePlan plan;
    plan.leftOut.assign(n, true);
    plan.otherTape.assign(n, false);
    std::vector<bool> grouped(n, false);
    std::vector<std::size_t> best;
    std::size_t bestFrames = 0;
    std::vector<std::vector<FrameCopy>> tape;
    std::vector<std::int64_t> goesBack(n);
    for (std::size_t t = 0; t < n; ++t) goesBack[t] = GoesBack(t);
    for (;;) {
      // The seed's frames are laid in its order: a transfer that never goes
      // back on the tape first, so that one captured in sessions out of
      // order is lined up with it.
      std::size_t seed = n;
      auto rank = [&](std::size_t t) { return std::pair(-goesBack[t], transfers_[t].size()); };
      for (std::size_t t = 0; t < n; ++t) {
        if (!grouped[t] && !transfers_[t].empty() && (seed == n || rank(t) > rank(seed))) {
          seed = t;
        }
      }
      if (seed == n) break;
      grouped[seed] = true;
      merged_.clear();
      Align(static_cast<int>(seed), true, true);
      std::vector<std::size_t> members = {seed};
      std::size_t frames = transfers_[seed].size();
      for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t t = 0; t < n; ++t) {
          if (grouped[t] || transfers_[t].empty()) continue;
          if (Align(static_cast<int>(t), true) == Joined::Yes) {
            grouped[t] = joined = true;
            members.push_back(t);
            frames += transfers_[t].size();
          }
        }
      }
      if (members.size() > best.size() || (members.size() == best.size() && frames > bestFrames)) {
        best = std::move(members);
        bestFrames = frames;
        tape = std::move(merged_);
      }
    }
    merged_ = std::move(tape);
    for (const std::size_t t : best) plan.leftOut[t] = false;
    for (std::size_t t = 0; t < n; ++t) {
      if (plan.leftOut[t] && !transfers_[t].empty()) {
        plan.otherTape[t] = Align(static_cast<int>(t), false) == Joined::OtherTape;
      }
    }
    plan.frames = FoldRepeats(FoldSessions(std::move(merged_)));
    for (std::vector<FrameCopy>& copies : plan.frames) {
      std::sort(copies.begin(), copies.end(), [](const FrameCopy& a, const FrameCopy& b) {
        return a.transfer != b.transfer ? a.transfer < b.transfer : a.frame < b.frame;
      });
    }
    return plan;
  }

 private:
  static constexpr std::int64_t Reach = 128;
  static constexpr std::int64_t PairReach = 16;

  // A timecode as a count of frames at the tape's rate.
  std::int64_t FrameCount(const Timecode& t) const {
    return ((std::int64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * rate_ + t.frames;
  }

  // How often transfer t says a timecode before the one its frame before
  // said: sessions out of order, a deck that rewound, or the timecode
  // starting again in the next recording.
  std::int64_t GoesBack(std::size_t t) const {
    const std::vector<TransferFrame>& frames = transfers_[t];
    std::int64_t back = 0;
    const TransferFrame* last = nullptr;
    for (const TransferFrame& f : frames) {
      if (!Told(f)) continue;
      back += last != nullptr && Before(f, *last);
      last = &f;
    }
    return back;
  }

  bool Untrusted(const TransferFrame& frame) const {
    if (untrusted_.empty()) return false;
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      const std::vector<TransferFrame>& frames = transfers_[t];
      if (!frames.empty() && &frame >= frames.data() && &frame < frames.data() + frames.size()) {
        return untrusted_.contains(t << 40 | static_cast<std::size_t>(&frame - frames.data()));
      }
    }
    return false;
  }

  // Whether a frame says a timecode that was not misread.
  bool Told(const TransferFrame& frame) const { return frame.info.timecode && !Untrusted(frame); }

  // Whether what two frames say lets them be one tape frame: a timecode
  // that was misread does not count.
  bool MaySay(const TransferFrame& a, const TransferFrame& b) const {
    if (ContradictBesidesTimecode(a, b)) return false;
    return !a.info.timecode || !b.info.timecode || *a.info.timecode == *b.info.timecode ||
           Untrusted(a) || Untrusted(b);
  }

  // One tape frame by content, where nothing they say disagrees. Frames of
  // a still picture look alike and are each their own.
  bool SameByContent(const TransferFrame& a, const TransferFrame& b) const {
    return MaySay(a, b) && ContentLikeness(a, b) == Likeness::Same;
  }

  // Two frames that may be one tape frame, for placing by neighbours:
  // nothing they say disagrees and their content is not another picture's
  // (unmarked errors in a few blocks are damage to outvote).
  bool MayBeOne(const TransferFrame& a, const TransferFrame& b) const {
    return MaySay(a, b) && !WhollyDifferent(a, b);
  }

  const TransferFrame& Frame(const FrameCopy& c) const {
    return transfers_[static_cast<std::size_t>(c.transfer)][static_cast<std::size_t>(c.frame)];
  }

  // The copy a merged frame is compared by: the first that tells its
  // timecode, else its first.
  const TransferFrame& Face(const std::vector<FrameCopy>& copies) const {
    for (const FrameCopy& c : copies) {
      if (Frame(c).info.timecode) return Frame(c);
    }
    return Frame(copies.front());
  }

  // A frame that the merged frames so far lack: a copy of the last one when
  // it repeats it, else a frame of its own.
  void Place(int transfer, std::int64_t frame, std::vector<std::vector<FrameCopy>>& into) const {
    const FrameCopy copy{transfer, frame};
    // A 720p timecode holds two pictures: the second is a picture of its
    // own even where it shows the first again, and only a third repeats.
    const std::vector<TransferFrame>& own = transfers_[static_cast<std::size_t>(transfer)];
    const TransferFrame& it = own[static_cast<std::size_t>(frame)];
    bool third = false;
    if (it.info.kind == FrameKind::DvcproHd720 && it.info.timecode) {
      third = frame >= 2 &&
              own[static_cast<std::size_t>(frame - 1)].info.timecode == it.info.timecode &&
              own[static_cast<std::size_t>(frame - 2)].info.timecode == it.info.timecode;
      if (!third) {
        into.push_back({copy});
        return;
      }
    }
    // The transfer's own frame before it, a few merged frames back at the
    // most: a frame that says its timecode again is a repeat, and so is one
    // the same as it where that frame was matched in other transfers,
    // whatever their packs say.
    for (std::size_t back = 0; back < std::min<std::size_t>(into.size(), 8); ++back) {
      std::vector<FrameCopy>& before = into[into.size() - 1 - back];
      if (before.back().transfer != transfer) continue;
      const TransferFrame& last = Frame(before.back());
      if ((third && SameTapeFrame(last, it)) || Stutter(last, it) ||
          (before.size() > 1 && SameTapeFrame(last, it))) {
        before.push_back(copy);
        return;
      }
      break;
    }
    into.push_back({copy});
  }

  enum class Joined { No, Yes, OtherTape };

  // Lines transfer t up with the merged frames, in one pass over both. A
  // frame the same as the next merged one joins it. Else the nearer of two:
  // that frame further on among the merged ones (the transfer dropped those
  // in between, or started late), or the next merged frame further on in the
  // transfer (the frames before it are new, or that frame said again). Else
  // the nearest pair further on that are one frame, with what lies between
  // placed by content, timecode and neighbours (Gap). Else, when their
  // content says so, the frame is the next merged one with a misread
  // timecode; else it is found far ahead by its timecode, or takes its place
  // among the merged frames by its timecode. The merged frames change only
  // when commit is set and the transfer joins: not when it shares no frame,
  // nor when its frames show other pictures at the tape's timecodes (a tape
  // that shares only a leader or a few frames of black with this one).
  // A transfer that goes back on the tape (captured in sessions out of
  // order, or from a deck that rewound a little) is lined up with the frames
  // laid so far from the frame it goes back to. The seed lays the first
  // group's frames.
  Joined Align(int t, bool commit, bool seed = false) {
    const std::vector<TransferFrame>& frames = transfers_[static_cast<std::size_t>(t)];
    std::unordered_multimap<std::uint64_t, std::size_t> byKey;
    auto index = [&] {
      byKey.clear();
      for (std::size_t i = 0; i < merged_.size(); ++i) {
        if (const std::uint64_t key = KeyOf(Face(merged_[i]).info)) byKey.emplace(key, i);
      }
    };
    index();
    extra_.clear();
    std::optional<std::vector<std::vector<FrameCopy>>> before;  // merged_ as it was
    Laid laid;
    std::vector<std::vector<FrameCopy>> out;
    out.reserve(merged_.size() + frames.size());
    std::size_t i = 0;
    std::int64_t j = 0, matched = 0;
    const std::int64_t n = static_cast<std::int64_t>(frames.size());
    auto same = [&](std::size_t m, std::int64_t f) {
      return SameTapeFrame(Face(merged_[m]), frames[static_cast<std::size_t>(f)]);
    };
    auto join = [&] {
      out.push_back(Take(i++));
      out.back().push_back({t, j++});
      ++matched;
    };
    while (j < n) {
      if (const std::optional<std::size_t> back = WentBack(laid, out, i, t, j)) {
        std::vector<std::vector<FrameCopy>> all = std::move(out);
        while (i < merged_.size()) all.push_back(Take(i++));
        if (!before) before = std::move(merged_);
        merged_ = std::move(all);
        extra_.clear();
        index();
        out.assign(merged_.begin(), merged_.begin() + static_cast<std::ptrdiff_t>(*back));
        laid = {};
        i = *back;
        continue;
      }
      if (i == merged_.size()) {
        Place(t, j++, out);
        continue;
      }
      if (same(i, j)) {
        join();
        continue;
      }
      std::size_t ahead = 0;
      for (std::size_t p = i + 1; p < std::min(merged_.size(), i + Reach); ++p) {
        if (same(p, j)) {
          ahead = p;
          break;
        }
      }
      std::int64_t later = 0;
      for (std::int64_t q = j + 1; q < std::min(n, j + Reach); ++q) {
        if (same(i, q)) {
          later = q;
          break;
        }
      }
      if (ahead != 0 && (later == 0 || static_cast<std::int64_t>(ahead - i) <= later - j)) {
        while (i < ahead) out.push_back(Take(i++));
      } else if (later != 0) {
        // A frame before it that has its content, and says nothing else, is
        // that frame said again.
        for (; j < later; ++j) {
          if (SameByContent(Face(merged_[i]), frames[static_cast<std::size_t>(j)])) {
            extra_[i].push_back({t, j});
          } else {
            Place(t, j, out);
          }
        }
      } else if (const auto [p, q] = NextPair(i, j, t); q != 0) {
        // Between two frames that both hold, as many frames on either side
        // are the same tape frames when nothing tells otherwise: a dropout,
        // packs lost.
        const bool anchored = j > 0 && !out.empty() && out.back().size() > 1 &&
                              std::find(out.back().begin(), out.back().end(),
                                        FrameCopy{t, j - 1}) != out.back().end();
        matched += Gap(i, p, j, q, t, anchored, out);
        i = p;
        j = q;
      } else if (SameByContent(Face(merged_[i]), frames[static_cast<std::size_t>(j)]) ||
                 StandTogether(i, t, j)) {
        join();
      } else if (const std::size_t far = FarAhead(byKey, i + Reach, j, frames); far != 0) {
        while (i < far) out.push_back(Take(i++));
      } else if (MergedFirst(i, t, j)) {
        // A frame that none of the merged ones near is: it takes its place
        // by its timecode.
        out.push_back(Take(i++));
      } else {
        Place(t, j++, out);
      }
    }
    while (i < merged_.size()) out.push_back(Take(i++));
    Joined joined = Joined::Yes;
    if (seed) {
      assert(commit);
    } else if (matched == 0) {
      joined = Joined::No;
    } else if (OtherPictures(byKey, frames) * 8 > matched) {
      joined = Joined::OtherTape;
    }
    if (commit && joined == Joined::Yes) {
      merged_ = std::move(out);
    } else if (before) {
      merged_ = std::move(*before);
    }
    return joined;
  }

  // The frames laid so far in a pass of Align, by what they say, indexed
  // as far as needed.
  struct Laid {
    std::unordered_multimap<std::uint64_t, std::size_t> byKey;
    std::size_t indexed = 0;
  };

  // Where frame j of transfer t says a timecode before its frame before
  // and is one of the frames laid out before merged frame i, as the frames
  // after it are the ones after that: its place among them. Nothing when it
  // goes on, or goes back to a frame nothing holds (a timecode that starts
  // again in the next recording on the tape).
  std::optional<std::size_t> WentBack(Laid& laid, const std::vector<std::vector<FrameCopy>>& out,
                                      std::size_t i, int t, std::int64_t j) const {
    const std::vector<TransferFrame>& frames = transfers_[static_cast<std::size_t>(t)];
    const TransferFrame& frame = frames[static_cast<std::size_t>(j)];
    if (!Told(frame) || out.empty()) return std::nullopt;
    std::int64_t told = j - 1;
    while (told >= 0 && j - told < Reach && !Told(frames[static_cast<std::size_t>(told)])) --told;
    if (told < 0 || j - told == Reach || !Before(frame, frames[static_cast<std::size_t>(told)])) {
      return std::nullopt;
    }
    for (; laid.indexed < out.size(); ++laid.indexed) {
      if (const std::uint64_t key = KeyOf(Face(out[laid.indexed]).info)) {
        laid.byKey.emplace(key, laid.indexed);
      }
    }
    // The frame at place p of the frames laid and those still to come.
    auto at = [&](std::size_t p) -> const TransferFrame* {
      if (p < out.size()) return &Face(out[p]);
      p = i + (p - out.size());
      return p < merged_.size() ? &Face(merged_[p]) : nullptr;
    };
    auto own = [&](std::size_t d) -> const TransferFrame* {
      const std::size_t f = static_cast<std::size_t>(j) + d;
      return f < frames.size() ? &frames[f] : nullptr;
    };
    std::optional<std::size_t> back;
    const auto [begin, end] = laid.byKey.equal_range(KeyOf(frame.info));
    for (auto it = begin; it != end; ++it) {
      if (back && it->second < *back) continue;
      if (PartCleanly([&](std::size_t d) { return at(it->second + d); }, own) > 0) {
        back = it->second;
      }
    }
    return back;
  }

  // How many frames two stretches hold that are the same tape frames, one
  // by one, when they part cleanly: where either ends, or where the two
  // say other places on the tape. 0 when they part at one timecode on
  // other pictures: two recordings whose timecodes started alike on a like
  // picture (black). Each stretch gives its frame d, null past its end.
  template <class First, class Second>
  static std::size_t PartCleanly(const First& first, const Second& second) {
    std::size_t d = 0;
    for (;; ++d) {
      const TransferFrame* a = first(d);
      const TransferFrame* b = second(d);
      if (a == nullptr || b == nullptr) return d;
      if (!SameTapeFrame(*a, *b)) {
        const bool oneTimecode = a->info.timecode && a->info.timecode == b->info.timecode &&
                                 !ContradictBesidesTimecode(*a, *b);
        return oneTimecode ? 0 : d;
      }
    }
  }

  // Where frame j of transfer t stands, as a count of frames: its timecode,
  // or as far on from the last frame before it that says one as it lies
  // (packs lost, a dropout). False when none near says one.
  bool CountOf(int t, std::int64_t j, std::int64_t& count) const {
    const std::vector<TransferFrame>& frames = transfers_[static_cast<std::size_t>(t)];
    for (std::int64_t k = j; k >= 0 && k > j - Reach; --k) {
      const TransferFrame& f = frames[static_cast<std::size_t>(k)];
      if (f.info.timecode && !Untrusted(f)) {
        count = FrameCount(*f.info.timecode) + (j - k);
        return true;
      }
    }
    return false;
  }

  // The same for merged frame i.
  bool CountOf(std::size_t i, std::int64_t& count) const {
    for (std::size_t k = i + 1; k-- > 0 && k + Reach > i;) {
      const TransferFrame& f = Face(merged_[k]);
      if (f.info.timecode && !Untrusted(f)) {
        count = FrameCount(*f.info.timecode) + static_cast<std::int64_t>(i - k);
        return true;
      }
    }
    return false;
  }

  // Whether merged frame i and frame j of transfer t, one of which at least
  // says no timecode or a misread one, stand at one place on the tape: with nothing further
  // on to place them by (a dropout at the end of what the others hold), each
  // side is taken to run straight on from its last timecode.
  bool StandTogether(std::size_t i, int t, std::int64_t j) const {
    const TransferFrame& x = transfers_[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
    const TransferFrame& y = Face(merged_[i]);
    std::int64_t here = 0, there = 0;
    return (!Told(x) || !Told(y)) && CountOf(t, j, here) && CountOf(i, there) && here == there &&
           MayBeOne(y, x);
  }

  // Whether merged frame i comes before frame j of transfer t on the tape:
  // by what they say, or where either says nothing or a misread timecode,
  // by where each stands.
  bool MergedFirst(std::size_t i, int t, std::int64_t j) const {
    const TransferFrame& x = transfers_[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
    const TransferFrame& y = Face(merged_[i]);
    std::int64_t here = 0, there = 0;
    if ((!Told(x) || !Told(y)) && CountOf(t, j, here) && CountOf(i, there)) return there < here;
    return Before(y, x);
  }

  // Merged frame i with the copies found for it as frames said again.
  std::vector<FrameCopy> Take(std::size_t i) const {
    std::vector<FrameCopy> copies = merged_[i];
    if (const auto it = extra_.find(i); it != extra_.end()) {
      copies.insert(copies.end(), it->second.begin(), it->second.end());
    }
    return copies;
  }

  // How many frames of a transfer show wholly other pictures than the
  // merged frames that say the same timecode and date, where none of those
  // is the same frame. A timecode out of line, misread, does not count, and
  // one or two are taken for misreadings all the same.
  std::int64_t OtherPictures(const std::unordered_multimap<std::uint64_t, std::size_t>& byKey,
                             const std::vector<TransferFrame>& frames) const {
    std::int64_t other = 0;
    for (const TransferFrame& frame : frames) {
      const std::uint64_t key = KeyOf(frame.info);
      if (key == 0 || Untrusted(frame)) continue;
      bool differs = false, one = false;
      const auto [begin, end] = byKey.equal_range(key);
      for (auto it = begin; it != end && !one; ++it) {
        const TransferFrame& face = Face(merged_[it->second]);
        one = SameTapeFrame(face, frame);
        differs = differs || (!Contradict(face, frame) && WhollyDifferent(face, frame));
      }
      other += differs && !one;
    }
    return other > 2 ? other : 0;
  }

  // The nearest merged frame p and frame q of transfer t further on, both
  // past i and j, that are one tape frame; q is 0 when none is near.
  std::pair<std::size_t, std::int64_t> NextPair(std::size_t i, std::int64_t j, int t) const {
    const std::vector<TransferFrame>& frames = transfers_[static_cast<std::size_t>(t)];
    for (std::int64_t d = 2; d <= 2 * PairReach; ++d) {
      for (std::int64_t a = 1; a < d; ++a) {
        const std::size_t p = i + static_cast<std::size_t>(a);
        const std::int64_t q = j + d - a;
        if (p < merged_.size() && q < static_cast<std::int64_t>(frames.size()) &&
            SameTapeFrame(Face(merged_[p]), frames[static_cast<std::size_t>(q)])) {
          return {p, q};
        }
      }
    }
    return {0, 0};
  }

  // The merged frames [i, p) and the frames [j, q) of transfer t lie
  // between two that are one tape frame: those whose content says they are
  // one are joined in order (a misread timecode, lost packs); between two
  // frames that both hold (anchored: the frames before i and j were one), as
  // many frames on either side that nothing sets apart are joined in order
  // (a dropout, lost packs on a still picture); the others follow each
  // other by timecode, the merged ones first where that does not tell.
  // Returns how many were joined.
  std::int64_t Gap(std::size_t i, std::size_t p, std::int64_t j, std::int64_t q, int t,
                   bool anchored, std::vector<std::vector<FrameCopy>>& out) const {
    const std::vector<TransferFrame>& frames = transfers_[static_cast<std::size_t>(t)];
    // First the pairs that content joins, in order on both sides; then what
    // lies between them.
    std::vector<std::pair<std::size_t, std::int64_t>> pairs;
    std::size_t from = i;
    for (std::int64_t b = j; b < q; ++b) {
      for (std::size_t a = from; a < p; ++a) {
        if (SameByContent(Face(merged_[a]), frames[static_cast<std::size_t>(b)])) {
          pairs.emplace_back(a, b);
          from = a + 1;
          break;
        }
      }
    }
    pairs.emplace_back(p, q);
    std::int64_t joined = 0;
    for (const auto& [a, b] : pairs) {
      bool alike = anchored && static_cast<std::int64_t>(a - i) == b - j;
      for (std::size_t k = 0; alike && i + k < a; ++k) {
        const std::int64_t b2 = j + static_cast<std::int64_t>(k);
        std::int64_t here = 0, there = 0;
        alike = MayBeOne(Face(merged_[i + k]), frames[static_cast<std::size_t>(b2)]) &&
                (!CountOf(t, b2, here) || !CountOf(i + k, there) || here == there);
      }
      while (alike && i < a) {
        out.push_back(Take(i++));
        out.back().push_back({t, j++});
        ++joined;
      }
      while (i < a || j < b) {
        std::int64_t here = 0, there = 0;
        if (i < a && j < b &&
            (!Told(frames[static_cast<std::size_t>(j)]) || !Told(Face(merged_[i]))) &&
            CountOf(t, j, here) && CountOf(i, there)) {
          // A frame that says no timecode, or a misread one, stands as far
          // on from the last frame before it on its side that says one.
          if (here == there && MayBeOne(Face(merged_[i]), frames[static_cast<std::size_t>(j)])) {
            out.push_back(Take(i++));
            out.back().push_back({t, j++});
            ++joined;
          } else if (here < there) {
            Place(t, j++, out);
          } else {
            out.push_back(Take(i++));
          }
          continue;
        }
        if (j < b && (i == a || Before(frames[static_cast<std::size_t>(j)], Face(merged_[i])))) {
          Place(t, j++, out);
        } else {
          out.push_back(Take(i++));
        }
      }
      if (a == p) break;
      out.push_back(Take(i++));
      out.back().push_back({t, j++});
      ++joined;
      anchored = true;
    }
    return joined;
  }

  // The first merged frame from `from` on that frame j of the transfer is,
  // found by its timecode; 0 when there is none.
  std::size_t FarAhead(const std::unordered_multimap<std::uint64_t, std::size_t>& byKey,
                       std::size_t from, std::int64_t j,
                       const std::vector<TransferFrame>& frames) const {
    const TransferFrame& frame = frames[static_cast<std::size_t>(j)];
    const std::uint64_t key = KeyOf(frame.info);
    if (key == 0) return 0;
    std::size_t best = 0;
    const auto [begin, end] = byKey.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      if (it->second >= from && (best == 0 || it->second < best) &&
          SameTapeFrame(Face(merged_[it->second]), frame)) {
        best = it->second;
      }
    }
    return best;
  }

  // Frames laid twice, as every transfer that holds them went back on the
  // tape (captured in sessions out of order): a stretch of merged frames
  // that are the frames of an earlier stretch, one by one, up to the end, up
  // to that stretch, or up to a frame that says another place on the tape,
  // joins that stretch. A stretch that ends in a frame of the same timecode
  // with another picture is the next recording, whose timecode started
  // again on a picture like the last one's (black).
  std::vector<std::vector<FrameCopy>> FoldSessions(
      std::vector<std::vector<FrameCopy>> merged) const {
    std::unordered_multimap<std::uint64_t, std::size_t> earlier;
    std::vector<bool> folded(merged.size(), false);
    for (std::size_t l = 0; l < merged.size(); ++l) {
      const TransferFrame& frame = Face(merged[l]);
      // A 720p timecode holds two pictures, alike when the picture is still.
      const std::uint64_t key =
          Told(frame) && frame.info.kind != FrameKind::DvcproHd720 ? KeyOf(frame.info) : 0;
      if (key == 0) continue;
      std::size_t run = 0, into = 0;
      const auto [begin, end] = earlier.equal_range(key);
      for (auto it = begin; it != end && run == 0; ++it) {
        const std::size_t e = it->second;
        if (e + 1 == l) continue;  // said again: a repeat, not a session
        auto at = [&](std::size_t from, std::size_t until) {
          return [&, from, until](std::size_t d) -> const TransferFrame* {
            return from + d < until && !folded[from + d] ? &Face(merged[from + d]) : nullptr;
          };
        };
        run = PartCleanly(at(e, l), at(l, merged.size()));
        into = e;
      }
      if (run == 0) {
        earlier.emplace(key, l);
        continue;
      }
      for (std::size_t d = 0; d < run; ++d) {
        merged[into + d].insert(merged[into + d].end(), merged[l + d].begin(), merged[l + d].end());
        merged[l + d].clear();
        folded[l + d] = true;
      }
      l += run - 1;
    }
    std::erase_if(merged, [](const std::vector<FrameCopy>& copies) { return copies.empty(); });
    return merged;
  }

  // A frame of one transfer that shows its frame before again, says
  // nothing else, and stands where another transfer that holds that frame
  // goes straight on past it, is the deck repeating a frame whose packs
  // cannot tell (lost, or a 720p timecode, which holds two pictures): a copy
  // of that frame, not a tape frame of its own.
  std::vector<std::vector<FrameCopy>> FoldRepeats(
      std::vector<std::vector<FrameCopy>> merged) const {
    std::vector<std::vector<std::size_t>> at(transfers_.size());
    for (std::size_t t = 0; t < transfers_.size(); ++t) at[t].assign(transfers_[t].size(), 0);
    for (std::size_t k = 0; k < merged.size(); ++k) {
      for (const FrameCopy& c : merged[k]) {
        at[static_cast<std::size_t>(c.transfer)][static_cast<std::size_t>(c.frame)] = k;
      }
    }
    std::vector<std::vector<FrameCopy>> out;
    std::vector<std::size_t> into(merged.size(), 0);  // where each merged frame went
    for (std::size_t k = 0; k < merged.size(); ++k) {
      bool repeat = !out.empty();
      for (const FrameCopy& c : merged[k]) {
        if (!repeat) break;
        const auto& own = at[static_cast<std::size_t>(c.transfer)];
        repeat = c.frame > 0 &&
                 into[own[static_cast<std::size_t>(c.frame - 1)]] == out.size() - 1 &&
                 own[static_cast<std::size_t>(c.frame - 1)] < k &&
                 SameByContent(Frame({c.transfer, c.frame - 1}), Frame(c));
      }
      bool passedBy = false;
      for (const FrameCopy& c : repeat ? out.back() : std::vector<FrameCopy>{}) {
        const auto& own = at[static_cast<std::size_t>(c.transfer)];
        const bool holds = std::any_of(merged[k].begin(), merged[k].end(), [&](const FrameCopy& m) {
          return m.transfer == c.transfer;
        });
        passedBy = passedBy || (!holds && static_cast<std::size_t>(c.frame + 1) < own.size() &&
                                own[static_cast<std::size_t>(c.frame + 1)] > k);
      }
      if (repeat && passedBy) {
        out.back().insert(out.back().end(), merged[k].begin(), merged[k].end());
      } else {
        out.push_back(std::move(merged[k]));
      }
      into[k] = out.size() - 1;
    }
    return out;
  }

  const std::vector<std::vector<TransferFrame>>& transfers_;
  std::vector<std::vector<FrameCopy>> merged_;
  // Frames a second: 30 once any timecode counts past 24.
  std::int64_t rate_ = 25;
  // Frames whose timecode was misread, as transfer << 40 | frame.
  std::unordered_set<std::size_t> untrusted_;
  // Copies found in Align for merged frames as frames said again.
  std::unordered_map<std::size_t, std::vector<FrameCopy>> extra_;
};

bool AllErrorSamples(const std::uint8_t* block) {
  // 0x8000 in 16-bit samples, 0x800 in 12-bit ones: 80 00 80 00 ... or 80 08 00 ...
  bool sixteen = true, twelve = true;
  for (int i = 8; i < DifBlockSize; ++i) {
    const int at = i - 8;
    sixteen &= block[i] == (at % 2 == 0 ? 0x80 : 0x00);
    twelve &= block[i] == (at % 3 == 2 ? 0x00 : 0x80);
    if (!sixteen && !twelve) return false;
  }
  return sixteen || twelve;
}

// A subcode or VAUX block whose every pack slot is empty (FF), or an audio
// block without its pack: a deck that lost the packs writes that.
bool EmptyPacks(const std::uint8_t* block, std::uint8_t sct) {
  if (sct == Subcode) {
    for (int n = 0; n < 6; ++n) {
      if (block[6 + 8 * n] != 0xFF) return false;
    }
    return true;
  }
  if (sct == Vaux) {
    for (int n = 0; n < 15; ++n) {
      if (block[3 + 5 * n] != 0xFF) return false;
    }
    return true;
  }
  return sct == Audio && block[3] == 0xFF;
}

// The packs of a block: their first bytes, as offsets in it.
template <typename Each>
void PacksOf(std::uint8_t sct, Each each) {
  if (sct == Subcode) {
    for (int n = 0; n < 6; ++n) each(6 + 8 * n);
  } else if (sct == Vaux) {
    for (int n = 0; n < 15; ++n) each(3 + 5 * n);
  } else if (sct == Audio) {
    each(3);
  }
}

std::uint64_t PackValue(const std::uint8_t* pack) {
  std::uint32_t data;
  std::memcpy(&data, pack + 1, sizeof data);
  return std::uint64_t{pack[0]} << 32 | data;
}

// Where a pack stands as far as what it may say: a pack type in one half of
// a channel's sequences (the two halves carry the two audio channels, whose
// packs differ) of one DIF channel.
std::size_t PlaceOf(std::uint8_t type, std::int64_t block, int blocksPerChannel) {
  const std::int64_t channel = block / blocksPerChannel;
  const bool secondHalf = block % blocksPerChannel >= blocksPerChannel / 2;
  return static_cast<std::size_t>(channel * 2 + (secondHalf ? 1 : 0)) * 256 + type;
}

// A timecode pack's value one frame on, its flags kept: what the frame
// after it says.
std::uint64_t NextTimecode(std::uint64_t value, DvSystem system) {
  std::array<std::uint8_t, 5> pack{static_cast<std::uint8_t>(value >> 32)};
  const auto data = static_cast<std::uint32_t>(value);
  std::memcpy(pack.data() + 1, &data, sizeof data);
  auto get = [&](int i, int tens) { return (pack[i] & 0x0F) + 10 * ((pack[i] & tens) >> 4); };
  auto put = [&](int i, int tens, int n) {
    pack[i] =
        static_cast<std::uint8_t>((pack[i] & ~(0x0F | tens)) | n % 10 | ((n / 10) << 4 & tens));
  };
  const bool dropFrame = system == DvSystem::Dv525_60 && (pack[1] & 0x40) != 0;
  int frames = get(1, 0x30) + 1, seconds = get(2, 0x70), minutes = get(3, 0x70),
      hours = get(4, 0x30);
  if (frames >= (system == DvSystem::Dv625_50 ? 25 : 30)) {
    frames = 0;
    if (++seconds == 60) {
      seconds = 0;
      if (++minutes == 60) {
        minutes = 0;
        hours = (hours + 1) % 24;
      }
      if (dropFrame && minutes % 10 != 0) frames = 2;
    }
  }
  put(1, 0x30, frames);
  put(2, 0x70, seconds);
  put(3, 0x70, minutes);
  put(4, 0x30, hours);
  return PackValue(pack.data());
}

// What most packs of each type say over every copy of a merged frame: the
// frame's majority reading, which a block's packs must agree with. Where
// two values tie, the one that continues the frame before wins (the next
// timecode, the same date), then the one the earlier copy gives: never
// merely the lower, which would let each copy's misreadings through.
class Reading {
 public:
  // Whether block j of copy c was read whole and is of its slot.
  using Witness = std::function<bool(std::size_t, std::int64_t)>;

  Reading(std::span<const std::uint8_t* const> copies, std::int64_t blocks, int blocksPerChannel,
          const Witness& witness, const std::uint8_t* previous, DvSystem system) {
    struct Count {
      int count = 0;
      std::size_t first = 0;  // the earliest copy that gives it
    };
    // Keyed by place and value.
    std::unordered_map<std::uint64_t, Count> tally;
    for (std::size_t c = 0; c < copies.size(); ++c) {
      for (std::int64_t j = 0; j < blocks; ++j) {
        const std::uint8_t* block = copies[c] + j * DifBlockSize;
        const std::size_t slot = static_cast<std::size_t>(j % blocksPerChannel);
        if (!witness(c, j)) continue;
        PacksOf(ExpectedBlock(static_cast<int>(slot % BlocksPerSequence)).sct, [&](int at) {
          if (block[at] == 0xFF) return;
          const std::uint64_t place = PlaceOf(block[at], j, blocksPerChannel);
          auto [it, added] = tally.try_emplace(place << 32 | (PackValue(block + at) & 0xFFFFFFFF));
          if (added) it->second.first = c;
          ++it->second.count;
        });
      }
    }
    std::vector<Count> best(Places);
    std::vector<bool> tied(Places, false);
    for (const auto& [key, count] : tally) {
      const std::size_t place = static_cast<std::size_t>(key >> 32);
      const std::uint64_t value = (key & 0xFFFFFFFF) | std::uint64_t{place % 256} << 32;
      Count& b = best[place];
      if (b.count == 0 || count.count > b.count ||
          (count.count == b.count && count.first < b.first)) {
        tied[place] = b.count == count.count;
        b = count;
        said_[place] = value;
        known_[place] = true;
      } else if (count.count == b.count) {
        tied[place] = true;
      }
    }
    if (previous == nullptr) return;
    std::optional<Reading> before;
    for (const auto& [key, count] : tally) {
      const std::size_t place = static_cast<std::size_t>(key >> 32);
      if (!tied[place] || count.count != best[place].count) continue;
      if (!before) {
        const std::uint8_t* const one[] = {previous};
        before.emplace(one, blocks, blocksPerChannel, Unmarked(one, blocksPerChannel), nullptr,
                       system);
      }
      if (!before->known_[place]) continue;
      const std::uint64_t value = (key & 0xFFFFFFFF) | std::uint64_t{place % 256} << 32;
      const std::uint64_t next = place % 256 == TimecodePack
                                     ? NextTimecode(before->said_[place], system)
                                     : before->said_[place];
      if (value == next) {
        said_[place] = value;
        tied[place] = false;
      }
    }
  }

  // Every block that names its slot, for a frame read whole.
  static Witness Unmarked(std::span<const std::uint8_t* const> copies, int blocksPerChannel) {
    return [copies, blocksPerChannel](std::size_t c, std::int64_t j) {
      return BlockMatches(copies[c] + j * DifBlockSize,
                          static_cast<std::size_t>(j % blocksPerChannel));
    };
  }

  // Whether every pack of block j of a copy says what the frame says there.
  bool Agrees(const std::uint8_t* block, std::uint8_t sct, std::int64_t j,
              int blocksPerChannel) const {
    bool agrees = true;
    PacksOf(sct, [&](int at) {
      if (block[at] != 0xFF) {
        agrees &= PackValue(block + at) == said_[PlaceOf(block[at], j, blocksPerChannel)];
      }
    });
    return agrees;
  }

 private:
  static constexpr std::size_t Places = MaxChannels * 2 * 256;
  static constexpr std::uint8_t TimecodePack = 0x13;
  std::array<std::uint64_t, Places> said_{};
  std::array<bool, Places> known_{};
};

}  // namespace

void SampleContent(const std::uint8_t* frame, DvSystem system, TransferFrame& into) {
  const int sequences = SequencesPerFrameOf(system);
  const int channels = std::max<int>(1, into.info.channels);
  // The sampled blocks lie apart, mostly outside the cache: all of them
  // are asked for before the first is read, so that they come at once.
  std::array<const std::uint8_t*, TransferFrame::Samples> blocks;
  for (int i = 0; i < TransferFrame::Samples; ++i) {
    const int channel = i % channels;
    const int sequence = (i * 7 + i / channels) % sequences;
    const int video = (i * 37 + 11) % VideoBlocks;
    const std::uint8_t* block = frame + static_cast<std::int64_t>(channel) * FrameSizeOf(system) +
                                sequence * SequenceBytes + VideoBlockIndex(video) * DifBlockSize;
    blocks[static_cast<std::size_t>(i)] = block;
    __builtin_prefetch(block);
    __builtin_prefetch(block + DifBlockSize - 1);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    into.content[i] = StaOf(blocks[i]) == 0 ? Digest(blocks[i] + 4, 76) : 0;
  }
}

// The sampled blocks that both frames read unmarked, and how many of those
// differ.
struct SampledBlocks {
  int common = 0;
  int differ = 0;
};

SampledBlocks CompareSamples(const TransferFrame& a, const TransferFrame& b) {
  SampledBlocks blocks;
  for (int i = 0; i < TransferFrame::Samples; ++i) {
    const std::uint16_t x = a.content[static_cast<std::size_t>(i)];
    const std::uint16_t y = b.content[static_cast<std::size_t>(i)];
    if (x == 0 || y == 0) continue;
    ++blocks.common;
    blocks.differ += x != y;
  }
  return blocks;
}

bool WhollyDifferent(const TransferFrame& a, const TransferFrame& b) {
  const SampledBlocks blocks = CompareSamples(a, b);
  return blocks.common >= 4 && 2 * blocks.differ > blocks.common;
}

Likeness ContentLikeness(const TransferFrame& a, const TransferFrame& b) {
  const SampledBlocks blocks = CompareSamples(a, b);
  if (blocks.common < 4) return Likeness::Unknown;
  return blocks.differ <= std::max(1, blocks.common / 16) ? Likeness::Same : Likeness::Different;
}

bool SameTapeFrame(const TransferFrame& a, const TransferFrame& b) {
  if (Contradict(a, b)) return false;
  if (!a.info.timecode || !b.info.timecode) return ContentLikeness(a, b) == Likeness::Same;
  // The same timecode: unmarked errors in a few blocks are damage to
  // outvote; only another picture altogether is another frame.
  return !WhollyDifferent(a, b);
}

MergePlan PlanMerge(const std::vector<std::vector<TransferFrame>>& transfers) {
  return Planner(transfers).Plan();
}

BlockChoice ChooseBlocks(std::span<const std::uint8_t* const> copies, std::int64_t size,
                         DvSystem system, std::uint8_t* out, const ChoiceContext& context) {
  BlockChoice choice;
  choice.used.assign(copies.size(), 0);
  const int blocksPerChannel = BlocksPerSequence * SequencesPerFrameOf(system);
  const std::int64_t blocks = size / DifBlockSize;
  // The blocks of each copy that lost bytes; none of a copy read whole.
  std::vector<std::vector<bool>> lost(copies.size());
  std::vector<bool> anyLost(static_cast<std::size_t>(blocks), false);
  for (std::size_t c = 0; c < context.unread.size() && c < copies.size(); ++c) {
    for (const ByteStretch& s : context.unread[c]) {
      const std::int64_t first = std::max<std::int64_t>(0, s.offset / DifBlockSize);
      const std::int64_t last =
          std::min(blocks, (s.offset + s.length + DifBlockSize - 1) / DifBlockSize);
      if (first >= last) continue;
      lost[c].resize(static_cast<std::size_t>(blocks), false);
      for (std::int64_t j = first; j < last; ++j) {
        lost[c][static_cast<std::size_t>(j)] = true;
        anyLost[static_cast<std::size_t>(j)] = true;
      }
    }
  }
  const Reading::Witness witness = [&](std::size_t c, std::int64_t j) {
    return (lost[c].empty() || !lost[c][static_cast<std::size_t>(j)]) &&
           BlockMatches(copies[c] + j * DifBlockSize,
                        static_cast<std::size_t>(j % blocksPerChannel));
  };
  // Nearly every frame reads alike in every copy, and one comparison of the
  // whole copies costs far less than one of each slot.
  bool whole = std::find(anyLost.begin(), anyLost.end(), true) == anyLost.end();
  for (std::size_t c = 1; whole && c < copies.size(); ++c) {
    whole = std::memcmp(copies[0], copies[c], static_cast<std::size_t>(size)) == 0;
  }
  if (whole) std::memcpy(out, copies[0], static_cast<std::size_t>(size));
  // Per channel, the slots no copy holds.
  std::vector<BlockSet> unheld(static_cast<std::size_t>(blocks / blocksPerChannel));
  std::vector<int> rank(copies.size());
  std::optional<Reading> reading;
  for (std::int64_t j = 0; j < blocks; ++j) {
    const std::size_t slot = static_cast<std::size_t>(j % blocksPerChannel);
    const std::uint8_t sct = ExpectedBlock(static_cast<int>(slot % BlocksPerSequence)).sct;
    // Nearly every slot reads alike in every copy: the first is as good as
    // any, and only its damage is to be told.
    std::size_t alike = whole ? copies.size() : 1;
    while (alike < copies.size() &&
           std::memcmp(copies[0] + j * DifBlockSize, copies[alike] + j * DifBlockSize,
                       DifBlockSize) == 0) {
      ++alike;
    }
    if (alike == copies.size() && !anyLost[static_cast<std::size_t>(j)] &&
        BlockMatches(copies[0] + j * DifBlockSize, slot)) {
      const std::uint8_t* block = copies[0] + j * DifBlockSize;
      if (!whole) std::memcpy(out + j * DifBlockSize, block, DifBlockSize);
      ++choice.used[0];
      const bool damaged =
          (sct == Video && StaOf(block) != 0) || (sct == Audio && AllErrorSamples(block));
      if (damaged) ++choice.damaged;
      continue;
    }
    if (!reading && sct != Video) {
      reading.emplace(copies, blocks, blocksPerChannel, witness, context.previous, system);
    }
    // How good each copy of the slot is: a block that names another slot
    // or lost bytes is worst, then one marked damaged (an audio block of the
    // error code, a block without packs), then one whose packs disagree
    // with what the frame says, then a sound one.
    for (std::size_t c = 0; c < copies.size(); ++c) {
      const std::uint8_t* block = copies[c] + j * DifBlockSize;
      int r = 3;
      if (!witness(c, j)) {
        r = 0;
      } else if (sct == Video) {
        r = StaOf(block) == 0 ? 3 : 1;
      } else if ((sct == Audio && AllErrorSamples(block)) ||
                 (sct != Audio && EmptyPacks(block, sct))) {
        r = 1;
      } else if (EmptyPacks(block, sct) || !reading->Agrees(block, sct, j, blocksPerChannel)) {
        r = 2;
      }
      rank[c] = r;
    }
    const int best = *std::max_element(rank.begin(), rank.end());
    // Among the best, the bytes most of them agree on; the earlier on a tie.
    std::size_t chosen = 0;
    int chosenVotes = -1;
    for (std::size_t c = 0; c < copies.size(); ++c) {
      if (rank[c] != best) continue;
      int votes = 0;
      for (std::size_t d = 0; d < copies.size(); ++d) {
        votes += rank[d] == best && std::memcmp(copies[c] + j * DifBlockSize,
                                                copies[d] + j * DifBlockSize, DifBlockSize) == 0;
      }
      if (votes > chosenVotes) {
        chosen = c;
        chosenVotes = votes;
      }
    }
    std::memcpy(out + j * DifBlockSize, copies[chosen] + j * DifBlockSize, DifBlockSize);
    ++choice.used[chosen];
    if (best == 0) unheld[static_cast<std::size_t>(j / blocksPerChannel)].set(slot);
    if (best < 2 && (sct == Video || sct == Audio)) ++choice.damaged;
  }
  for (std::size_t channel = 0; channel < unheld.size(); ++channel) {
    if (unheld[channel].none()) continue;
    RebuildFrame(out + static_cast<std::int64_t>(channel) * FrameSizeOf(system), system,
                 unheld[channel], nullptr, nullptr);
  }
  return choice;
}

}  // namespace kelmarin
