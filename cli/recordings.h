// The recordings of a source as the program reports, names, lists and
// writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stretch.h"
#include "core/merge.h"
#include "core/recordings.h"
#include "platform/files.h"

namespace kelmarin::cli {

// What every frame written says about itself, in output order. The scan's
// output passes each frame through here on its way out.
class FrameLog final : public ScanOutput {
 public:
  FrameLog(ScanOutput& output, DvSystem system) : output_(output), system_(system) {}
  // Wires the scan to the log: what the frame test read of a frame reaches
  // it before the frame does.
  void Attach(ScanOptions& options);
  std::int64_t Append(const std::uint8_t* from, std::int64_t count) override;
  // Where the frame just appended began in the source.
  void Placed(std::int64_t sourceOffset);
  // Frames that the source could have held between frame and the one
  // before it, known once the scan has ended.
  void SetLostBefore(std::size_t frame, std::int64_t lost) { frames_[frame].lostBefore = lost; }
  // The bytes of the frame just appended.
  std::int64_t LastSize() const;
  const std::vector<FrameMarks>& frames() const { return frames_; }
  // The frames in another order, or with more of them, once the scan ended.
  void Replace(std::vector<FrameMarks> frames) { frames_ = std::move(frames); }
  DvSystem system() const { return system_; }
  // Keeps, besides, what a merge needs of every frame: where it lies and
  // its content in short.
  void KeepForMerge() { merging_ = true; }
  std::vector<TransferFrame>& transfer() { return transfer_; }

 private:
  ScanOutput& output_;
  DvSystem system_;
  std::vector<FrameMarks> frames_;
  // The frame that the scan told of, with what it says (a salvaged frame's
  // from its own copies); a frame that comes without is read here.
  const std::uint8_t* read_ = nullptr;
  FrameInfo info_;
  bool merging_ = false;
  std::vector<TransferFrame> transfer_;
};

struct RecordingReport {
  std::optional<std::string> output;
  // Counted over the source's frames in the order they are written: in the
  // output, or split, across the recordings' files one after another.
  std::int64_t outputOffset = 0;
  std::int64_t firstFrame = 0;
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  // Where its bytes lie in the output the scan wrote, in the recording's
  // order, pieces that touch joined.
  std::vector<Stretch> pieces;
  FrameKind kind = FrameKind::Unknown;  // the one its frames tell, if any
  // Its first and last frames that are not lone: what they say is the
  // recording's.
  FrameInfo first;
  FrameInfo last;
  std::int64_t damagedFrames = 0;
  std::int64_t rejoinedFrames = 0;
  // Frames that its first and last timecodes span and it does not hold;
  // unknown without them.
  std::optional<std::int64_t> missingFrames;
};

struct DamageReport {
  std::int64_t frame;
  int videoConcealed;
  int videoErrors;
  int audioErrors;
  bool operator==(const DamageReport&) const = default;
};

// The recordings that the frames form, as GroupRecordings grouped them, in
// the order of their first frames. Split, each is one entry with all its
// frames, whose pieces may lie apart in the output; not split, where the
// output keeps the frames in source order, each stretch of a recording's
// frames that lie together is an entry of its own, in output order.
// stored: where each frame lies in the output the scan wrote, when that is
// not the frames one after another.
std::vector<RecordingReport> Recordings(const std::vector<FrameMarks>& frames,
                                        const RecordingsOfFrames& grouped, DvSystem system,
                                        bool split, std::span<const std::int64_t> stored = {});
// The frames with damage, indexed as the frames are written (see
// WrittenIndex).
std::vector<DamageReport> Damage(const std::vector<FrameMarks>& frames,
                                 const RecordingsOfFrames& grouped, bool split);
// Each frame's index in the order the frames are written: the output's, or
// split, across the recordings' files one after another.
std::vector<std::int64_t> WrittenIndex(const RecordingsOfFrames& grouped, bool split);

// "NAME.2003-07-19_21-04-05.dv" after the recording time of its first frame,
// else "NAME.007.dv" after its ordinal (from 1); outputName is NAME.dv.
std::string RecordingName(std::string_view outputName, const std::optional<RecordedAt>& start,
                          std::int64_t ordinal);
// The longest name a recording can get in a run of at most mostRecordings
// recordings: RecordingName's, with the "-2" and the like of UntakenName.
std::string LongestRecordingName(std::string_view outputName, std::int64_t mostRecordings);
// name, or name with "-2", "-3", ... before ".dv", whichever taken does not
// hold yet (compared as SameOutputName does).
std::string UntakenName(const std::string& name, const std::vector<std::string>& taken);

// The bytes of a frame of the system as the scan wrote it.
std::int64_t FrameBytes(const FrameInfo& frame, DvSystem system);

// "DV", "DVCPRO", "DVCPRO50", "DVCPRO HD"; empty when unknown.
std::string FormatName(FrameKind kind);
// "720x576", "1440x1080", "960x720", ... as kind and system give it; empty
// when unknown.
std::string PictureSize(FrameKind kind, DvSystem system);

std::string IsoDateTime(const RecordedAt& at);       // 2003-07-19T21:04:05
std::string TimecodeText(const Timecode& timecode);  // 09:59:58:07

// One line of --list, newline included: ordinal, start, first and last
// timecode, duration, frames, damaged frames, output, format, picture,
// separated by tabs; "-" for what is unknown.
std::string ListLine(std::int64_t ordinal, const RecordingReport& recording, DvSystem system,
                     std::string_view output);

}  // namespace kelmarin::cli
