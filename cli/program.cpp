#include "cli/program.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "cli/console.h"
#include "cli/mapfile.h"
#include "cli/merge_job.h"
#include "cli/naming.h"
#include "cli/options.h"
#include "cli/outputs.h"
#include "cli/picture.h"
#include "cli/recordings.h"
#include "cli/report.h"
#include "cli/source_job.h"
#include "platform/files.h"

#ifndef KELMARIN_VERSION
#define KELMARIN_VERSION "0"
#endif

namespace kelmarin::cli {

namespace {

// One source of the run, with the output it will get or why it gets none.
struct Job {
  std::string source;
  std::string outputName;
  std::string outputPath;
  std::string refusal;
  std::optional<std::string> kind;  // known once the source could be opened
  std::optional<std::int64_t> size;
};

// The run: options to a plan, the jobs in order, the exit status.
class Program {
 public:
  explicit Program(const Options& options)
      : options_(options),
        console_(options.progress == Progress::Always ||
                 (options.progress == Progress::Auto && IsTerminal(stderr))),
        outputs_(options.outputDir, options.force, options.dryRun) {}

  int Run() {
    // Before anything is opened: a FIFO or a slow device may keep any step
    // waiting, and each must end when asked to.
    CatchInterrupts();
    if (!outputs_.Open(console_)) return ExitFailed;
    GuardInputs();
    if (!ReadMap()) return InterruptRequested() ? ExitInterrupted : ExitFailed;
    if (ReportOnListing()) {
      console_.Say(options_.reportPath, "--list and the report would both write standard output");
      return ExitUsage;
    }
    if (!OpenPicture()) return ExitFailed;
    if (!OpenReport()) {
      picture_.Abandon();
      return ExitFailed;
    }
    if (!options_.mergeName.empty()) return Merge();
    const std::vector<Job> jobs = Plan();
    if (InterruptRequested()) {
      console_.Say("interrupted before the first source was read");
      CloseReport();
      return ExitInterrupted;
    }
    std::size_t next = 0;
    while (next < jobs.size()) {
      const Job& job = jobs[next++];
      if (!job.refusal.empty()) {
        Refused(job);
        continue;
      }
      SourceJob sourceJob(Context(), job.source, job.outputName);
      report_.Write(sourceJob.Run());
      Add(sourceJob.end());
      // A request that came after the scan's last look, while the output
      // took its name, still ends the run.
      if (end_.interrupted || InterruptRequested()) {
        SayInterrupted(job, jobs, next);
        break;
      }
    }
    console_.status.Clear();
    CloseReport();
    return ExitStatus();
  }

 private:
  int ExitStatus() const {
    if (end_.interrupted || InterruptRequested()) return ExitInterrupted;
    if (end_.failed) return ExitFailed;
    if (end_.noFrames) return ExitNoFrames;
    return ExitRestored;
  }

  // --merge NAME: the sources are transfers of one tape, merged into
  // NAME.dv, which is refused before any scan as a source's output would be.
  int Merge() {
    // One file named twice (or through a link) is one transfer: counted
    // twice it would outvote the others.
    for (std::size_t i = 0; i < options_.sources.size(); ++i) {
      const FileInfo file = Inspect(options_.sources[i]);
      for (std::size_t j = 0; j < i; ++j) {
        if (file.IsSameFile(Inspect(options_.sources[j]))) {
          console_.Say(options_.sources[i],
                       "is the file " + options_.sources[j] + " again: name each transfer once");
          CloseReport();
          return ExitUsage;
        }
      }
    }
    const std::string name = options_.mergeName + ".dv";
    std::string refusal;
    if (!options_.dryRun &&
        !NameFits(options_.splitRecordings
                      ? LongestRecordingName(name, MostRecordings(SourceBytes()))
                      : name)) {
      refusal = "its output name would be longer than a file name may be";
    } else if (options_.splitRecordings) {
      refusal = outputs_.RecordingsRefusal(name, {});
    } else {
      refusal = outputs_.Refusal(name, {});
    }
    if (!refusal.empty()) {
      console_.Say(options_.mergeName, refusal);
      end_.failed = true;
    } else {
      MergeJob job(Context(), name);
      job.Run(report_);
      if (Picturing()) toPicture_(MergeSection(job.report()));
      Add(job.end());
      if (end_.interrupted || InterruptRequested()) {
        console_.Say("interrupted in the merge " + options_.mergeName);
      }
    }
    console_.status.Clear();
    CloseReport();
    return ExitStatus();
  }

  RunContext Context() {
    return {options_, console_, outputs_, map_, Picturing() ? &toPicture_ : nullptr};
  }
  bool Picturing() const { return !options_.picturePath.empty(); }

