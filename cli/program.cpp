#include "cli/program.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "cli/console.h"
#include "cli/naming.h"
#include "cli/options.h"
#include "cli/recordings.h"
#include "cli/report.h"
#include "cli/status_line.h"
#include "platform/files.h"

#include <filesystem>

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

#if defined(_WIN32)
std::filesystem::path FileSystemPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}
#endif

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

class ReportWriter {
 public:
  ~ReportWriter() { Close(); }

  // An empty path writes nothing; "-" writes to standard output.
  bool Open(const std::string& path) {
    path_ = path;
    if (path.empty()) return true;
    if (path == "-") {
      file_ = stdout;
      return true;
    }
#if defined(_WIN32)
    file_ = _wfopen(FileSystemPath(path).c_str(), L"wb");
#else
    file_ = std::fopen(path.c_str(), "wb");
#endif
    return file_ != nullptr;
  }

  void Write(const SourceReport& report) {
    if (file_ == nullptr || failed_) return;
    const std::string line = ToJsonLine(report);
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      Fail();
    }
  }

  // Closes the file; false when any of the report could not be written.
  bool Close() {
    if (file_ != nullptr && file_ != stdout) {
      errno = 0;
      if (std::fclose(file_) != 0 && !failed_) Fail();
    }
    file_ = nullptr;
    return !failed_;
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  void Fail() {
    failed_ = true;
    error_ = errno != 0 ? std::generic_category().message(errno) : "write error";
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  std::string error_;
};

// One source of the run, with the output it will get or why it gets none.
struct Job {
  std::string source;
  std::string outputName;
  std::string outputPath;
  std::string refusal;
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
    if (!options_.outputDir.empty() && !DirectoryExists(options_.outputDir)) {
      console_.Say(options_.outputDir, "no such folder");
      return ExitFailed;
    }
    // Opening the report empties it: it must not be one of the sources,
    // whatever name it is given.
    if (ReportIsASource()) {
      console_.Say(options_.reportPath, "the report would overwrite a source");
      return ExitFailed;
    }
    if (!report_.Open(options_.reportPath)) {
      console_.Say(options_.reportPath, "cannot create the report");
      return ExitFailed;
    }
    std::vector<Job> jobs = Plan();
    CatchInterrupts();
    for (const Job& job : jobs) {
      if (!job.refusal.empty()) {
        SourceReport report;
        report.source = job.source;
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
      if (state_.interrupted || InterruptRequested()) break;
    }
    console_.status.Clear();
    // A report that was asked for and is missing lines fails the run: a
    // script that reads it would take what is there for the whole story.
    if (!report_.Close()) {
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
  bool ReportIsASource() const {
    if (options_.reportPath.empty() || options_.reportPath == "-") return false;
    const File report = File::OpenForIdentity(options_.reportPath);
    if (!report.IsOpen()) return false;
    for (const std::string& source : options_.sources) {
      if (File::OpenForIdentity(source).IsSameFile(report)) return true;
    }
    return false;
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

  std::string Refusal(const Job& job, const std::vector<Job>& earlier) {
    if (job.outputName.empty()) return "no file name to name the output after";
    const std::string longestName =
        options_.splitRecordings ? LongestRecordingName(job.outputName) : job.outputName;
    if (!options_.dryRun && !NameFits(longestName)) {
      return "its output name would be longer than a file name may be";
    }
    SourceFile source = OpenSourceFile(job.source);
    if (!source.file.IsOpen()) return OpenFailure(source);
    for (const Job& other : earlier) {
      if (other.refusal.empty() && SameOutputName(other.outputName, job.outputName)) {
        return "its output " + job.outputPath + " would also be that of " + other.source;
      }
    }
    // The names of a source's recordings are known only once it is read.
    if (options_.splitRecordings) return {};
    if (DirectoryExists(job.outputPath)) return "its output " + job.outputPath + " is a folder";
    if (NameTaken(job.outputPath)) {
      if (File::OpenForIdentity(job.outputPath).IsSameFile(source.file)) {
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
    report.kind = source.kind == SourceFile::Kind::Device ? "device" : "file";
    report.size = source.size;

    File output;
    std::string temporaryPath;
    if (!options_.dryRun) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = JoinPath(options_.outputDir, TemporaryName(job.outputName, RandomSuffix()));
        output = File::CreateNew(temporaryPath);
        if (output.IsOpen() || !IsNameTaken(output.Error())) break;
      }
      if (!output.IsOpen()) {
        fail("cannot create " + temporaryPath + ": " + ErrorText(output.Error()));
        return finish();
      }
    }

    RunList runs(frameSize);
    StretchList unreadable;
    FileScanSource in(source.file);
    FileScanOutput fileOut(output);
    NullOutput nullOut;
    FrameLog log(options_.dryRun ? static_cast<ScanOutput&>(nullOut) : fileOut, system);
    ScanOptions scanOptions;
    scanOptions.system = system;
    scanOptions.frameWritten = [&](std::int64_t at) {
      runs.Add(at);
      log.Placed(at);
    };
    scanOptions.windowUnreadable = [&](std::int64_t at, std::int64_t n) { unreadable.Add(at, n); };
    scanOptions.stop = InterruptRequested;
    console_.status.Start(EscapeControls(BaseName(job.source)), source.size);
    const ScanOutcome scan = CopyFrames(
        in, log, source.size,
        [&](std::int64_t position, std::int64_t frames) {
          console_.status.Update(position, frames);
        },
        scanOptions);
    console_.status.Clear();
    report.frames = scan.frames;
    report.runs = runs.runs();
    report.unreadable = unreadable.stretches();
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
        DeleteFilePath(temporaryPath);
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
        DeleteFilePath(temporaryPath);
      }
      console_.Say(job.source, message);
      return finish();
    }

    if (!unreadable.stretches().empty()) {
      std::string list;
      std::size_t shown = 0;
      for (const Stretch& s : unreadable.stretches()) {
        if (shown++ == 10) {
          list += ", ...";
          break;
        }
        list += (shown > 1 ? ", " : "") + std::to_string(s.length) + " bytes at " +
                std::to_string(s.offset);
      }
      const std::size_t count = unreadable.stretches().size();
      fail("could not read " + Plural(static_cast<std::int64_t>(count), "stretch", "stretches") +
           " (" + Megabytes(unreadable.bytes()) + "): " + list);
    }

    if (scan.frames == 0) {
      if (!options_.dryRun) DeleteFilePath(temporaryPath);
      CountOtherSystem(job, source, report);
      if (state_.interrupted) return finish();
      if (report.status.empty()) report.status = "no-frames";
      state_.noFrames = true;
      return finish();
    }

    if (options_.splitRecordings) {
      if (!SplitRecordings(job, source.file, output, temporaryPath, report)) return finish();
    } else if (!options_.dryRun) {
      // Names that differ only in case can be one file in a folder that
      // ignores case; --force must not let a later source replace an output
      // of this run.
      if (const std::string* earlier = options_.force ? WrittenFor(job.outputPath) : nullptr) {
        report.output = temporaryPath;
        fail("its output " + job.outputPath + " is the file just written for " + *earlier +
             "; the frames are in " + temporaryPath);
        return finish();
      }
      if (const std::uint32_t error = RenameFile(temporaryPath, job.outputPath, options_.force)) {
        report.output = temporaryPath;
        fail("cannot name the output " + job.outputPath + ": " + ErrorText(error) +
             "; the frames are in " + temporaryPath);
        return finish();
      }
      report.output = job.outputPath;
      written_.push_back({File::OpenForIdentity(job.outputPath), job.source});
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
                       const std::string& framesPath, SourceReport& report) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < report.recordings.size(); ++i) {
      const std::string name = UntakenName(
          RecordingName(job.outputName, report.recordings[i].first.recorded,
                        static_cast<std::int64_t>(i) + 1),
          takenNames_);
      takenNames_.push_back(name);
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
    for (const std::string& path : paths) {
      std::string refusal;
      if (DirectoryExists(path)) {
        refusal = "its output " + path + " is a folder";
      } else if (NameTaken(path)) {
        if (File::OpenForIdentity(path).IsSameFile(source)) {
          refusal = "it is its own output " + path;
        } else if (!options_.force) {
          refusal = path + " exists (--force replaces it)";
        } else if (const std::string* earlier = WrittenFor(path)) {
          refusal = "its output " + path + " is the file just written for " + *earlier;
        }
      }
      if (!refusal.empty()) return fail(refusal + "; the frames are in " + framesPath);
    }
    const std::int64_t frameSize = FrameSizeOf(options_.system);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      RecordingReport& recording = report.recordings[i];
      std::string temporaryPath;
      File out;
      for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath =
            JoinPath(options_.outputDir, TemporaryName(BaseName(paths[i]), RandomSuffix()));
        out = File::CreateNew(temporaryPath);
        if (out.IsOpen() || !IsNameTaken(out.Error())) break;
      }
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
        DeleteFilePath(temporaryPath);
        return fail("cannot write " + temporaryPath + ": " + ErrorText(error) + rest);
      }
      if (const std::uint32_t renameError = RenameFile(temporaryPath, paths[i], options_.force)) {
        DeleteFilePath(temporaryPath);
        return fail("cannot name the output " + paths[i] + ": " + ErrorText(renameError) + rest);
      }
      recording.output = paths[i];
      written_.push_back({File::OpenForIdentity(paths[i]), job.source});
    }
    frames.Close();
    DeleteFilePath(framesPath);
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
        lines += ListLine(static_cast<std::int64_t>(i) + 1, r, options_.system,
                          EscapeControls(where));
      }
      console_.status.Clear();
      WriteText(stdout, lines);
      std::fflush(stdout);
    }
    recordingPaths_.clear();
  }

  // The source whose output of this run the file at path is, or null.
  const std::string* WrittenFor(const std::string& path) const {
    if (written_.empty()) return nullptr;
    const File existing = File::OpenForIdentity(path);
    for (const WrittenOutput& output : written_) {
      if (output.file.IsSameFile(existing)) return &output.source;
    }
    return nullptr;
  }

  // A source without frames of the chosen system is scanned once more for
  // the other, so that the message can say which option would help.
  void CountOtherSystem(const Job& job, SourceFile& source, SourceReport& report) {
    const DvSystem other = Other(options_.system);
    FileScanSource in(source.file);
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
  Console console_;
  ReportWriter report_;
  RunState state_;
  // Held open so that its identity stays that of the file written.
  struct WrittenOutput {
    File file;
    std::string source;
  };
  std::vector<WrittenOutput> written_;
  // Recording names given in this run, and the paths of the current source's.
  std::vector<std::string> takenNames_;
  std::vector<std::string> recordingPaths_;
};

}  // namespace

int RunProgram(const std::vector<std::string>& arguments) {
  UseBinaryStreams();
  const ParsedArguments parsed = ParseArguments(arguments);
  switch (parsed.action) {
    case ParsedArguments::Action::Help:
      WriteText(stdout, UsageText());
      return ExitRestored;
    case ParsedArguments::Action::Version:
      WriteText(stdout, std::string(ProgramName) + " " + KELMARIN_VERSION + "\n");
      return ExitRestored;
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
