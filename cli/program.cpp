#include "cli/program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "cli/console.h"
#include "cli/mapfile.h"
#include "cli/naming.h"
#include "cli/options.h"
#include "cli/recordings.h"
#include "cli/report.h"
#include "cli/sector_source.h"
#include "cli/status_line.h"
#include "platform/files.h"

#ifndef KELMARIN_VERSION
#define KELMARIN_VERSION "0"
#endif

namespace kelmarin::cli {

namespace {

constexpr char ProgramName[] = "kelmarin-cli";

DvSystem Other(DvSystem system) {
  return system == DvSystem::Dv625_50 ? DvSystem::Dv525_60 : DvSystem::Dv625_50;
}

const char* SystemTitle(DvSystem system) {
  return system == DvSystem::Dv525_60 ? "525/60" : "625/50";
}

std::string Megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string Plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Six letters and digits from the system's random source: names that other
// runs in the same folder will not pick.
std::string RandomSuffix() {
  static std::random_device device;
  static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = static_cast<std::uint64_t>(device()) << 32 | device();
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 36) suffix += Alphabet[bits % 36];
  return suffix;
}

class NullOutput final : public ScanOutput {
 public:
  std::int64_t Append(const std::uint8_t*, std::int64_t count) override { return count; }
};

// Everything the program says on standard error goes through here, so the
// status line is out of the way first.
class Console {
 public:
  explicit Console(bool statusLine) : status(stderr, statusLine) {}

  void Say(const std::string& source, const std::string& text) {
    status.Clear();
    WriteText(stderr,
              std::string(ProgramName) + ": " + EscapeControls(source + ": " + text) + "\n");
  }
  void Say(const std::string& text) {
    status.Clear();
    WriteText(stderr, std::string(ProgramName) + ": " + EscapeControls(text) + "\n");
  }

  StatusLine status;
};

// The report goes to standard output as it grows, into a FIFO or device as
// it stands, or else into a temporary file beside its name that takes the
// name when the run ends: a report path never truncates a file in place.
class ReportWriter {
 public:
  // An empty path writes nothing.
  bool Open(const std::string& path, const FileInfo& atPath) {
    path_ = path;
    if (path.empty()) return true;
    if (path == "-") {
      stream_ = stdout;
      return true;
    }
    if (atPath.kind == FileInfo::Kind::Fifo || atPath.kind == FileInfo::Kind::CharDevice) {
      file_ = File::OpenForWriting(path);
      if (!file_.IsOpen()) return Fail(file_.Error());
      return true;
    }
    // A link at the report's name is followed: the report takes the place
    // of the file it leads to, and the link, which may be a system's own
    // (/dev/stderr), stays.
    const std::string file = LinkTarget(path);
    folder_ = Folder::Open(FolderOf(file), true);
    if (!folder_.IsOpen()) return Fail(folder_.Error());
    name_ = BaseName(file);
    temporaryFolder_ = FolderOf(file);
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporaryName_ = TemporaryName(name_, RandomSuffix());
      file_ = folder_.CreateNew(temporaryName_);
      if (file_.IsOpen() || !IsNameTaken(file_.Error())) break;
    }
    if (!file_.IsOpen()) return Fail(file_.Error());
    return true;
  }

  void Write(const SourceReport& report) {
    if (failed_) return;
    const std::string line = ToJsonLine(report);
    if (stream_ != nullptr) {
      errno = 0;
      const bool whole = std::fwrite(line.data(), 1, line.size(), stream_) == line.size();
      if (std::fflush(stream_) != 0 || !whole)
        Fail(errno != 0 ? static_cast<std::uint32_t>(errno) : 0);
    } else if (file_.IsOpen()) {
      const auto size = static_cast<std::int64_t>(line.size());
      if (file_.Write(line.data(), size) != size) Fail(file_.Error());
    }
  }

