/*
 * Gathers what each written frame says about itself and turns it into recordings, damage lists,
 * file names and text. FrameLog stands between the scan and its output and notes each frame that
 * the output took whole. Once the scan has ended, Recordings, WrittenIndex and Damage read those
 * notes together with the grouping. For split output they share RecordingOrder, so that offsets
 * and frame indices refer to the same order. The functions after them turn names, kinds, times and
 * recordings into text and keep no state.
 */
#include "cli/recordings.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "cli/naming.h"

namespace kelmarin::cli {

void FrameLog::Attach(ScanOptions& options) {
  // The callback keeps this log's address, so the log must stay alive and in place for as long as
  // the scan may call it.
  options.frameInfo = [this](const std::uint8_t* frame, const FrameInfo& info) {
    read_ = frame;
    info_ = info;
  };
}

// Passes the bytes on first and notes the frame only if the output took all of them, so frames_
// holds no frame that was cut short. The caller learns of a short write from the count returned.
std::int64_t FrameLog::Append(const std::uint8_t* from, std::int64_t count) {
  const std::int64_t written = output_.Append(from, count);
  if (written == count) {
    // What the scan told is used only if it was about the frame at this very address; for any
    // other frame the values are read from the bytes themselves.
    frames_.push_back({from == read_ ? info_ : ReadFrameInfo(from, system_), 0});
    assert(count == FrameBytes(frames_.back().info, system_));
    if (merging_) {
      transfer_.push_back({});
      transfer_.back().info = frames_.back().info;
      SampleContent(from, system_, transfer_.back());
    }
  }
  // Forgotten after each append, since a buffer may be filled anew: a later frame at the same
  // address would otherwise get this one's values.
  read_ = nullptr;
  return written;
}

std::int64_t FrameLog::LastSize() const {
  assert(!frames_.empty());
  return FrameBytes(frames_.back().info, system_);
}

void FrameLog::Placed(std::int64_t sourceOffset) {
  // Goes to the entry that the last Append made, so when merging, a whole frame must have been
  // appended before. KeepForMerge has to come before the first frame if transfer_ is to match
  // frames_ one to one.
  if (merging_) transfer_.back().sourceOffset = sourceOffset;
}

namespace {

// What an entry of Recordings says of the frames it holds, in the order
// they are written.
class RecordingEntry {
 public:
  RecordingEntry(std::int64_t firstFrame, std::int64_t outputOffset) {
    report_.firstFrame = firstFrame;
    report_.outputOffset = outputOffset;
  }

  // Takes the frames in the order they are written. The first frame fills first and last even when
  // it is lone, so that a recording of lone frames still says something; the first frame that is
  // not lone then replaces both.
  void Add(const FrameMarks& frame, bool lone, std::int64_t at, DvSystem system) {
    const FrameInfo& info = frame.info;
    const std::int64_t bytes = FrameBytes(info, system);
    if (report_.frames == 0) opening_ = info.timecode;
    if (report_.frames == 0 || (!lone && !told_)) {
      report_.first = info;
      // The recording starts at its first frame's own timecode where only
      // another of that frame's values was wrong: its timecode runs on to
      // the first frame that is not lone.
      if (opening_ && info.timecode && PicturesPerFrameTime(info.kind) == 1 &&
          FrameNumber(*info.timecode, system) - FrameNumber(*opening_, system) == report_.frames) {
        // With an opening timecode of 10:00:00:00, a lone second frame and 10:00:00:02 on the
        // third, the difference of 2 equals the 2 frames counted so far, so the recording still
        // starts at 10:00:00:00. 720p is left out because two pictures share a timecode there.
        report_.first.timecode = opening_;
      }
    }
    if (report_.frames == 0 || !lone) report_.last = info;
    // Set only after the test above, which needs to know whether an earlier frame was not lone.
    told_ = told_ || !lone;
    ++report_.frames;
    report_.bytes += bytes;
    report_.damagedFrames += info.Damaged();
    report_.rejoinedFrames += frame.rejoined;
    if (report_.kind == FrameKind::Unknown) report_.kind = info.kind;
    AppendJoined(report_.pieces, {at, bytes});
  }

