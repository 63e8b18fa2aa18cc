#include "cli/recordings.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "cli/naming.h"

namespace kelmarin::cli {

void FrameLog::Attach(ScanOptions& options) {
  options.frameInfo = [this](const std::uint8_t* frame, const FrameInfo& info) {
    read_ = frame;
    info_ = info;
  };
}

std::int64_t FrameLog::Append(const std::uint8_t* from, std::int64_t count) {
  const std::int64_t written = output_.Append(from, count);
  if (written == count) {
    frames_.push_back({from == read_ ? info_ : ReadFrameInfo(from, system_), 0});
    assert(count == FrameBytes(frames_.back().info, system_));
    if (merging_) {
      transfer_.push_back({});
      transfer_.back().info = frames_.back().info;
      SampleContent(from, system_, transfer_.back());
    }
  }
  read_ = nullptr;
  return written;
}

std::int64_t FrameLog::LastSize() const {
  assert(!frames_.empty());
  return FrameBytes(frames_.back().info, system_);
}

void FrameLog::Placed(std::int64_t sourceOffset) {
  const std::int64_t frameSize = LastSize();
  if (merging_) transfer_.back().sourceOffset = sourceOffset;
  if (nextOffset_ >= 0 && sourceOffset > nextOffset_) {
    // Whole frames the gap could have held, to the nearest: a container
    // adds a few bytes around each frame.
    frames_.back().lostBefore = (sourceOffset - nextOffset_ + frameSize / 2) / frameSize;
  }
  nextOffset_ = sourceOffset + frameSize;
}

std::vector<RecordingReport> Recordings(const std::vector<FrameMarks>& frames, DvSystem system) {
  const std::vector<std::size_t> starts = RecordingStarts(frames, system);
  std::vector<RecordingReport> recordings;
  std::int64_t written = 0;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : frames.size();
    RecordingReport recording;
    recording.firstFrame = static_cast<std::int64_t>(starts[r]);
    recording.outputOffset = written;
    recording.frames = static_cast<std::int64_t>(end - starts[r]);
    recording.first = frames[starts[r]].info;
    recording.last = frames[end - 1].info;
    for (std::size_t i = starts[r]; i < end; ++i) {
      const FrameInfo& frame = frames[i].info;
      recording.damagedFrames += frame.Damaged();
      recording.bytes += FrameBytes(frame, system);
      if (recording.kind == FrameKind::Unknown) recording.kind = frame.kind;
    }
    recording.pieces.push_back({recording.outputOffset, recording.bytes});
    written += recording.bytes;
    recordings.push_back(recording);
  }
  return recordings;
}

std::vector<DamageReport> Damage(const std::vector<FrameMarks>& frames) {
  std::vector<DamageReport> damage;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameInfo& f = frames[i].info;
    if (f.Damaged()) {
      damage.push_back(
          {static_cast<std::int64_t>(i), f.videoConcealed, f.videoErrors, f.audioErrors});
    }
  }
  return damage;
}

namespace {

std::string Stem(std::string_view outputName) {
  assert(outputName.size() >= 3 && outputName.substr(outputName.size() - 3) == ".dv");
  return std::string(outputName.substr(0, outputName.size() - 3));
}

}  // namespace

std::string RecordingName(std::string_view outputName, const std::optional<RecordedAt>& start,
                          std::int64_t ordinal) {
  char middle[40];
  if (start) {
    std::snprintf(middle, sizeof middle, "%04d-%02d-%02d_%02d-%02d-%02d", start->year, start->month,
                  start->day, start->hour, start->minute, start->second);
  } else {
    std::snprintf(middle, sizeof middle, "%03lld", static_cast<long long>(ordinal));
  }
  return Stem(outputName) + "." + middle + ".dv";
}

std::string LongestRecordingName(std::string_view outputName, std::int64_t mostRecordings) {
  const std::string dated = RecordingName(outputName, RecordedAt{2000, 1, 1, 0, 0, 0}, 0);
  const std::string numbered = RecordingName(outputName, std::nullopt, mostRecordings);
  std::string longest = dated.size() >= numbered.size() ? dated : numbered;
  if (mostRecordings < 2) return longest;
  return Stem(longest) + "-" + std::to_string(mostRecordings) + ".dv";
}

std::string UntakenName(const std::string& name, const std::vector<std::string>& taken) {
  auto isTaken = [&](const std::string& candidate) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& t) { return SameOutputName(t, candidate); });
  };
  std::string candidate = name;
  for (int n = 2; isTaken(candidate); ++n) candidate = Stem(name) + "-" + std::to_string(n) + ".dv";
  return candidate;
}

std::int64_t FrameBytes(const FrameInfo& frame, DvSystem system) {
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

std::string OrDash(std::string text) { return text.empty() ? "-" : text; }

}  // namespace

std::string ListLine(std::int64_t ordinal, const RecordingReport& r, DvSystem system,
                     std::string_view output) {
  std::string start = "-";
  if (r.first.recorded) {
    start = IsoDateTime(*r.first.recorded);
    start[10] = ' ';
  }
  const std::string firstCode = r.first.timecode ? TimecodeText(*r.first.timecode) : "-";
  const std::string lastCode = r.last.timecode ? TimecodeText(*r.last.timecode) : "-";
  // Hundredths of a second: 4 a frame in 625/50, 1001/300 in 525/60; a
  // 720p picture half that.
  const std::int64_t pictures = PicturesPerFrameTime(r.kind);
  const std::int64_t hundredths = system == DvSystem::Dv525_60
                                      ? (r.frames * 1001 + 150 * pictures) / (300 * pictures)
                                      : (r.frames * 4 + pictures / 2) / pictures;
  char duration[32];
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
