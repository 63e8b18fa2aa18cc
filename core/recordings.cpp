#include <cassert>

#include "core/recordings.h"

namespace kelmarin {

namespace {

enum class Verdict { Unknown, Continues, Breaks };

// Frames of a day, for timecode that runs past midnight.
std::int64_t FramesPerDay(DvSystem system) {
  Timecode last{23, 59, 59, static_cast<std::uint8_t>(system == DvSystem::Dv525_60 ? 29 : 24),
                true};
  return FrameNumber(last, system) + 1;
}

// Whether the recording time of b continues that of a, steps frames later
// (those found in between and those lost): it must not go back, nor ahead by
// more than a second beyond the steps' duration, since the clock counts whole
// seconds.
Verdict CompareTime(const RecordedAt& a, const RecordedAt& b, std::int64_t steps, DvSystem system,
                    FrameKind kind) {
  const std::int64_t seconds = SecondsSinceEpoch(b) - SecondsSinceEpoch(a);
  if (seconds < 0) return Verdict::Breaks;
  // A frame lasts 1/25 s, or 1001/30000 s in 525/60; a 720p picture half that.
  const bool is525 = system == DvSystem::Dv525_60;
  const std::int64_t perSecond = (is525 ? 30000 : 25) * PicturesPerFrameTime(kind);
  const std::int64_t perFrame = is525 ? 1001 : 1;
  return seconds * perSecond > steps * perFrame + perSecond ? Verdict::Breaks : Verdict::Continues;
}

// Timecode must advance by at least one frame and by no more than the steps;
// 720p pictures share a timecode two by two.
Verdict CompareTimecode(const Timecode& a, const Timecode& b, std::int64_t steps, DvSystem system,
                        FrameKind kind) {
  const std::int64_t day = FramesPerDay(system);
  const std::int64_t advance =
      ((FrameNumber(b, system) - FrameNumber(a, system)) % day + day) % day;
  if (PicturesPerFrameTime(kind) == 2) {
    return advance * 2 <= steps + 1 ? Verdict::Continues : Verdict::Breaks;
  }
  return advance >= 1 && advance <= steps ? Verdict::Continues : Verdict::Breaks;
}

// The frames of the current recording that later frames are held against:
// the last one whose recording time is known and the last one whose timecode
// is. A frame found to be a lone outlier becomes neither.
struct References {
  std::optional<std::size_t> timed;
  std::optional<std::size_t> coded;
  FrameKind kind = FrameKind::Unknown;  // the last one told
};

class Grouping {
 public:
  Grouping(const std::vector<FrameMarks>& frames, DvSystem system)
      : frames_(frames), system_(system), lost_(frames.size() + 1, 0) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      lost_[i + 1] = lost_[i] + (i > 0 ? frames[i].lostBefore : 0);
    }
  }

  std::vector<std::size_t> Starts() {
    std::vector<std::size_t> starts;
    References refs;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const FrameKind kind = frames_[i].info.kind;
      // Each recording holds one kind, so that a player can open its file.
      bool begins =
          i == 0 || frames_[i].info.recStart ||
          (kind != FrameKind::Unknown && refs.kind != FrameKind::Unknown && kind != refs.kind);
      if (!begins && Against(refs, i) == Verdict::Breaks) {
        // A lone frame off the mark, with the next one carrying on from
        // before it, is damage.
        const bool lone = i + 1 < frames_.size() && !frames_[i + 1].info.recStart &&
                          Against(refs, i + 1) == Verdict::Continues;
        if (lone) continue;
        begins = true;
      }
      if (begins) {
        starts.push_back(i);
        refs = {};
      }
      if (frames_[i].info.recorded) refs.timed = i;
      if (frames_[i].info.timecode) refs.coded = i;
      if (kind != FrameKind::Unknown) refs.kind = kind;
    }
    return starts;
  }

 private:
  // Frames from a to b, counting those lost between them.
  std::int64_t Steps(std::size_t a, std::size_t b) const {
    assert(a < b);
    return static_cast<std::int64_t>(b - a) + lost_[b + 1] - lost_[a + 1];
  }

  // Frame i held against the references: by recording time where both
  // sides have one, else by timecode.
  Verdict Against(const References& refs, std::size_t i) const {
    const FrameInfo& frame = frames_[i].info;
    if (frame.recorded && refs.timed) {
      return CompareTime(*frames_[*refs.timed].info.recorded, *frame.recorded,
                         Steps(*refs.timed, i), system_, frame.kind);
    }
    if (frame.timecode && refs.coded) {
      return CompareTimecode(*frames_[*refs.coded].info.timecode, *frame.timecode,
                             Steps(*refs.coded, i), system_, frame.kind);
    }
    return Verdict::Unknown;
  }

  const std::vector<FrameMarks>& frames_;
  DvSystem system_;
  // lost_[i + 1]: frames lost before frame i, from the first frame on.
  std::vector<std::int64_t> lost_;
};

}  // namespace

std::vector<std::size_t> RecordingStarts(const std::vector<FrameMarks>& frames, DvSystem system) {
  return Grouping(frames, system).Starts();
}

}  // namespace kelmarin