  // Like the report, the picture replaces nothing but a picture, and is
  // known to before anything is read; it grows as the jobs end and takes
  // its name when the run does.
  bool OpenPicture() {
    const std::string& path = options_.picturePath;
    if (path.empty()) return true;
    const FileInfo target = path == "-" ? FileInfo{} : Inspect(path);
    std::string refusal = OutputRefusal(path, target, "picture");
    if (refusal.empty() && path != "-" && !options_.reportPath.empty() &&
        options_.reportPath != "-" && SameName(path, options_.reportPath)) {
      refusal = "the picture would overwrite the report";
    }
    if (!refusal.empty()) {
      console_.Say(path, refusal);
      return false;
    }
    if (!picture_.Open(path, target)) {
      console_.Say(path, "cannot create the picture: " + picture_.error());
      return false;
    }
    picture_.Write(PictureHead());
    return true;
  }

  // Two names that lead to one file, or would once it is made.
  static bool SameName(const std::string& a, const std::string& b) {
    if (Inspect(a).IsSameFile(Inspect(b))) return true;
    const std::string ta = LinkTarget(a), tb = LinkTarget(b);
    auto folder = [](const std::string& path) {
      return Inspect(FolderOf(path).empty() ? "." : FolderOf(path));
    };
    return SameOutputName(BaseName(ta), BaseName(tb)) && folder(ta).IsSameFile(folder(tb));
  }

  // Nothing is read before the report is known to replace nothing but a
  // report.
  bool OpenReport() {
    const FileInfo reportTarget = options_.reportPath.empty() || options_.reportPath == "-"
                                      ? FileInfo{}
                                      : Inspect(options_.reportPath);
    if (const std::string refusal = OutputRefusal(options_.reportPath, reportTarget, "report");
        !refusal.empty()) {
      console_.Say(options_.reportPath, refusal);
      return false;
    }
    if (!report_.Open(options_.reportPath, reportTarget)) {
      console_.Say(options_.reportPath, "cannot create the report: " + report_.error());
      return false;
    }
    return true;
  }

  // The listing's lines would break the report's JSON Lines, or the report
  // would replace the file that holds the listing: "--report -" is refused
  // with the options, a name for standard output (/dev/stdout, a file the
  // shell redirected it to) here.
  bool ReportOnListing() const {
    if (!options_.list || options_.reportPath.empty()) return false;
    return InspectStandardOutput().IsSameFile(Inspect(options_.reportPath));
  }

  // A report that was asked for and is missing lines fails the run: a
  // script that reads it would take what is there for the whole story.
  void CloseReport() {
    const auto isOutput = [&](const Folder& folder, const std::string& name) {
      return outputs_.WrittenFor(folder, name) != nullptr;
    };
    if (!report_.Close(isOutput)) {
      console_.Say(report_.path() == "-" ? "standard output" : report_.path(),
                   "cannot write the report: " + report_.error());
      end_.failed = true;
    }
    if (!Picturing()) return;
    picture_.Write(PictureTail());
    if (!picture_.Close(isOutput)) {
      console_.Say(picture_.path() == "-" ? "standard output" : picture_.path(),
                   "cannot write the picture: " + picture_.error());
      end_.failed = true;
    }
  }

  // The sources and the mapfile are the user's: no output may take their
  // place.
  void GuardInputs() {
    for (const std::string& source : options_.sources)
      outputs_.Guard(source, "the source " + source);
    if (!options_.mapfilePath.empty()) {
      outputs_.Guard(options_.mapfilePath, "the mapfile " + options_.mapfilePath);
    }
  }

  bool ReadMap() {
    if (options_.mapfilePath.empty()) return true;
    std::string error;
    switch (ReadMapfile(options_.mapfilePath, map_, error, InterruptRequested)) {
      case MapfileRead::Read:
        return true;
      case MapfileRead::Interrupted:
        console_.Say(options_.mapfilePath, "interrupted while the mapfile was read");
        return false;
      case MapfileRead::Failed:
        break;
    }
    console_.Say(options_.mapfilePath, error);
    return false;
  }

  // Why the report or the picture (what) may not be written at path, or
  // nothing.
  std::string OutputRefusal(const std::string& path, const FileInfo& report,
                            const std::string& what) const {
    if (path.empty() || path == "-") return {};
    const std::string the = "the " + what;
    if (report.kind == FileInfo::Kind::Folder) return the + "'s name is a folder";
    for (const std::string& source : options_.sources) {
      const FileInfo s = Inspect(source);
      const bool sameDevice =
          report.Exists() && s.kind == report.kind && s.device == report.device &&
          (s.kind == FileInfo::Kind::BlockDevice || s.kind == FileInfo::Kind::CharDevice);
      if (report.IsSameFile(s) || sameDevice) return the + " would overwrite a source";
      if (const std::string backing = BackingFileOf(s); !backing.empty()) {
        if (Inspect(backing).IsSameFile(report)) {
          return the + " would overwrite the file behind the source " + source;
        }
      }
    }
    if (!options_.mapfilePath.empty() && report.IsSameFile(Inspect(options_.mapfilePath))) {
      return the + " would overwrite the mapfile " + options_.mapfilePath;
    }
    if (report.kind == FileInfo::Kind::BlockDevice) return the + " would overwrite a device";
    // The report and an output of the run would share one name.
    const std::string target = LinkTarget(path);
    const FileInfo reportFolder = Inspect(FolderOf(target).empty() ? "." : FolderOf(target));
    // A merge writes NAME.dv, or its recordings' files, and nothing for
    // each transfer.
    if (!options_.mergeName.empty()) {
      const std::string merged = options_.mergeName + ".dv";
      const bool taken = options_.splitRecordings ? CouldBeRecordingName(BaseName(target), merged)
                                                  : SameOutputName(BaseName(target), merged);
      if (taken && reportFolder.IsSameFile(outputs_.folder().Identity())) {
        return the + " would take the name of the merge's output";
      }
      return {};
    }
    // Recordings' names are known only after their scan; the report takes
    // its name last and never over an output (ReportWriter::Close).
    if (!options_.splitRecordings && reportFolder.IsSameFile(outputs_.folder().Identity())) {
      for (const std::string& source : options_.sources) {
        if (SameOutputName(BaseName(target), OutputName(source))) {
          return the + " would take the name of the output of " + source;
        }
      }
    }
    return {};
  }

