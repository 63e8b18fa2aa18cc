#include "cli/program.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "cli/console.h"
#include "cli/mapfile.h"
#include "cli/naming.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/sector_source.h"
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
    if (!options_.mapfilePath.empty()) {
      std::string error;
      if (!ReadMapfile(options_.mapfilePath, map_, error)) {
        console_.Say(options_.mapfilePath, "not a ddrescue mapfile: " + error);
        return ExitFailed;
      }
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
    if (!options_.dryRun && !NameFits(job.outputName)) {
      return "its output name would be longer than a file name may be";
    }
    SourceFile source = OpenSourceFile(job.source);
    if (!source.file.IsOpen()) return OpenFailure(source);
    if (!options_.mapfilePath.empty() && map_.covered < source.size) {
      return "the mapfile " + options_.mapfilePath + " covers " + std::to_string(map_.covered) +
             " of its " + std::to_string(source.size) + " bytes";
    }
    for (const Job& other : earlier) {
      if (other.refusal.empty() && SameOutputName(other.outputName, job.outputName)) {
        return "its output " + job.outputPath + " would also be that of " + other.source;
      }
    }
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
    FileScanSource file(source.file);
    SectorSource in(file, source.size, source.sectorSize, map_.unreadable);
    FileScanOutput fileOut(output);
    NullOutput nullOut;
    ScanOptions scanOptions;
    scanOptions.system = system;
    scanOptions.frameWritten = [&](std::int64_t at) { runs.Add(at); };
    scanOptions.stop = InterruptRequested;
    scanOptions.unreadableIn = [&](std::int64_t begin, std::int64_t end,
                                   std::vector<ByteStretch>& into) {
      in.UnreadableIn(begin, end, into);
    };
    scanOptions.salvage = options_.salvage;
    scanOptions.frameLost = [&](std::int64_t at) { report.lostFrames.push_back(at); };
    scanOptions.frameSalvaged = [&](std::int64_t at, std::int64_t frame, int blocks) {
      runs.Skip();
      report.salvaged.push_back({frame, at, blocks});
    };
    console_.status.Start(EscapeControls(BaseName(job.source)), source.size);
    const ScanOutcome scan = CopyFrames(
        in, options_.dryRun ? static_cast<ScanOutput&>(nullOut) : fileOut, source.size,
        [&](std::int64_t position, std::int64_t frames) {
          console_.status.Update(position, frames, in.unreadable().bytes() + in.untried().bytes());
        },
        scanOptions);
    console_.status.Clear();
    report.frames = scan.frames;
    report.runs = runs.runs();
    report.unreadable = in.unreadable().stretches();
    report.untried = in.untried().stretches();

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
    if (!options_.dryRun && !scan.stopped && scan.frames > 0) {
      // The output takes its name only once its frames are on the disk: a
      // crash after the rename must not leave a NAME.dv with holes.
      if (!output.SyncAndClose()) {
        report.output = temporaryPath;
        fail("cannot write " + temporaryPath + ": " + ErrorText(output.Error()) + "; the " +
             keptFrames + " are in " + temporaryPath);
        return finish();
      }
    }
    output.Close();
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

    if (!report.unreadable.empty() || !report.untried.empty()) {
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
        message += "; " + Plural(static_cast<std::int64_t>(report.lostFrames.size()),
                                 "frame", "frames") + " lost (--salvage writes them)";
      }
      if (!report.salvaged.empty()) {
        message += "; " + Plural(static_cast<std::int64_t>(report.salvaged.size()), "frame",
                                 "frames") + " salvaged";
      }
      fail(message);
    }

    if (scan.frames == 0) {
      if (!options_.dryRun) DeleteFilePath(temporaryPath);
      CountOtherSystem(job, in, source, report);
      if (state_.interrupted) return finish();
      if (report.status.empty()) report.status = "no-frames";
      state_.noFrames = true;
      return finish();
    }

    if (!options_.dryRun) {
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
      console_.Say(job.source,
                   Plural(scan.frames, "frame", "frames") + ", " + Megabytes(bytes) + " in " +
                       time +
                       (options_.dryRun ? " (dry run, nothing written)" : " -> " + job.outputPath));
    }
    finish();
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
  ReportWriter report_;
  RunState state_;
  // Held open so that its identity stays that of the file written.
  struct WrittenOutput {
    File file;
    std::string source;
  };
  std::vector<WrittenOutput> written_;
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
