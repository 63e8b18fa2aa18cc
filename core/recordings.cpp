#include <algorithm>
#include <cassert>
#include <limits>
#include <list>

#include "core/recordings.h"
#include "core/scan_internal.h"

namespace kelmarin {

namespace {

// Durations are counted in units of 1/perSecond s: a frame lasts perFrame
// of them (1/25 s, or 1001/30000 s in 525/60), a 720p picture half that.
struct Clock {
  std::int64_t perSecond;
  std::int64_t perFrame;
  Clock(DvSystem system, FrameKind kind)
      : perSecond((system == DvSystem::Dv525_60 ? 30000 : 25) * PicturesPerFrameTime(kind)),
        perFrame(system == DvSystem::Dv525_60 ? 1001 : 1) {}
};

// The recording time of b, steps frames after a: it must not go back, nor
// ahead by more than a second beyond the steps' duration, since the clock
// counts whole seconds.
bool TimeGoesOn(std::int64_t seconds, std::int64_t steps, const Clock& clock) {
  return seconds >= 0 && seconds * clock.perSecond <= steps * clock.perFrame + clock.perSecond;
}

// The timecode must advance by at least one frame and by no more than the
// steps, or than the recording time allows where both frames have one that
// goes on:
// frames cut out of a recording leave the timecode jumping where the clock
// runs on. 720p pictures share a timecode two by two.
bool TimecodeGoesOn(const Timecode& a, const Timecode& b, std::int64_t steps,
                    std::optional<std::int64_t> seconds, DvSystem system, FrameKind kind) {
  const std::int64_t advance = FramesAfter(a, b, system);
  const std::int64_t pictures = PicturesPerFrameTime(kind);
  if (pictures == 1 && advance < 1) return false;
  if (advance * pictures <= steps + pictures - 1) return true;
  const Clock clock(system, kind);
  return seconds && TimeGoesOn(*seconds, steps, clock) &&
         advance * pictures * clock.perFrame <= (*seconds + 1) * clock.perSecond;
}

// What a frame says against the frames of a recording it is held against.
struct Agreement {
  bool continues = false;  // some value both carry goes on
  bool breaks = false;     // some value both carry does not
  bool apart = false;      // REC START, or another kind
  bool Joins() const { return !apart && !breaks; }
  // One value going on while another does not: damage, or a pause.
  bool Partly() const { return !apart && breaks && continues; }
};

// The frames that a frame is held against: the last one whose recording
// time is known, the last one whose timecode is, and how many frames
// before it each lies.
struct Against {
  const FrameInfo* timed = nullptr;
  std::int64_t timedSteps = 0;
  const FrameInfo* coded = nullptr;
  std::int64_t codedSteps = 0;
  FrameKind kind = FrameKind::Unknown;
};

Agreement Compare(const Against& refs, const FrameInfo& b, DvSystem system) {
  Agreement a;
  a.apart = b.recStart || (b.kind != FrameKind::Unknown && refs.kind != FrameKind::Unknown &&
                           b.kind != refs.kind);
  const FrameKind kind = b.kind != FrameKind::Unknown ? b.kind : refs.kind;
  auto note = [&a](bool goesOn) { (goesOn ? a.continues : a.breaks) = true; };
  if (b.recorded && refs.timed) {
    note(TimeGoesOn(SecondsSinceEpoch(*b.recorded) - SecondsSinceEpoch(*refs.timed->recorded),
                    refs.timedSteps, Clock(system, kind)));
  }
  if (b.timecode && refs.coded) {
    std::optional<std::int64_t> seconds;
    if (b.recorded && refs.coded->recorded) {
      seconds = SecondsSinceEpoch(*b.recorded) - SecondsSinceEpoch(*refs.coded->recorded);
    }
    note(
        TimecodeGoesOn(*refs.coded->timecode, *b.timecode, refs.codedSteps, seconds, system, kind));
  }
  return a;
}

Against OneFrame(const FrameInfo& a, std::int64_t steps) {
  return {a.recorded ? &a : nullptr, steps, a.timecode ? &a : nullptr, steps, a.kind};
}

constexpr std::uint32_t NoChain = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t SinglesHeld = 256;
constexpr std::size_t MultisHeld = 1024;

// The frames of a recording that later frames are held against. A lone
// frame becomes none of them.
struct References {
  std::optional<std::size_t> timed;
  std::optional<std::size_t> coded;
  // Where each stands among the recording's frames.
  std::size_t timedAt = 0;
  std::size_t codedAt = 0;
  FrameKind kind = FrameKind::Unknown;  // the last one told
  bool Any() const { return timed || coded; }
};

// A recording as the frames come: frames that continue each other.
struct Chain {
  References refs;
  // The references before its last frame came, while no frame has gone on
  // from that one: a frame after it may show it to be lone.
  References before;
  bool lastUnconfirmed = false;
  // The frame taken for lone when the last one came, as before shows it.
  std::optional<std::size_t> revive;
  std::size_t first = 0;
  std::size_t count = 0;
  // The chain that its first frame partly continued: a single frame that
  // nothing goes on from is a lone frame of that one.
  std::uint32_t partOf = NoChain;
  bool live = true;
};

class Grouping {
 public:
  Grouping(const std::vector<FrameMarks>& frames, DvSystem system)
      : frames_(frames),
        system_(system),
        lost_(frames.size() + 1, 0),
        chainOf_(frames.size(), NoChain),
        lone_(frames.size(), false) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      lost_[i + 1] = lost_[i] + (i > 0 ? frames[i].lostBefore : 0);
    }
  }