  // Finishes the report; false when any of it could not be written or it
  // could not take its name. isOutput says whether a file of this run now
  // stands at a name in the report's folder: it is never replaced.
  bool Close(const std::function<bool(const Folder&, const std::string&)>& isOutput) {
    if (stream_ != nullptr || path_.empty()) return !failed_;
    if (temporaryName_.empty()) {
      if (file_.IsOpen() && !file_.SyncAndClose() && !failed_) Fail(file_.Error());
      return !failed_;
    }
    if (!file_.IsOpen()) return !failed_;
    if (!file_.SyncAndClose() && !failed_) Fail(file_.Error());
    if (isOutput(folder_, name_)) {
      error_ = path_ + " is an output of this run";
    } else if (const std::uint32_t error = folder_.Rename(temporaryName_, name_, true)) {
      error_ = ErrorText(error);
    } else {
      return !failed_;
    }
    // The lines written are kept where they are.
    error_ += "; the report is in " + JoinPath(temporaryFolder_, temporaryName_);
    failed_ = true;
    return false;
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::uint32_t error) {
    failed_ = true;
    error_ = error != 0 ? ErrorText(error) : "write error";
    return false;
  }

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

// One source of the run, with the output it will get or why it gets none.
struct Job {
  std::string source;
  std::string outputName;
  std::string outputPath;
  std::string refusal;
  std::optional<std::string> kind;  // known once the source could be opened
  std::optional<std::int64_t> size;
};

const char* KindName(SourceFile::Kind kind) {
  return kind == SourceFile::Kind::Device ? "device" : "file";
}

// The scan's view of a source that also notices when it ends before the size
// it had when the run began: a file truncated or a device shrunk under it.
class SizeCheckedSource final : public ScanSource {
 public:
  SizeCheckedSource(ScanSource& in, std::int64_t size) : in_(in), size_(size) {}
  bool SetPosition(std::int64_t position) override {
    position_ = position;
    return in_.SetPosition(position);
  }
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    const std::int64_t got = in_.Read(into, count);
    if (got >= 0) {
      position_ += got;
      if (got < count && position_ < size_) end_ = std::min(end_, position_);
    }
    return got;
  }
  // Where the source first ended before its size, or its size.
  std::int64_t end() const { return std::min(end_, size_); }

 private:
  ScanSource& in_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::int64_t end_ = INT64_MAX;
};

struct RunState {
  bool failed = false;
  bool noFrames = false;
  bool interrupted = false;
};

class Program {
 public:
  explicit Program(const Options& options)
      : options_(options),
        console_(options.progress == Progress::Always ||
                 (options.progress == Progress::Auto && IsTerminal(stderr))) {}

  int Run() {
    if (!OpenOutputFolder()) return ExitFailed;
    const FileInfo reportTarget = options_.reportPath.empty() || options_.reportPath == "-"
                                      ? FileInfo{}
                                      : Inspect(options_.reportPath);
    // Nothing is read before the report is known to replace nothing but a
    // report.
    if (const std::string refusal = ReportRefusal(reportTarget); !refusal.empty()) {
      console_.Say(options_.reportPath, refusal);
      return ExitFailed;
    }
    if (!report_.Open(options_.reportPath, reportTarget)) {
      console_.Say(options_.reportPath, "cannot create the report: " + report_.error());
      return ExitFailed;
    }
    if (!options_.mapfilePath.empty()) {
      std::string error;
      if (!ReadMapfile(options_.mapfilePath, map_, error)) {
        console_.Say(options_.mapfilePath, "not a ddrescue mapfile: " + error);
        return ExitFailed;
      }
    }
    std::vector<Job> jobs = Plan();
    CatchInterrupts();
    std::size_t next = 0;
    while (next < jobs.size()) {
      const Job& job = jobs[next++];
      if (!job.refusal.empty()) {
        SourceReport report;
        report.source = job.source;
        report.kind = job.kind;
        report.size = job.size;
        report.system = options_.system;
        report.status = "failed";
        report.error = job.refusal;
        state_.failed = true;
        report_.Write(report);
        continue;
      }
      Restore(job);
      // A request that came after the scan's last look, while the output
      // took its name, still ends the run.
      if (state_.interrupted || InterruptRequested()) {
        SayInterrupted(job, jobs, next);
        break;
      }
    }
    console_.status.Clear();
    // A report that was asked for and is missing lines fails the run: a
    // script that reads it would take what is there for the whole story.
    if (!report_.Close([&](const Folder& folder, const std::string& name) {
          return WrittenFor(folder, name) != nullptr;
        })) {
      console_.Say(report_.path() == "-" ? "standard output" : report_.path(),
                   "cannot write the report: " + report_.error());
      state_.failed = true;
    }
    if (state_.interrupted || InterruptRequested()) return ExitInterrupted;
    if (state_.failed) return ExitFailed;
    if (state_.noFrames) return ExitNoFrames;
    return ExitRestored;
  }