  // Once every frame was added.
  const RecordingReport& Done(DvSystem system) {
    const std::optional<Timecode>& from = report_.first.timecode;
    const std::optional<Timecode>& to = report_.last.timecode;
    if (from && to) {
      // One is added because both the first and the last timecode count as held.
      const std::int64_t span = FramesAfter(*from, *to, system) + 1;
      // A 720p recording may hold one picture of its first timecode only.
      const int pictures = PicturesPerFrameTime(report_.kind);
      // A 720p span of 10 timecodes needs only 19 pictures, so 19 or 20 frames both give 0
      // missing; the maximum below absorbs the -1. With one picture per frame time this is the
      // span itself.
      const std::int64_t spanned = pictures * span - (pictures - 1);
      report_.missingFrames = std::max<std::int64_t>(0, spanned - report_.frames);
    }
    return report_;
  }
  const RecordingReport& report() const { return report_; }

 private:
  RecordingReport report_;
  bool told_ = false;  // a frame that is not lone came
  std::optional<Timecode> opening_;  // the first frame's
};

// The frames of each recording in output order, the recordings one after
// another in the order of their first frames.
std::vector<std::size_t> RecordingOrder(const RecordingsOfFrames& grouped,
                                        std::vector<std::size_t>& begins) {
  // A counting sort that keeps frames of one recording in their source order. For recordings {0,
  // 1, 0} begins becomes {0, 2, 3} and the order {0, 2, 1}; recording r takes the places from
  // begins[r] up to begins[r + 1].
  begins.assign(grouped.count + 1, 0);
  for (const std::uint32_t r : grouped.recording) ++begins[r + 1];
  for (std::size_t r = 0; r < grouped.count; ++r) begins[r + 1] += begins[r];
  // A copy moves forward as places are filled, since the caller still needs begins as it is.
  std::vector<std::size_t> next(begins.begin(), begins.end() - 1);
  std::vector<std::size_t> order(grouped.recording.size());
  for (std::size_t i = 0; i < grouped.recording.size(); ++i)
    order[next[grouped.recording[i]]++] = i;
  return order;
}

}  // namespace

std::vector<RecordingReport> Recordings(const std::vector<FrameMarks>& frames,
                                        const RecordingsOfFrames& grouped, DvSystem system,
                                        bool split, std::span<const std::int64_t> stored) {
  assert(stored.empty() || stored.size() == frames.size());
  // Where each frame lies in the output written, and in the scan's.
  std::vector<std::int64_t> at(frames.size() + 1, 0);
  for (std::size_t i = 0; i < frames.size(); ++i)
    at[i + 1] = at[i] + FrameBytes(frames[i].info, system);
  // Used for pieces only: they point into the scan's output, while an entry's own offset counts
  // the bytes as they are finally written.
  auto from = [&](std::size_t i) { return stored.empty() ? at[i] : stored[i]; };
  std::vector<RecordingReport> recordings;
  if (split) {
    std::vector<std::size_t> begins;
    const std::vector<std::size_t> order = RecordingOrder(grouped, begins);
    std::int64_t written = 0;
    for (std::size_t r = 0; r < grouped.count; ++r) {
      // begins[r] is also the number of frames written before this recording, hence its first
      // frame's index.
      RecordingEntry entry(static_cast<std::int64_t>(begins[r]), written);
      for (std::size_t k = begins[r]; k < begins[r + 1]; ++k) {
        const std::size_t i = order[k];
        entry.Add(frames[i], grouped.lone[i], from(i), system);
      }
      written += entry.report().bytes;
      recordings.push_back(entry.Done(system));
    }
    return recordings;
  }
  // The inner loop moves i on, by at least one frame because r is taken from frame i. Recordings
  // {0, 0, 1, 0} give three entries, starting at frames 0, 2 and 3, where split output gives two.
  for (std::size_t i = 0; i < frames.size();) {
    RecordingEntry entry(static_cast<std::int64_t>(i), at[i]);
    const std::uint32_t r = grouped.recording[i];
    for (; i < frames.size() && grouped.recording[i] == r; ++i) {
      entry.Add(frames[i], grouped.lone[i], from(i), system);
    }
    recordings.push_back(entry.Done(system));
  }
  return recordings;
}

std::vector<std::int64_t> WrittenIndex(const RecordingsOfFrames& grouped, bool split) {
  std::vector<std::int64_t> index(grouped.recording.size());
  if (!split) {
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int64_t>(i);
    return index;
  }
  std::vector<std::size_t> begins;
  const std::vector<std::size_t> order = RecordingOrder(grouped, begins);
  // Inverts the order: {0, 2, 1} says that source frame 2 is written second, so index[2] is 1.
  for (std::size_t k = 0; k < order.size(); ++k) index[order[k]] = static_cast<std::int64_t>(k);
  return index;
}

std::vector<DamageReport> Damage(const std::vector<FrameMarks>& frames,
                                 const RecordingsOfFrames& grouped, bool split) {
  const std::vector<std::int64_t> index = WrittenIndex(grouped, split);
  std::vector<DamageReport> damage;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameInfo& f = frames[i].info;
    if (f.Damaged()) damage.push_back({index[i], f.videoConcealed, f.videoErrors, f.audioErrors});
  }
  // Split output can write a later source frame earlier, so the list has to be put in order of the
  // written index.
  std::sort(damage.begin(), damage.end(),
            [](const DamageReport& a, const DamageReport& b) { return a.frame < b.frame; });
  return damage;
}

