/*
 * Collects runs and stretches, turns finished reports into single lines of JSON and writes those
 * lines out. RunList and StretchList join neighbours as they are added, so their callers feed them
 * in order. Each ToJsonLine starts a string with an opening brace, appends field after field
 * through the small helpers and lets End close it. ReportWriter is used in the order Open,
 * WriteLine, then Close or Abandon; a regular file is written under a temporary name and gets its
 * own name only in Close.
 */
#include "cli/report.h"

#include <cerrno>
#include <cstdio>

#include "cli/json.h"
#include "cli/naming.h"
#include "cli/options.h"

namespace kelmarin::cli {

// A frame that begins where the last one ended in the source lengthens the run; any other starts a
// new one. Frames of 144000 bytes at 0, 144000 and 300000 give a run of 2 at output offset 0 and a
// run of 1 at output offset 288000.
void RunList::Add(std::int64_t sourceOffset, std::int64_t bytes) {
  if (!runs_.empty() && end_ == sourceOffset) {
    ++runs_.back().frames;
  } else {
    runs_.push_back({sourceOffset, written_, 1});
  }
  ++frames_;
  written_ += bytes;
  end_ = sourceOffset + bytes;
}

// Counts a frame that is in the output but belongs to no run, so that the output offsets of later
// runs stay right. The end of -1 equals no source offset, which makes the next Add start a new
// run.
void RunList::Skip(std::int64_t bytes) {
  ++frames_;
  written_ += bytes;
  end_ = -1;
}

// Looks at the last stretch only, so offsets must not decrease from call to call. After (0, 100),
// adding (50, 100) gives (0, 150), and (150, 10) touches that and gives (0, 160); a stretch that
// lies inside the last changes nothing.
void StretchList::Add(std::int64_t offset, std::int64_t length) {
  if (!stretches_.empty()) {
    Stretch& last = stretches_.back();
    if (offset <= last.offset + last.length) {
      last.length = std::max(last.length, offset + length - last.offset);
      return;
    }
  }
  stretches_.push_back({offset, length});
}

// Overlaps were joined in Add, so no byte counts twice as long as the stretches came in order.
std::int64_t StretchList::bytes() const {
  std::int64_t total = 0;
  for (const Stretch& s : stretches_) total += s.length;
  return total;
}

namespace {

void Key(std::string& out, const char* key) {
  // An object under construction begins as a lone brace, so a length of 1 means that no field came
  // yet and no comma is due. The key is not escaped and must need no escaping.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void Number(std::string& out, const char* key, std::int64_t value) {
  Key(out, key);
  out += std::to_string(value);
}

void OptionalNumber(std::string& out, const char* key, const std::optional<std::int64_t>& value) {
  Key(out, key);
  // The key is written even without a value, so readers find the field either way.
  out += value ? std::to_string(*value) : "null";
}

void Text(std::string& out, const char* key, std::string_view value) {
  Key(out, key);
  AppendJsonString(out, value);
}

// "key":[{...},...], each object's fields written by field.
template <typename T, typename Fields>
void Objects(std::string& out, const char* key, const std::vector<T>& items, Fields fields) {
  Key(out, key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each object is built in a string of its own, because Key decides on the comma by the
    // string's length; appended straight to out, its first field would get a comma after the
    // brace.
    std::string item = "{";
    fields(item, items[i]);
    out += (i > 0 ? "," : "") + item + "}";
  }
  out += ']';
}

void Stretches(std::string& out, const char* key, const std::vector<Stretch>& stretches) {
  Objects(out, key, stretches, [](std::string& item, const Stretch& s) {
    Number(item, "offset", s.offset);
    Number(item, "length", s.length);
  });
}

void OptionalText(std::string& out, const char* key, const std::optional<std::string>& value) {
  Key(out, key);
  // Only a missing value becomes null; an empty string is written as an empty JSON string.
  if (value) {
    AppendJsonString(out, *value);
  } else {
    out += "null";
  }
}

// Appends a value without a key, so the caller has to call Key first, as is done for start and
// end.
void Moment(std::string& out, const FrameInfo& frame) {
  std::string moment = "{";
  if (frame.recorded) {
    Text(moment, "recorded", IsoDateTime(*frame.recorded));
  } else {
    OptionalText(moment, "recorded", std::nullopt);
  }
  if (frame.timecode) {
    Text(moment, "timecode", TimecodeText(*frame.timecode));
  } else {
    OptionalText(moment, "timecode", std::nullopt);
  }
  out += moment + "}";
}

void AppendRecordings(std::string& out, const SourceReport& r) {
  Objects(out, "recordings", r.recordings,
          [&r](std::string& item, const RecordingReport& recording) {
            OptionalText(item, "output", recording.output);
            Number(item, "output_offset", recording.outputOffset);
            Number(item, "frames", recording.frames);
            Key(item, "start");
            Moment(item, recording.first);
            Key(item, "end");
            Moment(item, recording.last);
            Key(item, "rec_start");
            item += recording.first.recStart ? "true" : "false";
            Number(item, "damaged_frames", recording.damagedFrames);
            Number(item, "rejoined_frames", recording.rejoinedFrames);
            OptionalNumber(item, "missing_frames", recording.missingFrames);
            // Here an unknown format is an empty string, which must be turned into no value to
            // come out as null; the picture below is treated alike.
            const std::string format = FormatName(recording.kind);
            OptionalText(item, "format",
                         format.empty() ? std::nullopt : std::optional<std::string>(format));
            const std::string picture = PictureSize(recording.kind, r.system);
            OptionalText(item, "picture",
                         picture.empty() ? std::nullopt : std::optional<std::string>(picture));
          });
  Objects(out, "damage", r.damage, [](std::string& item, const DamageReport& d) {
    Number(item, "frame", d.frame);
    Number(item, "video_concealed", d.videoConcealed);
    Number(item, "video_errors", d.videoErrors);
    Number(item, "audio_errors", d.audioErrors);
  });
}

// The last field, seconds, and the end of the line.
std::string End(std::string& out, double seconds) {
  // Has to come last, as it closes the object and ends the line.
  Key(out, "seconds");
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  out += text;
  out += "}\n";
  return out;
}

}  // namespace

std::string ToJsonLine(const SourceReport& r) {
  std::string out = "{";
  Text(out, "source", r.source);
  OptionalText(out, "kind", r.kind);
  OptionalNumber(out, "size", r.size);
  Text(out, "system", SystemName(r.system));
  Text(out, "status", r.status);
  // Left out altogether when there is no error, unlike the optional fields that are written as
  // null.
  if (!r.error.empty()) Text(out, "error", r.error);
  OptionalText(out, "output", r.output);
  Number(out, "frames", r.frames);
  Objects(out, "runs", r.runs, [](std::string& item, const Run& run) {
    Number(item, "source_offset", run.sourceOffset);
    Number(item, "output_offset", run.outputOffset);
    Number(item, "frames", run.frames);
  });
  Stretches(out, "unreadable", r.unreadable);
  Stretches(out, "untried", r.untried);
  Objects(out, "lost_frames", r.lostFrames, [](std::string& item, std::int64_t sourceOffset) {
    Number(item, "source_offset", sourceOffset);
  });
  Objects(out, "salvaged", r.salvaged, [](std::string& item, const Salvaged& f) {
    Number(item, "frame", f.frame);
    Number(item, "source_offset", f.sourceOffset);
    Number(item, "blocks", f.blocks);
  });
  Objects(out, "rejoined", r.rejoined, [](std::string& item, const Rejoined& f) {
    Number(item, "frame", f.frame);
    Number(item, "source_offset", f.parts.front().offset);
    // Takes the second part, so a rejoined frame must have at least two; parts then lists them
    // all, these two included.
    Number(item, "rest_offset", f.parts[1].offset);
    Objects(item, "parts", f.parts, [](std::string& part, const FramePart& p) {
      Number(part, "source_offset", p.offset);
      Number(part, "bytes", p.bytes);
    });
  });
  Objects(out, "cluster_grids", r.clusterGrids, [](std::string& item, const ClusterGrid& g) {
    const bool read = g.found == ClusterGrid::Found::BootSector;
    Text(item, "found", read ? "boot sector" : "cuts");
    Number(item, "source_offset", g.first);
    // Only a grid read from a boot sector gets an end; for one found by cuts the field is absent.
    if (read) Number(item, "end_offset", g.end);
    Number(item, "bytes", g.bytes);
  });
  OptionalNumber(out, "other_system_frames", r.otherSystemFrames);
  AppendRecordings(out, r);
  return End(out, r.seconds);
}

std::string ToJsonLine(const MergeReport& r) {
  std::string out = "{";
  Text(out, "merge", r.name);
  Text(out, "system", SystemName(r.merged.system));
  Text(out, "status", r.status);
  if (!r.error.empty()) Text(out, "error", r.error);
  OptionalText(out, "output", r.output);
  Number(out, "frames", r.frames);
  Number(out, "damaged_blocks", r.damagedBlocks);
  Objects(out, "sources", r.sources, [](std::string& item, const MergeReport::Transfer& t) {
    Text(item, "source", t.source);
    Number(item, "frames", t.frames);
    Number(item, "blocks_used", t.blocksUsed);
  });
  // Of the merged report only the system, the recordings and the damage are used; the frame count
  // and status come from the merge itself.
  AppendRecordings(out, r.merged);
  return End(out, r.seconds);
}

bool ReportWriter::Open(const std::string& path, const FileInfo& atPath) {
  path_ = path;
  // Without a path neither stream nor file is set, so WriteLine does nothing and Close succeeds.
  if (path.empty()) return true;
  if (path == "-") {
    stream_ = stdout;
    return true;
  }
  // Pipes and devices are written directly, because a rename would put a plain file in their
  // place. temporaryName_ stays empty, which tells Close that there is nothing to rename.
  if (atPath.kind == FileInfo::Kind::Fifo || atPath.kind == FileInfo::Kind::CharDevice) {
    file_ = File::OpenForWriting(path);
    if (!file_.IsOpen()) return Fail(file_.Error());
    return true;
  }
  // A link at the report's name is followed: the report takes the place of
  // the file it leads to, and the link, which may be a system's own
  // (/dev/stderr), stays.
  const std::string file = LinkTarget(path);
  // The temporary file is created in the folder of the final one, so that the rename in Close
  // stays within one folder.
  folder_ = Folder::Open(FolderOf(file), true);
  if (!folder_.IsOpen()) return Fail(folder_.Error());
  name_ = BaseName(file);
  temporaryFolder_ = FolderOf(file);
  // Only a name already taken leads to another try; any other error ends the loop at once and is
  // reported below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporaryName_ = TemporaryName(name_, RandomSuffix());
    file_ = folder_.CreateNew(temporaryName_);
    if (file_.IsOpen() || !IsNameTaken(file_.Error())) break;
  }
  if (!file_.IsOpen()) return Fail(file_.Error());
  return true;
}