 private:
  bool OpenOutputFolder() {
    const std::string& dir = options_.outputDir;
    const FileInfo target = dir.empty() ? FileInfo{FileInfo::Kind::Folder} : Inspect(dir);
    if (!target.Exists()) {
      console_.Say(dir, IsNoSuchFile(target.error)
                            ? "no such folder"
                            : "cannot open the folder: " + ErrorText(target.error));
      return false;
    }
    if (target.kind != FileInfo::Kind::Folder) {
      console_.Say(dir, "is not a folder");
      return false;
    }
    // A link is followed only where the user named one; a folder swapped for
    // a link after this look is refused.
    folder_ = Folder::Open(dir, !dir.empty() && InspectName(dir).kind == FileInfo::Kind::Link);
    if (!folder_.IsOpen()) {
      console_.Say(dir.empty() ? "." : dir,
                   "cannot open the folder: " + ErrorText(folder_.Error()));
      return false;
    }
    return true;
  }

  // Why the report may not be written where it is asked for, or nothing.
  std::string ReportRefusal(const FileInfo& report) const {
    const std::string& path = options_.reportPath;
    if (path.empty() || path == "-") return {};
    if (report.kind == FileInfo::Kind::Folder) return "the report's name is a folder";
    for (const std::string& source : options_.sources) {
      const FileInfo s = Inspect(source);
      const bool sameDevice =
          report.Exists() && s.kind == report.kind && s.device == report.device &&
          (s.kind == FileInfo::Kind::BlockDevice || s.kind == FileInfo::Kind::CharDevice);
      if (report.IsSameFile(s) || sameDevice) return "the report would overwrite a source";
      if (const std::string backing = BackingFileOf(s); !backing.empty()) {
        if (Inspect(backing).IsSameFile(report)) {
          return "the report would overwrite the file behind the source " + source;
        }
      }
    }
    if (report.kind == FileInfo::Kind::BlockDevice) return "the report would overwrite a device";
    // The report and an output of the run would share one name.
    const std::string target = LinkTarget(path);
    const FileInfo reportFolder = Inspect(FolderOf(target).empty() ? "." : FolderOf(target));
    // Recordings' names are known only after their scan; the report takes
    // its name last and never over an output (ReportWriter::Close).
    if (!options_.splitRecordings && reportFolder.IsSameFile(folder_.Identity())) {
      for (const std::string& source : options_.sources) {
        if (SameOutputName(BaseName(target), OutputName(source))) {
          return "the report would take the name of the output of " + source;
        }
      }
    }
    return {};
  }