namespace {

// The name must end in ".dv"; only the assert checks this, and three characters are cut off
// whatever they are.
std::string Stem(std::string_view outputName) {
  assert(outputName.size() >= 3 && outputName.substr(outputName.size() - 3) == ".dv");
  return std::string(outputName.substr(0, outputName.size() - 3));
}

}  // namespace

std::string RecordingName(std::string_view outputName, const std::optional<RecordedAt>& start,
                          std::int64_t ordinal) {
  char middle[40];
  if (start) {
    // Hyphens stand between the time's parts because Windows allows no colon in a file name.
    std::snprintf(middle, sizeof middle, "%04d-%02d-%02d_%02d-%02d-%02d", start->year, start->month,
                  start->day, start->hour, start->minute, start->second);
  } else {
    // Three digits are the least, not the most: 7 gives 007, and 1000 stays 1000.
    std::snprintf(middle, sizeof middle, "%03lld", static_cast<long long>(ordinal));
  }
  return Stem(outputName) + "." + middle + ".dv";
}

std::string LongestRecordingName(std::string_view outputName, std::int64_t mostRecordings) {
  // Any date with a four-digit year does here, as all fields have a fixed width.
  const std::string dated = RecordingName(outputName, RecordedAt{2000, 1, 1, 0, 0, 0}, 0);
  const std::string numbered = RecordingName(outputName, std::nullopt, mostRecordings);
  std::string longest = dated.size() >= numbered.size() ? dated : numbered;
  if (mostRecordings < 2) return longest;
  // If n recordings share one start time, the first keeps the plain name and the last gets "-n",
  // which is the longest suffix. With fewer than two there is nothing to clash with.
  return Stem(longest) + "-" + std::to_string(mostRecordings) + ".dv";
}

std::string UntakenName(const std::string& name, const std::vector<std::string>& taken) {
  auto isTaken = [&](const std::string& candidate) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& t) { return SameOutputName(t, candidate); });
  };
  std::string candidate = name;
  // The number always goes on the original stem, so the third of three equal names ends in "-3"
  // and not "-2-3". The loop ends because taken is finite and each pass tries a new name.
  for (int n = 2; isTaken(candidate); ++n) candidate = Stem(name) + "-" + std::to_string(n) + ".dv";
  return candidate;
}

