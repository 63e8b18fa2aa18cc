#include "cli/source_job.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "cli/naming.h"
#include "cli/read_ahead.h"
#include "cli/recordings.h"
#include "cli/scan_record.h"
#include "cli/sector_source.h"
#include "cli/source_messages.h"

namespace kelmarin::cli {

namespace {

DvSystem Other(DvSystem system) {
  return system == DvSystem::Dv625_50 ? DvSystem::Dv525_60 : DvSystem::Dv625_50;
}

class NullOutput final : public ScanOutput {
 public:
  std::int64_t Append(const std::uint8_t*, std::int64_t count) override { return count; }
};

}  // namespace

// The source as the scan reads it: the file, checked against the size it
// had, read around bad sectors.
struct SourceJob::Layers {
  Layers(SourceFile& source, const std::vector<Stretch>& knownUnreadable)
      : file(source.file, source.kind == SourceFile::Kind::File),
        checked(file, source.size),
        sectors(checked, source.size, source.sectorSize, knownUnreadable) {}
  SharedReads file;
  SizeCheckedSource checked;
  SectorSource sectors;
};

SourceJob::SourceJob(const RunContext& run, std::string source, std::string outputName)
    : run_(run),
      options_(run.options),
      merging_(!run.options.mergeName.empty()),
      writes_(!run.options.dryRun && !merging_),
      outputName_(std::move(outputName)),
      outputPath_(run.outputs.PathOf(outputName_)),
      start_(std::chrono::steady_clock::now()) {
  report_.source = std::move(source);
  report_.system = options_.system;
}

SourceJob::~SourceJob() = default;

SourceReport SourceJob::Run() {
  if (!OpenSource() || !OpenTemporaryOutput()) return Finish();
  const ScanOutcome scan = Scan();
  const Verdict verdict = Judge(scan, SettleOutput(scan));
  Tell(verdict);
  if (!verdict.deliver) {
    KeepOrDiscard(scan);
  } else if (scan.frames == 0) {
    NoFrames();
  } else if (Deliver()) {
    Summarise(scan);
  }
  return Finish();
}

bool SourceJob::OpenSource() {
  source_ = OpenSourceFile(report_.source);
  if (!source_.file.IsOpen()) {
    Fail(OpenFailure(source_));
    return false;
  }
  report_.kind = KindName(source_.kind);
  report_.size = source_.size;
  if (merging_) identity_ = Inspect(source_.file);
  layers_ = std::make_unique<Layers>(source_, run_.map.unreadable);
  return true;
}

bool SourceJob::OpenTemporaryOutput() {
  if (!writes_) return true;
  output_ = run_.outputs.CreateTemporary(outputName_);
  if (!output_.file.IsOpen()) {
    Fail(output_.CreateFailure());
    return false;
  }
  return true;
}

// Scans the source into the temporary output (nowhere in a dry run) and puts
// what the scan found into the report.
ScanOutcome SourceJob::Scan() {
  NullOutput nowhere;
  FileScanOutput file(output_.file);
  ScanRecord record(!writes_ ? static_cast<ScanOutput&>(nowhere) : file, options_.system);
  if (merging_) record.KeepForMerge();
  SectorSource& in = layers_->sectors;
  // The layers are read on a thread of their own while the scan tests what
  // came before: until the scan returns, what they know comes through ahead.
  ReadAhead ahead(in, &layers_->file);
  ahead.LookForFramesOf(options_.system);
  // A transfer's frames that lost bytes take part in a merge with the
  // blocks that were read.
  ScanOptions scanOptions = record.Wire(in, options_.salvage || merging_);
  scanOptions.unreadableIn = [&ahead](std::int64_t begin, std::int64_t end,
                                      std::vector<ByteStretch>& into) {
    ahead.UnreadableIn(begin, end, into);
  };
  scanOptions.stop = InterruptRequested;
  StatusLine& status = run_.console.status;
  status.Start(EscapeControls(BaseName(report_.source)), source_.size);
  ScanOutcome scan = CopyFrames(
      ahead, record.output(), source_.size,
      [&](std::int64_t position, std::int64_t frames) {
        status.Update(position, frames, ahead.UnreadableBytes());
      },
      scanOptions);
  status.Clear();

  // A source that ended early or changed its size under the scan was not
  // read whole, whatever the scan found.
  StretchSet unreadable = in.unreadable();
  endedAt_ = layers_->checked.end();
  sizeAfter_ = SourceSize(source_.file);
  if (!scan.stopped && !scan.writeFailed) {
    if (endedAt_ < source_.size) {
      unreadable.Add(endedAt_, source_.size);
    } else if (sizeAfter_ > source_.size) {
      unreadable.Add(source_.size, sizeAfter_);
    }
  }
  const bool whole = endedAt_ >= source_.size && sizeAfter_ == source_.size;
  if (!scan.stopped && !scan.writeFailed && whole && !merging_) Rejoin(record, file, scan);
  report_.frames = scan.frames;
  report_.runs = record.runs().runs();
  report_.unreadable = unreadable.stretches();
  report_.untried = in.untried().stretches();
  report_.lostFrames = record.lostFrames();
  const std::vector<FrameMarks>& frames = record.frames();
  const RecordingsOfFrames grouped = GroupRecordings(frames, options_.system);
  const bool split = options_.splitRecordings;
  report_.salvaged = record.SalvagedAsWritten(grouped, split);
  report_.rejoined = record.RejoinedAsWritten(grouped, split);
  report_.recordings = Recordings(frames, grouped, options_.system, split, record.stored());
  report_.damage = Damage(frames, grouped, split);
  if (run_.pictures != nullptr) Picture(record, frames, grouped);
  reordered_ = !record.stored().empty();
  if (merging_) transfer_ = record.TakeTransfer();
  return scan;
}

// Frames the scan wrote that were the parts of two frames get their own
// rest in place of the other's, in the output where the scan wrote them;
// one whose rest cannot be read now stays as it was, and the frame that
// would have taken its last bytes joins nothing: lost. False, the output as the
// scan left it up to what was written, when a write failed or an interrupt
// came.
bool SourceJob::Mend(Rejoining& joined, const std::vector<WholeFrame>& wholes, const ReadAt& read,
                     std::int64_t stored) {
  if (joined.mended.empty()) return true;
  std::vector<std::int64_t> at(wholes.size() + 1, 0);  // where each lies in the output
  for (std::size_t i = 0; i < wholes.size(); ++i) at[i + 1] = at[i] + wholes[i].frameBytes;
  assert(at.back() == stored);
  std::vector<std::uint8_t> rest;
  std::vector<bool> drop(joined.frames.size(), false);
  for (auto m = joined.mended.begin(); m != joined.mended.end();) {
    const FramePart& part = m->parts[1];
    rest.resize(static_cast<std::size_t>(part.bytes));
    if (read(part.offset, part.bytes, rest.data()) != part.bytes) {
      if (InterruptRequested()) return false;
      for (std::size_t k = 0; k < drop.size(); ++k) {
        if (joined.frames[k].parts[0].offset == m->other) drop[k] = true;
      }
      m = joined.mended.erase(m);
      continue;
    }
    if (writes_) {
      File& file = output_.file;
      const std::int64_t over = at[m->frame] + m->parts[0].bytes;
      if (!file.SetPosition(over) || file.Write(rest.data(), part.bytes) != part.bytes) {
        return false;
      }
    }
    ++m;
  }
  DropJoins(joined, drop);
  return !writes_ || output_.file.SetPosition(stored);
}

// Frames cut where a fragment of a disk ends, joined again with their rest
// wherever it lies on the source, read again through the same layers (a
// part on bytes that could not be read joins nothing) and written behind
// the frames the scan wrote.
void SourceJob::Rejoin(ScanRecord& record, ScanOutput& output, ScanOutcome& scan) {
  record.FindCuts();
  if (record.cuts().empty() && record.blocksAt().empty()) return;
  SectorSource& in = layers_->sectors;
  layers_->file.LookForFramesOf(std::nullopt);
  std::vector<ByteStretch> bad;
  const ReadAt read = [&](std::int64_t offset, std::int64_t count,
                          std::uint8_t* into) -> std::int64_t {
    count = std::clamp<std::int64_t>(source_.size - offset, 0, count);
    auto readable = [&] {
      bad.clear();
      in.UnreadableIn(offset, offset + count, bad);
      return bad.empty();
    };
    if (InterruptRequested() || !readable() || !in.SetPosition(offset)) return -1;
    const std::int64_t got = in.Read(into, count);
    return got == count && readable() ? got : -1;
  };
  const std::vector<WholeFrame> wholes = record.WholeFrames();
  Rejoining joined = RejoinCutFrames(record.cuts(), record.runStarts(), record.blocksAt(),
                                     options_.system, read, wholes);
  report_.clusterGrids = joined.grids;
  // An interrupt fails every read: what was joined may be wanting.
  if (InterruptRequested()) {
    scan.stopped = true;
    return;
  }
  std::vector<RejoinedFrame>& joins = joined.frames;
  std::vector<std::uint8_t> frame;
  const std::int64_t stored = scan.bytes;
  if (!Mend(joined, wholes, read, stored)) {
    scan.stopped = InterruptRequested();
    scan.writeFailed = !scan.stopped;
    return;
  }
  // Those not written are left out, and what went on to them goes on to
  // nothing.
  std::vector<bool> drop(joins.size(), false);
  for (std::size_t k = 0; k < joins.size(); ++k) {
    std::int64_t size = 0;
    bool whole = true;
    for (const FramePart& part : joins[k].parts) {
      frame.resize(static_cast<std::size_t>(size + part.bytes));
      // Read once more to be written: a part that cannot be read now joins
      // nothing after all.
      whole = whole && read(part.offset, part.bytes, frame.data() + size) == part.bytes;
      size += part.bytes;
    }
    if (!whole) {
      drop[k] = true;
      if (!InterruptRequested()) continue;
      scan.stopped = true;
      std::fill(drop.begin() + static_cast<std::ptrdiff_t>(k), drop.end(), true);
      break;
    }
    if (writes_ && output.Append(frame.data(), size) != size) {
      // Those written before stay, as the scan's frames do.
      scan.writeFailed = true;
      std::fill(drop.begin() + static_cast<std::ptrdiff_t>(k), drop.end(), true);
      break;
    }
    ++scan.frames;
    scan.bytes += size;
  }
  DropJoins(joined, drop);
  record.Rejoin(joined, stored);
}

// After a write failure the temporary file keeps only whole frames; a file
// that will take its name goes to the disk first, as a crash after the
// rename must not leave a NAME.dv with holes. Split, the frames stay open to
// be read back. Returns the error of the write or sync that failed, or 0.
std::uint32_t SourceJob::SettleOutput(const ScanOutcome& scan) {
  if (!writes_) return 0;
  File& file = output_.file;
  if (scan.writeFailed) {
    const std::uint32_t error = file.Error();
    file.Truncate(scan.bytes);
    file.Close();
    return error;
  }
  if (scan.stopped || scan.frames == 0) {
    file.Close();
  } else if (!options_.splitRecordings && !reordered_ && !file.SyncAndClose()) {
    return file.Error();
  }
  return 0;
}

SourceJob::Verdict SourceJob::Judge(const ScanOutcome& scan, std::uint32_t writeError) const {
  const std::string& temporary = output_.path;
  const std::string kept = Plural(scan.frames, "whole frame", "whole frames");
  if (scan.writeFailed) {
    std::string message = "cannot write " + temporary + ": " + ErrorText(writeError);
    if (scan.frames > 0) message += "; the " + kept + " found so far are in " + temporary;
    return {"failed", message, false};
  }
  if (writeError != 0) {
    return {"failed",
            "cannot write " + temporary + ": " + ErrorText(writeError) + "; the " + kept +
                " are in " + temporary,
            false};
  }
  if (scan.stopped) {
    std::string message = "interrupted";
    if (scan.frames > 0 && writes_) {
      message += "; the " + kept + " found so far are in " + temporary;
    }
    return {"interrupted", message, false};
  }
  const std::int64_t size = source_.size;
  if (endedAt_ < size) {
    return {"failed",
            "the source ended at byte " + std::to_string(endedAt_) + " of " + std::to_string(size) +
                " during the scan",
            true};
  }
  if (sizeAfter_ != size) {
    return {"failed",
            "the source changed its size during the scan, from " + std::to_string(size) + " to " +
                std::to_string(sizeAfter_) + " bytes",
            true};
  }
  if (!report_.unreadable.empty() || !report_.untried.empty()) {
    return {"failed", UnreadableMessage(), true};
  }
  return {};
}

std::string SourceJob::UnreadableMessage() const {
  const SectorSource& in = layers_->sectors;
  return cli::UnreadableMessage(report_, in.unreadable().bytes(), in.untried().bytes());
}

void SourceJob::Tell(const Verdict& verdict) {
  if (verdict.status == "failed") {
    Fail(verdict.message);
  } else if (verdict.status == "interrupted") {
    end_.interrupted = true;
    report_.status = verdict.status;
    run_.console.Say(report_.source, verdict.message);
  }
}

// The frames of a scan that went no further stay in the temporary file, or
// it goes when there are none.
void SourceJob::KeepOrDiscard(const ScanOutcome& scan) {
  if (!writes_) return;
  if (scan.frames > 0) {
    report_.output = output_.path;
  } else {
    run_.outputs.Discard(output_);
  }
}

void SourceJob::NoFrames() {
  if (writes_) run_.outputs.Discard(output_);
  if (report_.lostFrames.empty()) {
    CountOtherSystem();
    if (end_.interrupted) return;
  } else if (report_.unreadable.empty() && report_.untried.empty()) {
    // Frames of this system were seen, none whole; those lost to unreadable
    // bytes have been told of already.
    run_.console.Say(report_.source, "no whole frame" + LostWhereReadable(report_));
  }
  if (report_.status.empty()) report_.status = "no-frames";
  end_.noFrames = true;
}

// A source without frames of the chosen system is scanned once more for the
// other, so that the message can say which option would help.
void SourceJob::CountOtherSystem() {
  const DvSystem other = Other(options_.system);
  NullOutput nowhere;
  ScanOptions scanOptions;
  scanOptions.system = other;
  scanOptions.family = true;
  scanOptions.stop = InterruptRequested;
  Console& console = run_.console;
  console.status.Start(EscapeControls(BaseName(report_.source)) + " (" + SystemTitle(other) + "?)",
                       source_.size);
  ReadAhead ahead(layers_->sectors, &layers_->file);
  ahead.LookForFramesOf(other);
  const ScanOutcome scan = CopyFrames(
      ahead, nowhere, source_.size,
      [&](std::int64_t position, std::int64_t frames) { console.status.Update(position, frames); },
      scanOptions);
  console.status.Clear();
  if (scan.stopped) {
    end_.interrupted = true;
    report_.status = "interrupted";
    console.Say(report_.source, "interrupted");
    return;
  }
  report_.otherSystemFrames = scan.frames;
  console.Say(report_.source, OtherSystemMessage(options_.system, scan.frames));
}

// NAME.dv takes its name, or each recording its file; false when that
// failed and the frames were kept under the temporary name.
bool SourceJob::Deliver() {
  if (merging_) return true;
  if (options_.splitRecordings) return SplitRecordings();
  if (options_.dryRun) return true;
  if (reordered_) return DeliverInOrder();
  if (const std::string refused = run_.outputs.Deliver(output_, outputName_, report_.source);
      !refused.empty()) {
    report_.output = output_.path;
    Fail(refused + "; the frames are in " + output_.path);
    return false;
  }
  report_.output = outputPath_;
  return true;
}

// With frames rejoined, the temporary file holds them behind those the scan
// wrote: NAME.dv is a copy in the order the frames are written, made and
// named by the rules of a recording's file, and the temporary file goes.
bool SourceJob::DeliverInOrder() {
  Outputs& outputs = run_.outputs;
  const std::string& framesPath = output_.path;
  auto keep = [&] {
    output_.file.Close();
    report_.output = framesPath;
  };
  if (const std::string refusal = outputs.Refusal(outputName_, report_.source); !refusal.empty()) {
    keep();
    Fail(refusal + "; the frames are in " + framesPath);
    return false;
  }
  std::vector<Stretch> pieces;
  for (const RecordingReport& r : report_.recordings) {
    for (const Stretch& piece : r.pieces) AppendJoined(pieces, piece);
  }
  bool stopped = false;
  const std::string error = outputs.WriteCopy(output_.file, pieces, outputName_, report_.source,
                                              InterruptRequested, stopped);
  if (stopped) {
    keep();
    end_.interrupted = true;
    report_.status = "interrupted";
    run_.console.Say(report_.source, "interrupted; the frames are in " + framesPath);
    return false;
  }
  if (!error.empty()) {
    keep();
    Fail(error + "; the frames are in " + framesPath);
    return false;
  }
  output_.file.Close();
  outputs.Discard(output_);
  report_.output = outputPath_;
  return true;
}

// Every recording gets its file from the frames in the temporary file, by
// the rules of NAME.dv. What can be told from the names alone refuses the
// source before any file is written; a file that cannot be written or named
// leaves that recording and those after it in the temporary file.
bool SourceJob::SplitRecordings() {
  Outputs& outputs = run_.outputs;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < report_.recordings.size(); ++i) {
    names.push_back(outputs.TakeName(RecordingName(
        outputName_, report_.recordings[i].first.recorded, static_cast<std::int64_t>(i) + 1)));
    recordingPaths_.push_back(outputs.PathOf(names.back()));
  }
  if (options_.dryRun) return true;
  const std::string& framesPath = output_.path;
  auto fail = [&](const std::string& error) {
    output_.file.Close();
    report_.output = framesPath;
    Fail(error);
    return false;
  };
  for (const std::string& name : names) {
    if (const std::string refusal = outputs.Refusal(name, report_.source); !refusal.empty()) {
      return fail(refusal + "; the frames are in " + framesPath);
    }
  }
  const Outputs::Split split =
      outputs.WriteRecordings(output_.file, report_.recordings, names, report_.source,
                              InterruptRequested);
  if (split.interrupted) {
    output_.file.Close();
    report_.output = framesPath;
    end_.interrupted = true;
    report_.status = "interrupted";
    run_.console.Say(report_.source, "interrupted; " + split.Rest(framesPath));
    return false;
  }
  if (!split.error.empty()) return fail(split.error + "; " + split.Rest(framesPath));
  output_.file.Close();
  outputs.Discard(output_);
  return true;
}