  // Everything that refuses a source is decided before the first scan.
  std::vector<Job> Plan() {
    std::vector<Job> jobs;
    for (const std::string& source : options_.sources) {
      Job job;
      job.source = source;
      job.outputName = OutputName(source);
      job.outputPath = JoinPath(options_.outputDir, job.outputName);
      job.refusal = Refusal(job, jobs);
      if (!job.refusal.empty()) console_.Say(source, job.refusal);
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  std::string Refusal(Job& job, const std::vector<Job>& earlier) {
    if (job.outputName.empty()) return "no file name to name the output after";
    SourceFile source = OpenSourceFile(job.source);
    if (!source.file.IsOpen()) return OpenFailure(source);
    job.kind = KindName(source.kind);
    job.size = source.size;
    if (!options_.mapfilePath.empty() && map_.covered < source.size) {
      return "the mapfile " + options_.mapfilePath + " covers " + std::to_string(map_.covered) +
             " of its " + std::to_string(source.size) + " bytes";
    }
    const std::string longestName =
        options_.splitRecordings ? LongestRecordingName(job.outputName) : job.outputName;
    if (!options_.dryRun && !NameFits(longestName)) {
      return "its output name would be longer than a file name may be";
    }
    for (const Job& other : earlier) {
      if (other.refusal.empty() && SameOutputName(other.outputName, job.outputName)) {
        return "its output " + job.outputPath + " would also be that of " + other.source;
      }
    }
    // The names of a source's recordings are known only once it is read.
    if (options_.splitRecordings) return {};
    // Looks only: nothing at the output's name is opened.
    const FileInfo atName = folder_.Inspect(job.outputName, false);
    switch (atName.kind) {
      case FileInfo::Kind::None:
      case FileInfo::Kind::File:
      case FileInfo::Kind::Link:
        break;
      case FileInfo::Kind::Folder:
        return "its output " + job.outputPath + " is a folder";
      default:
        return "its output " + job.outputPath + " is a FIFO, a device or a socket";
    }
    if (atName.Exists()) {
      if (folder_.Inspect(job.outputName, true).IsSameFile(Inspect(source.file))) {
        return "it is its own output " + job.outputPath;
      }
      // A dry run writes nothing, so an old output is in nobody's way.
      if (!options_.force && !options_.dryRun) {
        return job.outputPath + " exists (--force replaces it)";
      }
    }
    return {};
  }

  static std::string OpenFailure(const SourceFile& source) {
    switch (source.kind) {
      case SourceFile::Kind::Folder:
        return "is a folder";
      case SourceFile::Kind::Other:
        return "is neither a file nor a block device";
      default:
        return "cannot open: " + ErrorText(source.error);
    }
  }

  // Says where the run stopped and which sources it never started.
  void SayInterrupted(const Job& last, const std::vector<Job>& jobs, std::size_t next) {
    std::string waiting;
    std::size_t listed = 0;
    for (std::size_t i = next; i < jobs.size(); ++i) {
      if (!jobs[i].refusal.empty()) continue;
      if (listed++ == 10) {
        waiting += ", ...";
        break;
      }
      waiting += (listed > 1 ? ", " : "") + jobs[i].source;
    }
    std::string text =
        state_.interrupted ? "interrupted in " + last.source : "interrupted after " + last.source;
    if (!waiting.empty()) text += "; not started: " + waiting;
    console_.Say(text);
  }

  void Restore(const Job& job) {
    const auto start = std::chrono::steady_clock::now();
    const DvSystem system = options_.system;
    const std::int64_t frameSize = FrameSizeOf(system);
    SourceReport report;
    report.source = job.source;
    report.system = system;
    auto finish = [&] {
      FinishRecordings(job, report);
      report.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      report_.Write(report);
    };
    auto fail = [&](const std::string& error) {
      console_.Say(job.source, error);
      report.status = "failed";
      report.error = error;
      state_.failed = true;
    };

    SourceFile source = OpenSourceFile(job.source);
    if (!source.file.IsOpen()) {
      fail(OpenFailure(source));
      return finish();
    }
    report.kind = KindName(source.kind);
    report.size = source.size;

    File output;
    std::string temporaryName;
    std::string temporaryPath;
    if (!options_.dryRun) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryName = TemporaryName(job.outputName, RandomSuffix());
        output = folder_.CreateNew(temporaryName);
        if (output.IsOpen() || !IsNameTaken(output.Error())) break;
      }
      temporaryPath = JoinPath(options_.outputDir, temporaryName);
      if (!output.IsOpen()) {
        fail("cannot create " + temporaryPath + ": " + ErrorText(output.Error()));
        return finish();
      }
    }

    RunList runs(frameSize);
    FileScanSource file(source.file);
    SizeCheckedSource checked(file, source.size);
    SectorSource in(checked, source.size, source.sectorSize, map_.unreadable);
    FileScanOutput fileOut(output);
    NullOutput nullOut;
    FrameLog log(options_.dryRun ? static_cast<ScanOutput&>(nullOut) : fileOut, system);
    ScanOptions scanOptions;
    scanOptions.system = system;
    log.Attach(scanOptions);
    scanOptions.frameWritten = [&](std::int64_t at) {
      runs.Add(at);
      log.Placed(at);
    };
    scanOptions.stop = InterruptRequested;
    scanOptions.unreadableIn = [&](std::int64_t begin, std::int64_t end,
                                   std::vector<ByteStretch>& into) {
      in.UnreadableIn(begin, end, into);
    };
    scanOptions.salvage = options_.salvage;
    scanOptions.frameLost = [&](std::int64_t at) { report.lostFrames.push_back(at); };
    scanOptions.frameSalvaged = [&](std::int64_t at, std::int64_t frame, int blocks) {
      runs.Skip();
      log.Placed(at);
      report.salvaged.push_back({frame, at, blocks});
    };
    console_.status.Start(EscapeControls(BaseName(job.source)), source.size);
    const ScanOutcome scan = CopyFrames(
        in, log, source.size,
        [&](std::int64_t position, std::int64_t frames) {
          console_.status.Update(position, frames, in.unreadable().bytes() + in.untried().bytes());
        },
        scanOptions);
    console_.status.Clear();
    // A source that ended early or changed its size under the scan was not
    // read whole, whatever the scan found.
    StretchSet unreadable = in.unreadable();
    const std::int64_t sizeNow = SourceSize(source.file);
    std::string sizeChange;
    if (!scan.stopped && !scan.writeFailed) {
      if (checked.end() < source.size) {
        unreadable.Add(checked.end(), source.size);
        sizeChange = "the source ended at byte " + std::to_string(checked.end()) + " of " +
                     std::to_string(source.size) + " during the scan";
      } else if (sizeNow != source.size) {
        sizeChange = "the source changed its size during the scan, from " +
                     std::to_string(source.size) + " to " + std::to_string(sizeNow) + " bytes";
        if (sizeNow > source.size) unreadable.Add(source.size, sizeNow);
      }
    }
    report.frames = scan.frames;
    report.runs = runs.runs();
    report.unreadable = unreadable.stretches();
    report.untried = in.untried().stretches();
    report.recordings = Recordings(log.frames(), system);
    report.damage = Damage(log.frames());

    const std::int64_t bytes = scan.frames * frameSize;
    const std::string keptFrames = Plural(scan.frames, "whole frame", "whole frames");
    if (scan.writeFailed) {
      const std::uint32_t error = output.Error();
      output.Truncate(bytes);
      output.Close();
      std::string message = "cannot write " + temporaryPath + ": " + ErrorText(error);
      if (scan.frames > 0) {
        message += "; the " + keptFrames + " found so far are in " + temporaryPath;
        report.output = temporaryPath;
      } else {
        folder_.Delete(temporaryName);
      }
      fail(message);
      return finish();
    }
    // Split, the frames are read back from the temporary file.
    const bool keepOpen = options_.splitRecordings && !scan.stopped && scan.frames > 0;
    if (!options_.dryRun && !scan.stopped && scan.frames > 0 && !keepOpen) {
      // The output takes its name only once its frames are on the disk: a
      // crash after the rename must not leave a NAME.dv with holes.
      if (!output.SyncAndClose()) {
        report.output = temporaryPath;
        fail("cannot write " + temporaryPath + ": " + ErrorText(output.Error()) + "; the " +
             keptFrames + " are in " + temporaryPath);
        return finish();
      }
    }
    if (!keepOpen) output.Close();
    if (scan.stopped) {
      state_.interrupted = true;
      report.status = "interrupted";
      std::string message = "interrupted";
      if (scan.frames > 0 && !options_.dryRun) {
        message += "; the " + keptFrames + " found so far are in " + temporaryPath;
        report.output = temporaryPath;
      } else if (!options_.dryRun) {
        folder_.Delete(temporaryName);
      }
      console_.Say(job.source, message);
      return finish();
    }

    if (!sizeChange.empty()) {
      fail(sizeChange);
    } else if (!report.unreadable.empty() || !report.untried.empty()) {
      std::string list;
      std::size_t shown = 0;
      for (const Stretch& s : report.unreadable) {
        if (shown++ == 10) {
          list += ", ...";
          break;
        }
        list += (shown > 1 ? ", " : "") + std::to_string(s.length) + " bytes at " +
                std::to_string(s.offset);
      }
      const std::size_t count = report.unreadable.size();
      std::string message = "could not read " +
                            Plural(static_cast<std::int64_t>(count), "stretch", "stretches") +
                            " (" + Megabytes(in.unreadable().bytes()) + "): " + list;
      if (!report.untried.empty()) {
        message += "; skipped " + Megabytes(in.untried().bytes()) + " untried";
      }
      if (!report.lostFrames.empty()) {
        message += "; " +
                   Plural(static_cast<std::int64_t>(report.lostFrames.size()), "frame", "frames") +
                   " lost (--salvage writes them)";
      }
      if (!report.salvaged.empty()) {
        message += "; " +
                   Plural(static_cast<std::int64_t>(report.salvaged.size()), "frame", "frames") +
                   " salvaged";
      }
      fail(message);
    }

    if (scan.frames == 0) {
      if (!options_.dryRun) folder_.Delete(temporaryName);
      CountOtherSystem(job, in, source, report);
      if (state_.interrupted) return finish();
      if (report.status.empty()) report.status = "no-frames";
      state_.noFrames = true;
      return finish();
    }

    if (options_.splitRecordings) {
      if (!SplitRecordings(job, source.file, output, temporaryName, report)) return finish();
    } else if (!options_.dryRun) {
      // Names that differ only in case can be one file in a folder that
      // ignores case; --force must not let a later source replace an output
      // of this run.
      if (const std::string* earlier =
              options_.force ? WrittenFor(folder_, job.outputName) : nullptr) {
        report.output = temporaryPath;
        fail("its output " + job.outputPath + " is the file just written for " + *earlier +
             "; the frames are in " + temporaryPath);
        return finish();
      }
      if (const std::uint32_t error =
              folder_.Rename(temporaryName, job.outputName, options_.force)) {
        report.output = temporaryPath;
        fail("cannot name the output " + job.outputPath + ": " + ErrorText(error) +
             "; the frames are in " + temporaryPath);
        return finish();
      }
      report.output = job.outputPath;
      written_.push_back({folder_.Inspect(job.outputName, false), job.outputName, job.source});
    }
    if (report.status.empty()) report.status = options_.dryRun ? "dry-run" : "restored";
    if (!options_.quiet) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      std::int64_t damaged = 0;
      for (const RecordingReport& r : report.recordings) damaged += r.damagedFrames;
      const std::string destination =
          options_.splitRecordings ? SplitDestination() : job.outputPath;
      console_.Say(job.source,
                   Plural(scan.frames, "frame", "frames") + ", " + Megabytes(bytes) + ", " +
                       Plural(static_cast<std::int64_t>(report.recordings.size()), "recording",
                              "recordings") +
                       ", " + Plural(damaged, "damaged frame", "damaged frames") + " in " + time +
                       (options_.dryRun ? " (dry run, nothing written)" : " -> " + destination));
    }
    finish();
  }

  // Every recording of a source, with output set, gets its file from the
  // frames in the temporary file at framesPath, by the rules of NAME.dv. False
  // (the source failed, its frames kept) when a file could not be written or
  // named; then the recordings not yet in their files are in framesPath.
  bool SplitRecordings(const Job& job, const File& source, File& frames,
                       const std::string& framesName, SourceReport& report) {
    const std::string framesPath = JoinPath(options_.outputDir, framesName);
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < report.recordings.size(); ++i) {
      const std::string name =
          UntakenName(RecordingName(job.outputName, report.recordings[i].first.recorded,
                                    static_cast<std::int64_t>(i) + 1),
                      takenNames_);
      takenNames_.push_back(name);
      names.push_back(name);
      paths.push_back(JoinPath(options_.outputDir, name));
    }
    recordingPaths_ = paths;
    if (options_.dryRun) return true;
    auto fail = [&](const std::string& error) {
      frames.Close();
      report.output = framesPath;
      console_.Say(job.source, error);
      report.status = "failed";
      report.error = error;
      state_.failed = true;
      return false;
    };
    // What can be told from the names alone refuses the source before any
    // file is written.
    const FileInfo sourceId = Inspect(source);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& path = paths[i];
      const FileInfo atName = folder_.Inspect(names[i], false);
      std::string refusal;
      if (atName.kind == FileInfo::Kind::Folder) {
        refusal = "its output " + path + " is a folder";
      } else if (atName.Exists() && atName.kind != FileInfo::Kind::File &&
                 atName.kind != FileInfo::Kind::Link) {
        refusal = "its output " + path + " is a FIFO, a device or a socket";
      } else if (atName.Exists()) {
        if (folder_.Inspect(names[i], true).IsSameFile(sourceId)) {
          refusal = "it is its own output " + path;
        } else if (!options_.force) {
          refusal = path + " exists (--force replaces it)";
        } else if (const std::string* earlier = WrittenFor(folder_, names[i])) {
          refusal = "its output " + path + " is the file just written for " + *earlier;
        }
      }
      if (!refusal.empty()) return fail(refusal + "; the frames are in " + framesPath);
    }
    const std::int64_t frameSize = FrameSizeOf(options_.system);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      RecordingReport& recording = report.recordings[i];
      std::string temporaryName;
      File out;
      for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryName = TemporaryName(names[i], RandomSuffix());
        out = folder_.CreateNew(temporaryName);
        if (out.IsOpen() || !IsNameTaken(out.Error())) break;
      }
      const std::string temporaryPath = JoinPath(options_.outputDir, temporaryName);
      const std::string rest = "; the frames of recording " + std::to_string(i + 1) +
                               " and those after it are in " + framesPath;
      if (!out.IsOpen()) {
        return fail("cannot create " + temporaryPath + ": " + ErrorText(out.Error()) + rest);
      }
      std::uint32_t error =
          CopyRange(frames, recording.outputOffset, recording.frames * frameSize, out);
      if (error == 0 && !out.SyncAndClose()) error = out.Error();
      if (error != 0) {
        out.Close();
        folder_.Delete(temporaryName);
        return fail("cannot write " + temporaryPath + ": " + ErrorText(error) + rest);
      }
      if (const std::uint32_t renameError =
              folder_.Rename(temporaryName, names[i], options_.force)) {
        folder_.Delete(temporaryName);
        return fail("cannot name the output " + paths[i] + ": " + ErrorText(renameError) + rest);
      }
      recording.output = paths[i];
      written_.push_back({folder_.Inspect(names[i], false), names[i], job.source});
    }
    frames.Close();
    folder_.Delete(framesName);
    return true;
  }

  std::string SplitDestination() const {
    if (recordingPaths_.empty()) return {};
    return recordingPaths_.front() +
           (recordingPaths_.size() > 1
                ? " and " + Plural(static_cast<std::int64_t>(recordingPaths_.size()) - 1,
                                   "more file", "more files")
                : "");
  }

  // Without --split recording every recording went where the frames went;
  // --list shows each where it went or, in a dry run, would go.
  void FinishRecordings(const Job& job, SourceReport& report) {
    if (!options_.splitRecordings) {
      for (RecordingReport& r : report.recordings) r.output = report.output;
    }
    if (options_.list) {
      std::string lines;
      for (std::size_t i = 0; i < report.recordings.size(); ++i) {
        const RecordingReport& r = report.recordings[i];
        std::string where = r.output.value_or("");
        if (options_.dryRun) {
          where = options_.splitRecordings && i < recordingPaths_.size() ? recordingPaths_[i]
                                                                         : job.outputPath;
        }
        lines +=
            ListLine(static_cast<std::int64_t>(i) + 1, r, options_.system, EscapeControls(where));
      }
      console_.status.Clear();
      WriteText(stdout, lines);
      std::fflush(stdout);
    }
    recordingPaths_.clear();
  }

  // The source whose output of this run stands at name in folder, or null.
  // No output is held open for this: a run of thousands of sources would
  // run out of descriptors. A file is known by its identity and by a name
  // that equals the one it was given, letter case aside.
  const std::string* WrittenFor(const Folder& folder, const std::string& name) const {
    if (written_.empty()) return nullptr;
    const FileInfo existing = folder.Inspect(name, false);
    for (const WrittenOutput& output : written_) {
      if (output.file.IsSameFile(existing) && SameNameIgnoringCase(output.name, name)) {
        return &output.source;
      }
    }
    return nullptr;
  }

  // A source without frames of the chosen system is scanned once more for
  // the other, so that the message can say which option would help.
  void CountOtherSystem(const Job& job, SectorSource& in, SourceFile& source,
                        SourceReport& report) {
    const DvSystem other = Other(options_.system);
    NullOutput out;
    ScanOptions scanOptions;
    scanOptions.system = other;
    scanOptions.stop = InterruptRequested;
    console_.status.Start(EscapeControls(BaseName(job.source)) + " (" + SystemTitle(other) + "?)",
                          source.size);
    const ScanOutcome scan = CopyFrames(
        in, out, source.size,
        [&](std::int64_t position, std::int64_t frames) {
          console_.status.Update(position, frames);
        },
        scanOptions);
    console_.status.Clear();
    if (scan.stopped) {
      state_.interrupted = true;
      report.status = "interrupted";
      console_.Say(job.source, "interrupted");
      return;
    }
    report.otherSystemFrames = scan.frames;
    if (scan.frames > 0) {
      console_.Say(job.source, std::string("no ") + SystemTitle(options_.system) +
                                   " DV frame, but " + Plural(scan.frames, "frame", "frames") +
                                   " of " + SystemTitle(other) + " DV: use --system " +
                                   SystemName(other));
    } else {
      console_.Say(job.source, "no DV frame at all");
    }
  }

  const Options& options_;
  Mapfile map_;
  Console console_;
  Folder folder_;
  ReportWriter report_;
  RunState state_;
  struct WrittenOutput {
    FileInfo file;
    std::string name;
    std::string source;
  };
  std::vector<WrittenOutput> written_;
  // Recording names given in this run, and the paths of the current source's.
  std::vector<std::string> takenNames_;
  std::vector<std::string> recordingPaths_;
};

}  // namespace

int RunProgram(const std::vector<std::string>& arguments) {
  PrepareStandardStreams();
  UseBinaryStreams();
  const ParsedArguments parsed = ParseArguments(arguments);
  // Help that did not reach its reader is a failure a script must see.
  auto answer = [](const std::string& text) {
    errno = 0;
    if (WriteText(stdout, text)) return ExitRestored;
    const int error = errno;
    WriteText(stderr, std::string(ProgramName) + ": standard output: cannot write" +
                          (error != 0 ? ": " + ErrorText(static_cast<std::uint32_t>(error)) : "") +
                          "\n");
    return ExitFailed;
  };
  switch (parsed.action) {
    case ParsedArguments::Action::Help:
      return answer(UsageText());
    case ParsedArguments::Action::Version:
      return answer(std::string(ProgramName) + " " + KELMARIN_VERSION + "\n");
    case ParsedArguments::Action::UsageError:
      WriteText(stderr, std::string(ProgramName) + ": " + EscapeControls(parsed.error) + "\nTry '" +
                            ProgramName + " --help' for more information.\n");
      return ExitUsage;
    case ParsedArguments::Action::Run:
      break;
  }
  return Program(parsed.options).Run();
}

}  // namespace kelmarin::cli
