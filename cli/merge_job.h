// The merge (--merge NAME): every source is a transfer of one tape. Each is
// scanned as a source's job scans it, writing nothing; their frames are lined
// up; then every tape frame is built block by block from its copies, read a
// second time, into NAME.dv.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/report.h"
#include "cli/source_job.h"
#include "core/merge.h"

namespace kelmarin::cli {

class MergeJob {
 public:
  // outputName is NAME.dv.
  MergeJob(const RunContext& run, std::string outputName);
  ~MergeJob();

  // Does the whole merge; the sources' report lines and the merge's go to
  // report as they end.
  void Run(ReportWriter& report);
  const JobEnd& end() const { return end_; }
  const MergeReport& report() const { return report_; }

 private:
  struct Reader;

  std::vector<SourceReport> ScanTransfers();
  void JoinChannels(std::size_t transfer);
  void KeepPlaces();
  void NotStarted(std::size_t scanned);
  void LeaveOut(std::vector<SourceReport>& reports);
  bool OpenTransfers();
  bool OpenOutput();
  bool Merge();
  bool MergeFrame(const std::vector<FrameCopy>& copies);
  std::string KeepMerged();
  void Interrupted();
  bool Deliver();
  bool SplitRecordings();
  void Summarise();
  void Fail(const std::string& error);
  double Seconds() const;

  const RunContext run_;
  const Options& options_;
  const std::string outputName_;
  const std::chrono::steady_clock::time_point start_;
  // Where a transfer's frame lies and what it says: what the merge needs of
  // it once the plan is made.
  struct PlacedFrame {
    std::int64_t sourceOffset;
    FrameInfo info;
  };

  std::vector<std::vector<TransferFrame>> transfers_;  // until the plan is made
  std::vector<std::vector<PlacedFrame>> frames_;       // then
  std::vector<std::vector<Stretch>> unreadable_;  // per transfer, never read again
  std::vector<std::int64_t> transferDamage_;      // damaged blocks in each transfer's frames
  std::vector<std::int64_t> scannedSizes_;
  std::vector<FileInfo> scannedFiles_;  // the file each scan read
  MergePlan plan_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::vector<std::uint8_t>> copies_;
  std::vector<std::vector<ByteStretch>> unread_;  // of each copy, as the block choice takes them
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> previous_;  // the merged frame before
  std::vector<FrameMarks> marks_;
  Outputs::Temporary output_;
  std::int64_t bytes_ = 0;
  // The merged frames go to the disk as they come, a step at a time, so
  // that the disk writes while the blocks are chosen rather than after.
  static constexpr std::int64_t WritebackStep = 8 << 20;
  std::int64_t writtenBack_ = 0;
  std::vector<std::string> recordingPaths_;
  MergeReport report_;
  JobEnd end_;
};

}  // namespace kelmarin::cli
