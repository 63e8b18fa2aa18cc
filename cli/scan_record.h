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
      : system_(system), runs_(FrameSizeOf(system)), log_(output, system) {}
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
  // Where each frame of frames() begins in the source; a rejoined frame
  // where it was cut.
  const std::vector<std::int64_t>& sourceOffsets() const {
    return joined_.empty() ? begins_ : placed_;
  }
  // The salvaged frames indexed as the frames are written (WrittenIndex).
  std::vector<Salvaged> SalvagedAsWritten(const RecordingsOfFrames& grouped, bool split) const;
  // Frames cut where a fragment of a disk ends, each right behind a frame
  // written, and the frames that begin a run behind bytes that are none:
  // where the rest of a cut frame may end. Once the scan has ended.
  const std::vector<CutFrame>& cuts() const { return cuts_; }
  const std::vector<RunStart>& runStarts() const { return runStarts_; }
  // Where the scan found blocks of frames outside the frames: the pieces of
  // frames cut more than once.
  const std::vector<std::int64_t>& blocksAt() const { return blocksAt_; }
  // The frames the scan wrote, where they lie in the source and what they
  // say, in its order; before Rejoin.
  std::vector<WholeFrame> WholeFrames() const;
  void FindCuts();
  // The frames joined from cuts, pieces and run starts, each appended to
  // the output from stored on, in their order; the frames lost in pieces.
  // The runs they link follow each other: the frames take the order in
  // which they are written, each chain of linked runs in the order of its
  // first frame in the source.
  void Rejoin(const Rejoining& rejoining, std::int64_t stored);
  // Where each frame, in the order they are written, lies in the output the
  // scan wrote; empty while that is the order it wrote them in.
  const std::vector<std::int64_t>& stored() const { return stored_; }
  // The frames rejoined indexed as the frames are written (WrittenIndex).
  std::vector<Rejoined> RejoinedAsWritten(const RecordingsOfFrames& grouped, bool split) const;

  // What a merge keeps of the frames, once KeepForMerge was asked for
  // before the scan.
  void KeepForMerge() { log_.KeepForMerge(); }
  std::vector<TransferFrame> TakeTransfer() { return std::move(log_.transfer()); }

 private:
  void Place(std::int64_t sourceOffset);
  void CountLost();
  void KeepRecordingsTogether(std::vector<FrameMarks>& frames, std::vector<std::size_t>& index);

  const DvSystem system_;
  RunList runs_;
  FrameLog log_;
  const SectorSource* in_ = nullptr;
  std::vector<std::int64_t> lost_;
  std::vector<Salvaged> salvaged_;
  // Where each frame written begins in the source and ends.
  std::vector<std::int64_t> begins_;
  std::vector<std::int64_t> ends_;
  bool counted_ = false;
  std::vector<std::int64_t> blocksAt_;
  std::vector<CutFrame> cuts_;
  std::vector<std::size_t> cutAfter_;  // the frame each cut lies behind
  std::vector<RunStart> runStarts_;
  std::vector<std::size_t> runFrame_;  // the frame each run start is
  std::vector<std::int64_t> stored_;
  std::vector<Rejoined> joined_;  // frame: in the order of frames()
  std::vector<std::int64_t> placed_;
};

}  // namespace kelmarin::cli