void SourceJob::Summarise(const ScanOutcome& scan) {
  if (report_.status.empty()) {
    report_.status = merging_ ? "scanned" : options_.dryRun ? "dry-run" : "restored";
  }
  std::string destination = outputPath_;
  if (options_.splitRecordings) {
    destination = recordingPaths_.empty() ? std::string() : recordingPaths_.front();
    if (recordingPaths_.size() > 1) {
      destination += " and " + Plural(recordingPaths_.size() - 1, "more file", "more files");
    }
  }
  summary_ = SummaryLine(report_, scan.bytes, Seconds()) +
             (merging_          ? " (read for the merge)"
              : options_.dryRun ? " (dry run, nothing written)"
                                : " -> " + destination);
  if (!options_.quiet) run_.console.Say(report_.source, summary_);
}

void SourceJob::Fail(const std::string& error) {
  run_.console.Say(report_.source, error);
  report_.status = "failed";
  report_.error = error;
  end_.failed = true;
}

// Without --split recording every recording went where the frames went;
// --list shows each where it went or, in a dry run, would go.
SourceReport SourceJob::Finish() {
  if (!options_.splitRecordings) {
    for (RecordingReport& r : report_.recordings) r.output = report_.output;
  }
  std::vector<std::string> lines;
  if ((options_.list || run_.pictures != nullptr) && !merging_) {
    for (std::size_t i = 0; i < report_.recordings.size(); ++i) {
      const RecordingReport& r = report_.recordings[i];
      std::string where = r.output.value_or("");
      if (options_.dryRun) {
        where = options_.splitRecordings && i < recordingPaths_.size() ? recordingPaths_[i]
                                                                       : outputPath_;
      }
      lines.push_back(
          ListLine(static_cast<std::int64_t>(i) + 1, r, options_.system, EscapeControls(where)));
    }
  }
  if (options_.list && !merging_) {
    std::string text;
    for (const std::string& line : lines) text += line;
    if (!run_.console.List(text)) end_.failed = true;
  }
  report_.seconds = Seconds();
  AddPicture(lines);
  return report_;
}