  // Everything that refuses a source is decided before the first scan; an
  // interrupt ends the planning where it is.
  std::vector<Job> Plan() {
    std::vector<Job> jobs;
    for (const std::string& source : options_.sources) {
      if (InterruptRequested()) break;
      Job job;
      job.source = source;
      job.outputName = OutputName(source);
      job.outputPath = outputs_.PathOf(job.outputName);
      job.refusal = Open(job);
      jobs.push_back(std::move(job));
    }
    std::int64_t bytes = 0;
    for (const Job& job : jobs) bytes += job.size.value_or(0);
    mostRecordings_ = MostRecordings(bytes);
    for (std::size_t i = 0; i < jobs.size() && !InterruptRequested(); ++i) {
      Job& job = jobs[i];
      if (job.refusal.empty()) job.refusal = Refusal(job, std::span(jobs).first(i));
      if (!job.refusal.empty()) console_.Say(job.source, job.refusal);
    }
    return jobs;
  }

  // Opens the source to learn what it is and how large.
  std::string Open(Job& job) const {
    if (job.outputName.empty()) return "no file name to name the output after";
    SourceFile source = OpenSourceFile(job.source);
    if (!source.file.IsOpen()) return OpenFailure(source);
    job.kind = KindName(source.kind);
    job.size = source.size;
    return {};
  }

  // The most recordings sources of so many bytes could hold: a frame each.
  std::int64_t MostRecordings(std::int64_t bytes) const {
    return std::max<std::int64_t>(1, bytes / FrameSizeOf(options_.system));
  }

  std::int64_t SourceBytes() const {
    std::int64_t bytes = 0;
    for (const std::string& source : options_.sources) {
      SourceFile file = OpenSourceFile(source);
      if (file.file.IsOpen()) bytes += file.size;
    }
    return bytes;
  }

  std::string Refusal(const Job& job, std::span<const Job> earlier) {
    if (!options_.mapfilePath.empty() && map_.covered < *job.size) {
      return "the mapfile " + options_.mapfilePath + " covers " + std::to_string(map_.covered) +
             " of its " + std::to_string(*job.size) + " bytes";
    }
    if (!options_.dryRun &&
        !NameFits(options_.splitRecordings ? LongestRecordingName(job.outputName, mostRecordings_)
                                           : job.outputName)) {
      return "its output name would be longer than a file name may be";
    }
    // Recordings of sources that share a stem take names of their own
    // ("-2"), and are checked against the sources and the mapfile by the
    // names they could take: theirs are known only once a source is read.
    if (options_.splitRecordings) return outputs_.RecordingsRefusal(job.outputName, job.source);
    if (!options_.dryRun) {
      for (const Job& other : earlier) {
        if (other.refusal.empty() && SameOutputName(other.outputName, job.outputName)) {
          return "its output " + job.outputPath + " would also be that of " + other.source;
        }
      }
    }
    // Looks only: nothing at the output's name is opened.
    return outputs_.Refusal(job.outputName, job.source);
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
        end_.interrupted ? "interrupted in " + last.source : "interrupted after " + last.source;
    if (!waiting.empty()) text += "; not started: " + waiting;
    console_.Say(text);
  }

  // A source refused in the plan gets its report line all the same.
  void Refused(const Job& job) {
    SourceReport report;
    report.source = job.source;
    report.kind = job.kind;
    report.size = job.size;
    report.system = options_.system;
    report.status = "failed";
    report.error = job.refusal;
    end_.failed = true;
    report_.Write(report);
    if (Picturing()) toPicture_(SourceSection(report, SourcePicture(report)));
  }

  void Add(const JobEnd& end) {
    end_.failed |= end.failed;
    end_.noFrames |= end.noFrames;
    end_.interrupted |= end.interrupted;
  }

  const Options& options_;
  Mapfile map_;
  Console console_;
  Outputs outputs_;
  ReportWriter report_;
  // The page goes out a section at a time, as the report's lines do: a run
  // of many sources keeps one section at a time.
  ReportWriter picture_{"picture"};
  std::size_t sections_ = 0;
  const PictureSink toPicture_ = [this](const PictureSection& section) {
    picture_.Write(PictureSectionText(section, ++sections_));
  };
  JobEnd end_;
  std::int64_t mostRecordings_ = 1;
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
