// The job of one source: open it, make the temporary output, scan, judge how
// the scan ended, deliver the frames under their names, report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/mapfile.h"
#include "cli/options.h"
#include "cli/outputs.h"
#include "cli/picture.h"
#include "cli/report.h"
#include "cli/source_messages.h"
#include "core/merge.h"
#include "platform/files.h"

namespace kelmarin::cli {

class ScanRecord;

// What the run lends each of its jobs.
struct RunContext {
  const Options& options;
  Console& console;
  Outputs& outputs;
  const Mapfile& map;
  // Where each job leaves its section of the picture (--picture); none
  // without.
  const PictureSink* pictures = nullptr;
};

// How a job ended, for the run's exit status.
struct JobEnd {
  bool failed = false;
  bool noFrames = false;
  bool interrupted = false;
};

class SourceJob {
 public:
  // outputName is NAME.dv in the output folder.
  SourceJob(const RunContext& run, std::string source, std::string outputName);
  ~SourceJob();

  // Does the whole job; the report line of the source.
  SourceReport Run();
  const JobEnd& end() const { return end_; }
  // In a merge (--merge): the frames of the transfer, as the merge keeps them.
  std::vector<TransferFrame>& transfer() { return transfer_; }
  // The file that was read, once opened.
  const FileInfo& identity() const { return identity_; }

 private:
  struct Layers;
  // What a scan that ended in one piece or not makes of the source.
  struct Verdict {
    std::string status;   // "failed", "interrupted", or empty: not decided here
    std::string message;  // said; for a failure also the report's error
    bool deliver = true;  // false: the frames found stay where they are
  };

  bool OpenSource();
  bool OpenTemporaryOutput();
  ScanOutcome Scan();
  void Rejoin(ScanRecord& record, ScanOutput& output, ScanOutcome& scan);
  bool Mend(Rejoining& joined, const std::vector<WholeFrame>& wholes, const ReadAt& read,
            std::int64_t stored);
  std::uint32_t SettleOutput(const ScanOutcome& scan);
  Verdict Judge(const ScanOutcome& scan, std::uint32_t writeError) const;
  std::string UnreadableMessage() const;
  void Tell(const Verdict& verdict);
  void KeepOrDiscard(const ScanOutcome& scan);
  void NoFrames();
  void CountOtherSystem();
  bool Deliver();
  bool DeliverInOrder();
  bool SplitRecordings();
  void Summarise(const ScanOutcome& scan);
  void Picture(const ScanRecord& record, const std::vector<FrameMarks>& frames,
               const RecordingsOfFrames& grouped);
  void AddPicture(const std::vector<std::string>& listing);
  void Fail(const std::string& error);
  SourceReport Finish();
  double Seconds() const;

  const RunContext run_;
  const Options& options_;
  // A transfer of a merge is scanned for its frames and writes nothing of
  // its own.
  const bool merging_;
  const bool writes_;
  const std::string outputName_;
  const std::string outputPath_;
  const std::chrono::steady_clock::time_point start_;
  SourceFile source_;
  Outputs::Temporary output_;
  std::unique_ptr<Layers> layers_;
  std::int64_t endedAt_ = 0;    // where the source first ended before its size
  std::int64_t sizeAfter_ = 0;  // the size it had when the scan was done
  // NAME.dv holds the frames in another order than the scan wrote them.
  bool reordered_ = false;
  std::vector<std::string> recordingPaths_;
  std::unique_ptr<SourcePicture> picture_;
  std::string summary_;  // the summary line said, or that would have been
  SourceReport report_;
  JobEnd end_;
  std::vector<TransferFrame> transfer_;
  FileInfo identity_;
};

}  // namespace kelmarin::cli