std::int64_t FrameBytes(const FrameInfo& frame, DvSystem system) {
  // Append asserts that this equals the count written; the offsets in Recordings are sums of it,
  // so the two must keep agreeing.
  return std::int64_t{frame.channels} * FrameSizeOf(system);
}

std::string FormatName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Dv:
      return "DV";
    case FrameKind::Dvcpro:
      return "DVCPRO";
    case FrameKind::Dvcpro50:
      return "DVCPRO50";
    case FrameKind::DvcproHd1080:
    // Both HD kinds share one name; PictureSize tells them apart.
    case FrameKind::DvcproHd720:
      return "DVCPRO HD";
    case FrameKind::Unknown:
      break;
  }
  return {};
}

std::string PictureSize(FrameKind kind, DvSystem system) {
  const bool is525 = system == DvSystem::Dv525_60;
  switch (kind) {
    case FrameKind::Dv:
    case FrameKind::Dvcpro:
    case FrameKind::Dvcpro50:
      return is525 ? "720x480" : "720x576";
    case FrameKind::DvcproHd1080:
      return is525 ? "1280x1080" : "1440x1080";
    case FrameKind::DvcproHd720:
      return "960x720";
    case FrameKind::Unknown:
      break;
  }
  return {};
}

std::string IsoDateTime(const RecordedAt& at) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", at.year, at.month, at.day,
                at.hour, at.minute, at.second);
  return text;
}

std::string TimecodeText(const Timecode& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", t.hours, t.minutes, t.seconds, t.frames);
  return text;
}

namespace {

// Keeps a column filled when its value is unknown, so that the tabs still line up with the fields.
std::string OrDash(std::string text) { return text.empty() ? "-" : text; }

}  // namespace

std::string ListLine(std::int64_t ordinal, const RecordingReport& r, DvSystem system,
                     std::string_view output) {
  std::string start = "-";
  if (r.first.recorded) {
    start = IsoDateTime(*r.first.recorded);
    // Character 10 is the T that IsoDateTime puts after a ten-character date.
    start[10] = ' ';
  }
  const std::string firstCode = r.first.timecode ? TimecodeText(*r.first.timecode) : "-";
  const std::string lastCode = r.last.timecode ? TimecodeText(*r.last.timecode) : "-";
  // Hundredths of a second: 4 a frame in 625/50, 1001/300 in 525/60; a
  // 720p picture half that.
  const std::int64_t pictures = PicturesPerFrameTime(r.kind);
  // Adding half the divisor rounds to the nearest hundredth. In 525/60, 30 frames give (30030 +
  // 150) / 300 = 100, which is 1.00 s; 60 pictures of 720p give (60060 + 300) / 600, also 100.
  const std::int64_t hundredths = system == DvSystem::Dv525_60
                                      ? (r.frames * 1001 + 150 * pictures) / (300 * pictures)
                                      : (r.frames * 4 + pictures / 2) / pictures;
  char duration[32];
  // An hour has 360000 hundredths and a minute 6000, so 366101 prints as 01:01:01.01. The hours
  // are not wrapped at 24.
  std::snprintf(
      duration, sizeof duration, "%02lld:%02lld:%02lld.%02lld",
      static_cast<long long>(hundredths / 360000), static_cast<long long>(hundredths / 6000 % 60),
      static_cast<long long>(hundredths / 100 % 60), static_cast<long long>(hundredths % 100));
  return std::to_string(ordinal) + "\t" + start + "\t" + firstCode + "\t" + lastCode + "\t" +
         duration + "\t" + std::to_string(r.frames) + "\t" + std::to_string(r.damagedFrames) +
         "\t" + std::string(output.empty() ? "-" : output) + "\t" + OrDash(FormatName(r.kind)) +
         "\t" + OrDash(PictureSize(r.kind, system)) + "\n";
}

}  // namespace kelmarin::cli