void ReportWriter::WriteLine(const std::string& line) {
  // After a failure nothing more is written, so the first error is the one that stays.
  if (failed_) return;
  if (stream_ != nullptr) {
    // Cleared because a failing write need not set errno; what an earlier call left there would be
    // reported instead.
    errno = 0;
    const bool whole = std::fwrite(line.data(), 1, line.size(), stream_) == line.size();
    // The flush comes first in the condition so that it happens even after a short write, and each
    // line leaves the buffer at once.
    if (std::fflush(stream_) != 0 || !whole)
      Fail(errno != 0 ? static_cast<std::uint32_t>(errno) : 0);
  } else if (file_.IsOpen()) {
    const auto size = static_cast<std::int64_t>(line.size());
    if (file_.Write(line.data(), size) != size) Fail(file_.Error());
  }
}

bool ReportWriter::Close(const std::function<bool(const Folder&, const std::string&)>& isOutput) {
  if (stream_ != nullptr || path_.empty()) return !failed_;
  if (temporaryName_.empty()) {
    if (file_.IsOpen() && !file_.SyncAndClose() && !failed_) Fail(file_.Error());
    return !failed_;
  }
  // No file is open after Abandon or a failed Open, so there is nothing to put in place.
  if (!file_.IsOpen()) return !failed_;
  if (!file_.SyncAndClose() && !failed_) Fail(file_.Error());
  // Asked before the rename, which would otherwise replace an output of the same name with the
  // report.
  if (isOutput(folder_, name_)) {
    error_ = path_ + " is an output of this run";
  } else if (const std::uint32_t error = folder_.Rename(temporaryName_, name_, true)) {
    error_ = ErrorText(error);
  } else {
    // The report now has its name, but a line that failed earlier still makes the result false.
    return !failed_;
  }
  // The lines written are kept where they are.
  error_ += "; the " + what_ + " is in " + JoinPath(temporaryFolder_, temporaryName_);
  failed_ = true;
  return false;
}

void ReportWriter::Abandon() {
  // Only a file still open under a temporary name is removed: what went to stdout, a pipe or a
  // device stays, and so does a report that Close has finished.
  if (temporaryName_.empty() || !file_.IsOpen()) return;
  file_.Close();
  folder_.Delete(temporaryName_);
}

// Returns false so that Open can hand the result straight on; an error of 0 means that the cause
// is unknown.
bool ReportWriter::Fail(std::uint32_t error) {
  failed_ = true;
  error_ = error != 0 ? ErrorText(error) : "write error";
  return false;
}

}  // namespace kelmarin::cli