// The picture takes each frame once, as the report's lists place it: where
// it lies in the source, its recording, its damage, the frames its
// recording misses before it.
void SourceJob::Picture(const ScanRecord& record, const std::vector<FrameMarks>& frames,
                        const RecordingsOfFrames& grouped) {
  picture_ = std::make_unique<SourcePicture>(report_);
  const std::vector<std::int64_t> index = WrittenIndex(grouped, options_.splitRecordings);
  const std::vector<std::int64_t>& offsets = record.sourceOffsets();
  std::vector<const Timecode*> last(grouped.count, nullptr);
  for (std::size_t i = 0; i < frames.size() && i < offsets.size(); ++i) {
    const FrameInfo& info = frames[i].info;
    const std::int64_t written = index[i];
    PictureFrame f;
    f.sourceOffset = offsets[i];
    f.bytes = FrameBytes(info, options_.system);
    f.recording = grouped.recording[i];
    f.videoOdd = info.videoOddSequences;
    f.videoEven = info.videoConcealed + info.videoErrors - f.videoOdd;
    f.audio = info.audioErrors;
    const auto frameIs = [written](const auto& entry) { return entry.frame < written; };
    const auto salvaged =
        std::partition_point(report_.salvaged.begin(), report_.salvaged.end(), frameIs);
    f.salvaged = salvaged != report_.salvaged.end() && salvaged->frame == written;
    if (frames[i].rejoined) {
      const auto joined =
          std::partition_point(report_.rejoined.begin(), report_.rejoined.end(), frameIs);
      if (joined != report_.rejoined.end() && joined->frame == written) {
        for (const FramePart& part : joined->parts) f.parts.push_back(part.offset);
      }
    }
    f.missingBefore = frames[i].lostBefore;
    const Timecode*& before = last[f.recording];
    if (before != nullptr && info.timecode) {
      const std::int64_t step = FramesAfter(*before, *info.timecode, options_.system);
      if (grouped.lone[i] || step == 0) {
        f.timecodeJump = true;
      } else {
        f.missingBefore = std::max(f.missingBefore, step - 1);
      }
    }
    if (info.timecode && !grouped.lone[i]) before = &*info.timecode;
    picture_->Frame(written, f);
  }
}

// The section shows what the run said of the source: the summary line and
// the listing as --list has them.
void SourceJob::AddPicture(const std::vector<std::string>& listing) {
  if (run_.pictures == nullptr) return;
  PictureSection section =
      SourceSection(report_, picture_ ? std::move(*picture_) : SourcePicture(report_));
  section.summary = summary_;
  if (!merging_) {
    section.listing.clear();
    for (std::size_t i = 0; i < listing.size() && i < MostListed; ++i) {
      section.listing.push_back(listing[i].substr(0, listing[i].size() - 1));
    }
  }
  (*run_.pictures)(section);
}

double SourceJob::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace kelmarin::cli
