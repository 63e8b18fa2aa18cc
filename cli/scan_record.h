// What the run records of a source's scan, in one place: where each frame
// written came from (its runs), what each frame says about itself, and the
// frames lost to unreadable bytes or salvaged from them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cli/recordings.h"
#include "cli/report.h"
#include "cli/sector_source.h"
#include "core/recover.h"

namespace kelmarin::cli {

class ScanRecord {
 public:
  // The frames reach output through the record.
  ScanRecord(ScanOutput& output, DvSystem system)
      : runs_(FrameSizeOf(system)), log_(output, system) {}
  ScanRecord(const ScanRecord&) = delete;
  ScanRecord& operator=(const ScanRecord&) = delete;

  // The scan's options for the system, wired to this record and to the
  // unreadable stretches that in knows of; salvage as --salvage asks.
  ScanOptions Wire(const SectorSource& in, bool salvage);
  // What the scan writes to.
  ScanOutput& output() { return log_; }

  const RunList& runs() const { return runs_; }
  // Once the scan has ended: what each frame says, with the frames lost
  // before it.
  const std::vector<FrameMarks>& frames();
  const std::vector<std::int64_t>& lostFrames() const { return lost_; }
  // The salvaged frames indexed as the frames are written (WrittenIndex).
  std::vector<Salvaged> SalvagedAsWritten(const RecordingsOfFrames& grouped, bool split) const;
  // What a merge keeps of the frames, once KeepForMerge was asked for
  // before the scan.
  void KeepForMerge() { log_.KeepForMerge(); }
  std::vector<TransferFrame> TakeTransfer() { return std::move(log_.transfer()); }

 private:
  void Place(std::int64_t sourceOffset);
  void CountLost();

  RunList runs_;
  FrameLog log_;
  const SectorSource* in_ = nullptr;
  std::vector<std::int64_t> lost_;
  std::vector<Salvaged> salvaged_;
  // Where each frame written begins in the source and ends.
  std::vector<std::int64_t> begins_;
  std::vector<std::int64_t> ends_;
  bool counted_ = false;
};

}  // namespace kelmarin::cli
