// What the program found in each source: the runs of frames, the stretches it
// could not read, and the report line that says it all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/recordings.h"
#include "cli/stretch.h"
#include "core/recover.h"
#include "platform/files.h"

namespace kelmarin::cli {

// Frames that lie back to back in the source, and where they went.
struct Run {
  std::int64_t sourceOffset;
  std::int64_t outputOffset;
  std::int64_t frames;
  bool operator==(const Run&) const = default;
};

// The frames of one scan, in the order written, as few runs as they allow.
// A frame has frameSize bytes unless it says otherwise (a frame of two or
// four channels).
class RunList {
 public:
  explicit RunList(std::int64_t frameSize) : frameSize_(frameSize) {}
  void Add(std::int64_t sourceOffset) { Add(sourceOffset, frameSize_); }
  void Add(std::int64_t sourceOffset, std::int64_t bytes);
  // A frame in the output that no run holds (a rebuilt one).
  void Skip(std::int64_t bytes);
  const std::vector<Run>& runs() const { return runs_; }
  std::int64_t frames() const { return frames_; }

 private:
  std::int64_t frameSize_;
  std::int64_t frames_ = 0;
  std::int64_t written_ = 0;  // bytes in the output
  std::int64_t end_ = -1;     // where the last run ends in the source; -1: broken off
  std::vector<Run> runs_;
};

// Stretches added in ascending order of their offsets; those that overlap or
// touch become one.
class StretchList {
 public:
  void Add(std::int64_t offset, std::int64_t length);
  const std::vector<Stretch>& stretches() const { return stretches_; }
  std::int64_t bytes() const;

 private:
  std::vector<Stretch> stretches_;
};

// A frame written with blocks rebuilt: its index in the output.
struct Salvaged {
  std::int64_t frame;
  std::int64_t sourceOffset;
  int blocks;
  bool operator==(const Salvaged&) const = default;
};

// A frame joined from its parts where fragments of a disk cut it: its first
// bytes, its rest, and any pieces between.
struct Rejoined {
  std::int64_t frame;  // its index in the output
  std::vector<FramePart> parts;
};

struct SourceReport {
  std::string source;
  std::optional<std::string> kind;  // "file" or "device", once opened
  std::optional<std::int64_t> size;
  DvSystem system = DvSystem::Dv625_50;
  std::string status;  // restored, no-frames, failed, interrupted, dry-run
  std::string error;   // when failed
  std::optional<std::string> output;
  std::int64_t frames = 0;
  std::vector<Run> runs;
  std::vector<Stretch> unreadable;
  std::vector<Stretch> untried;          // skipped over in a bad stretch
  std::vector<std::int64_t> lostFrames;  // source offsets of frames not written
  std::vector<Salvaged> salvaged;
  std::vector<Rejoined> rejoined;
  std::vector<ClusterGrid> clusterGrids;  // those the cuts were held to
  std::optional<std::int64_t> otherSystemFrames;  // counted when no frame was found
  std::vector<RecordingReport> recordings;
  std::vector<DamageReport> damage;
  double seconds = 0;
};

// One line of JSON, newline included.
std::string ToJsonLine(const SourceReport& report);

// What a merge (--merge NAME) made of its transfers.
struct MergeReport {
  std::string name;
  std::string status;  // restored, no-frames, failed, interrupted, dry-run
  std::string error;   // when failed
  std::optional<std::string> output;
  std::int64_t frames = 0;
  std::int64_t damagedBlocks = 0;  // video blocks marked and audio blocks of the error code left
  struct Transfer {
    std::string source;
    std::int64_t frames = 0;      // frames of the tape it holds
    std::int64_t blocksUsed = 0;  // blocks of the output taken from it
  };
  std::vector<Transfer> sources;
  // system, recordings and damage of the merged frames
  SourceReport merged;
  double seconds = 0;
};

std::string ToJsonLine(const MergeReport& report);

// The report goes to standard output as it grows, into a FIFO or device as
// it stands, or else into a temporary file beside its name that takes the
// name when the run ends: a report path never truncates a file in place.
class ReportWriter {
 public:
  // what names the file in messages: "report", "picture".
  explicit ReportWriter(std::string what = "report") : what_(std::move(what)) {}
  // An empty path writes nothing; atPath is what stands at path.
  bool Open(const std::string& path, const FileInfo& atPath);
  // A run without a report, or one whose report failed, spares building the
  // line: a source of many recordings makes it megabytes long.
  void Write(const SourceReport& report) {
    if (Writes()) WriteLine(ToJsonLine(report));
  }
  void Write(const MergeReport& report) {
    if (Writes()) WriteLine(ToJsonLine(report));
  }
  void Write(const std::string& text) {
    if (Writes()) WriteLine(text);
  }
  // Finishes the report; false when any of it could not be written or it
  // could not take its name. isOutput says whether a file of this run now
  // stands at a name in the report's folder: it is never replaced.
  bool Close(const std::function<bool(const Folder&, const std::string&)>& isOutput);
  // Removes the file begun under a temporary name, when the run ends before
  // it has anything to hold.
  void Abandon();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  bool Writes() const { return !failed_ && (stream_ != nullptr || file_.IsOpen()); }
  bool Fail(std::uint32_t error);
  void WriteLine(const std::string& line);

  std::string what_;
  std::string path_;
  std::FILE* stream_ = nullptr;
  Folder folder_;
  File file_;
  std::string name_;  // in folder_
  std::string temporaryFolder_;
  std::string temporaryName_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace kelmarin::cli