  RecordingsOfFrames Run() {
    for (std::size_t i = 0; i < frames_.size(); ++i) Place(i);
    SettleSingles();
    RecordingsOfFrames result;
    std::vector<std::uint32_t> number(chains_.size(), NoChain);
    result.recording.reserve(frames_.size());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      std::uint32_t& n = number[chainOf_[i]];
      if (n == NoChain) n = static_cast<std::uint32_t>(result.count++);
      result.recording.push_back(n);
    }
    result.lone = std::move(lone_);
    return result;
  }

 private:
  // Frames from a, the at-th of a recording's frames, to i, which would be
  // the count-th: the recording's own, those lost between them and, where
  // frames of other recordings lie between, one more, which may be a lone
  // frame of this one. Other recordings' frames count no further: a
  // recording that resumes after others goes on from where it was.
  std::int64_t Steps(std::size_t a, std::size_t at, std::size_t i, std::size_t count) const {
    assert(a < i && at < count);
    const std::size_t own = count - at;
    return static_cast<std::int64_t>(own) + lost_[i + 1] - lost_[a + 1] + (i - a > own ? 1 : 0);
  }

  Agreement Held(const References& refs, std::size_t i, std::size_t count) const {
    Against against;
    if (refs.timed) {
      against.timed = &frames_[*refs.timed].info;
      against.timedSteps = Steps(*refs.timed, refs.timedAt, i, count);
    }
    if (refs.coded) {
      against.coded = &frames_[*refs.coded].info;
      against.codedSteps = Steps(*refs.coded, refs.codedAt, i, count);
    }
    against.kind = refs.kind;
    return Compare(against, frames_[i].info, system_);
  }

  Agreement Held(std::uint32_t id, std::size_t i) const {
    return Held(chains_[id].refs, i, chains_[id].count);
  }

  // The first live chain, the one that went on last first, for which take
  // holds; NoChain when none does. Only the latest SinglesHeld chains of a
  // single frame that nothing went on from, and the latest MultisHeld of
  // more, are held against: that keeps the work of a source whose every
  // frame begins a recording, or of a disk full of short clips, in
  // proportion to its frames.
  template <typename Take>
  std::uint32_t Recent(Take take) const {
    auto m = multis_.rbegin();
    auto s = singles_.rbegin();
    for (std::size_t singles = 0, multis = 0;;) {
      const bool single = s != singles_.rend() && singles < SinglesHeld;
      const bool multi = m != multis_.rend() && multis < MultisHeld;
      if (!multi && !single) return NoChain;
      const bool takeSingle = single && (!multi || stamp_[*s] > stamp_[*m]);
      const std::uint32_t id = takeSingle ? *s++ : *m++;
      singles += takeSingle;
      multis += !takeSingle;
      if (take(id)) return id;
    }
  }

  // Frame i joins the recording it continues, the one that went on last
  // first; else, where it continues the frame before the last one of a
  // recording, that one too with the last one lone; else it begins one.
  void Place(std::size_t i) {
    if (frames_[i].info.recStart) {
      Begin(i, NoChain);
      return;
    }
    if (const std::uint32_t id = Recent([&](std::uint32_t c) { return Held(c, i).Joins(); });
        id != NoChain) {
      // A single frame that partly continued a recording, and the frame
      // after it that continues both: the single frame was wrong.
      const std::uint32_t parent = chains_[id].partOf;
      if (chains_[id].count == 1 && parent != NoChain && chains_[parent].live &&
          Held(parent, i).Joins()) {
        Fold(id, parent);
        Extend(parent, i);
      } else {
        Extend(id, i);
      }
      return;
    }
    if (const std::uint32_t id = Recent([&](std::uint32_t c) {
          const Chain& chain = chains_[c];
          return chain.lastUnconfirmed && chain.before.Any() &&
                 Held(chain.before, i, chain.count).Joins();
        });
        id != NoChain) {
      // Which of the two was wrong, the next frame may still tell: the one
      // taken for lone here comes back if that one goes on from it.
      Chain& chain = chains_[id];
      const std::size_t last = last_[id];
      const References kept = chain.refs;
      lone_[last] = true;
      if (chain.revive) lone_[*chain.revive] = false;
      chain.refs = chain.before;
      Extend(id, i);
      chain.before = kept;
      chain.revive = last;
      return;
    }
    Begin(i, Recent([&](std::uint32_t c) { return Held(c, i).Partly(); }));
  }

  void Begin(std::size_t i, std::uint32_t partOf) {
    const auto id = static_cast<std::uint32_t>(chains_.size());
    chains_.push_back({});
    chains_.back().first = i;
    chains_.back().partOf = partOf;
    last_.push_back(i);
    stamp_.push_back(0);
    multi_.push_back(false);
    where_.push_back(singles_.insert(singles_.end(), id));
    Extend(id, i);
  }

  void Extend(std::uint32_t id, std::size_t i) {
    Chain& chain = chains_[id];
    const FrameInfo& info = frames_[i].info;
    chain.before = chain.refs;
    chain.lastUnconfirmed = true;
    chain.revive.reset();
    if (info.recorded) {
      chain.refs.timed = i;
      chain.refs.timedAt = chain.count;
    }
    if (info.timecode) {
      chain.refs.coded = i;
      chain.refs.codedAt = chain.count;
    }
    if (info.kind != FrameKind::Unknown) chain.refs.kind = info.kind;
    ++chain.count;
    chainOf_[i] = id;
    last_[id] = i;
    Touch(id);
  }

  // The chain went on last: it is held against first.
  void Touch(std::uint32_t id) {
    stamp_[id] = ++clock_;
    std::list<std::uint32_t>& from = multi_[id] ? multis_ : singles_;
    multi_[id] = chains_[id].count > 1;
    std::list<std::uint32_t>& to = multi_[id] ? multis_ : singles_;
    to.splice(to.end(), from, where_[id]);
  }

  // The single frame of chain from becomes a lone frame of chain into.
  void Fold(std::uint32_t from, std::uint32_t into) {
    const std::size_t frame = chains_[from].first;
    chainOf_[frame] = into;
    lone_[frame] = true;
    ++chains_[into].count;
    chains_[into].first = std::min(chains_[into].first, frame);
    chains_[from].live = false;
    singles_.erase(where_[from]);
  }

  // A single frame that nothing went on from, without REC START, is a lone
  // frame of the recording it partly continued or of the one whose first
  // frame partly continued it, where both could take it of the one it shares
  // more of its recording time with; else of the one whose frames lie on
  // both sides of it.
  void SettleSingles() {
    std::vector<std::uint32_t> child(chains_.size(), NoChain);
    for (std::uint32_t id = 0; id < chains_.size(); ++id) {
      const std::uint32_t parent = chains_[id].partOf;
      if (parent != NoChain && chains_[id].count > 1 && child[parent] == NoChain) {
        child[parent] = id;
      }
    }
    for (std::uint32_t id = 0; id < chains_.size(); ++id) {
      const Chain& chain = chains_[id];
      const std::size_t i = chain.first;
      if (!chain.live || chain.count != 1 || frames_[i].info.recStart) continue;
      const std::uint32_t parent =
          chain.partOf != NoChain && chains_[chain.partOf].live ? chain.partOf : NoChain;
      const std::uint32_t later =
          child[id] != NoChain && chains_[child[id]].live ? child[id] : NoChain;
      std::uint32_t into = parent != NoChain ? parent : later;
      if (parent != NoChain && later != NoChain &&
          FieldsApart(i, TimedNear(later, i, +1)) < FieldsApart(i, TimedNear(parent, i, -1))) {
        into = later;
      }
      // A frame that says another kind stays apart, whatever lies around it:
      // filed into the recording, it would misalign the recording's file.
      if (into == NoChain && i > 0 && i + 1 < frames_.size() &&
          chainOf_[i - 1] == chainOf_[i + 1] && KindFits(i, chains_[chainOf_[i - 1]].refs.kind)) {
        into = chainOf_[i - 1];
      }
      if (into != NoChain) Fold(id, into);
    }
  }

  bool KindFits(std::size_t i, FrameKind kind) const {
    const FrameKind own = frames_[i].info.kind;
    return own == FrameKind::Unknown || kind == FrameKind::Unknown || own == kind;
  }

  // The frame of chain id nearest to frame i on the side step goes (+1
  // after, -1 before) that has a recording time, looking no further than
  // the frames of a few recordings taking turns; or none.
  std::optional<std::size_t> TimedNear(std::uint32_t id, std::size_t i, int step) const {
    constexpr std::size_t Reach = 64;
    for (std::size_t n = 1; n <= Reach; ++n) {
      if (step < 0 ? n > i : i + n >= frames_.size()) break;
      const std::size_t j = step < 0 ? i - n : i + n;
      if (chainOf_[j] == id && frames_[j].info.recorded) return j;
    }
    return std::nullopt;
  }

  // The fields of the recording time (year to second) in which frame i and
  // frame j differ; none where either lacks one.
  int FieldsApart(std::size_t i, std::optional<std::size_t> j) const {
    const std::optional<RecordedAt>& a = frames_[i].info.recorded;
    if (!a || !j || !frames_[*j].info.recorded) return 0;
    const RecordedAt& b = *frames_[*j].info.recorded;
    return (a->year != b.year) + (a->month != b.month) + (a->day != b.day) + (a->hour != b.hour) +
           (a->minute != b.minute) + (a->second != b.second);
  }

  const std::vector<FrameMarks>& frames_;
  DvSystem system_;
  // lost_[i + 1]: frames lost before frame i, from the first frame on.
  std::vector<std::int64_t> lost_;
  std::vector<Chain> chains_;
  std::vector<std::size_t> last_;  // each chain's last frame
  // The live chains of more than one frame and those of one, each list in
  // the order they last went on; where each chain stands in its list, and
  // when it last went on.
  std::list<std::uint32_t> multis_, singles_;
  std::vector<std::list<std::uint32_t>::iterator> where_;
  std::vector<std::uint64_t> stamp_;
  std::vector<bool> multi_;
  std::uint64_t clock_ = 0;
  std::vector<std::uint32_t> chainOf_;  // per frame
  std::vector<bool> lone_;
};

}  // namespace

std::int64_t FramesAfter(const Timecode& a, const Timecode& b, DvSystem system) {
  // Drop-frame timecode skips numbers, so its day has fewer frames.
  const Timecode last{23, 59, 59, static_cast<std::uint8_t>(FramesPerSecondOf(system) - 1),
                      a.dropFrame};
  const std::int64_t day = FrameNumber(last, system) + 1;
  return ((FrameNumber(b, system) - FrameNumber(a, system)) % day + day) % day;
}

namespace detail {

bool MayShareRecording(const FrameInfo& a, const FrameInfo& b, std::int64_t steps,
                       DvSystem system) {
  const Agreement agreement = Compare(OneFrame(a, steps), b, system);
  return agreement.Joins() || agreement.Partly();
}

}  // namespace detail

RecordingsOfFrames GroupRecordings(const std::vector<FrameMarks>& frames, DvSystem system) {
  return Grouping(frames, system).Run();
}

std::vector<std::size_t> RecordingStarts(const std::vector<FrameMarks>& frames, DvSystem system) {
  const RecordingsOfFrames grouped = GroupRecordings(frames, system);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (grouped.recording[i] == starts.size()) starts.push_back(i);
  }
  return starts;
}

}  // namespace kelmarin
