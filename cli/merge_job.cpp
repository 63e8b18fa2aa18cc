#include "cli/merge_job.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "cli/naming.h"
#include "cli/read_ahead.h"
#include "cli/recordings.h"
#include "cli/sector_source.h"
#include "cli/shared_reads.h"

namespace kelmarin::cli {

namespace {

// 1,204: the summary's counts are read by people.
std::string Thousands(std::int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t left = digits.size() - i;
    if (i > 0 && digits[i - 1] != '-' && left % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::int64_t DamagedBlocks(const FrameInfo& info) {
  return std::int64_t{info.videoConcealed} + info.videoErrors + info.audioErrors;
}

// "1000-1999, 5000-5511": where a transfer failed, for the message that says so.
std::string ByteRanges(const std::vector<Stretch>& stretches) {
  std::string text;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (i == 5) return text + ", ...";
    text += (i > 0 ? ", " : "") + std::to_string(stretches[i].offset) + "-" +
            std::to_string(stretches[i].offset + stretches[i].length - 1);
  }
  return text;
}

// A transfer read once more front to back on a thread of its own, through
// the same layers as a frame read on its own, in long pieces that the block
// choice takes its copies from where they lie. On cached transfers a read of
// each frame costs a call and a copy out of the page cache on the merge's
// own core, most of the merge's time; here the thread reads on while the
// blocks are chosen, and the merge, whenever it waits, reads parts of the
// piece to come.
struct Stream {
  // Short pieces keep a ring small enough for a few transfers at once, and
  // long enough that two threads share each read.
  static constexpr std::int64_t PieceSize = 1 << 20;
  static constexpr std::int64_t RingBytes =
      LendingSource::Headroom + ReadAhead::PiecesFor(PieceSize) * PieceSize;

  Stream(SourceFile& source, const std::vector<Stretch>& unreadable)
      : shared(source.file, source.kind == SourceFile::Kind::File),
        sectors(shared, source.size, source.sectorSize, unreadable),
        ahead(sectors, &shared, PieceSize) {}

  SharedReads shared;
  SectorSource sectors;
  ReadAhead ahead;
  LendingSource::Piece piece{nullptr, 0, false};
  std::int64_t offset = 0;  // of the piece lent, in the transfer
  std::int64_t kept = 0;    // bytes in front of it, still lent
  bool started = false;
};

}  // namespace

// A transfer read the second time, for its copies of the tape's frames:
// through the sector reader, which never reads again what the scan could not
// and knows which bytes of each copy are missing. Whatever does not come as
// the scan read it (the file gone, changed, cut short, sectors that fail
// now) is told, as a merge without those copies would be silently short of
// frames or blocks.
struct MergeJob::Reader {
  Reader(const std::string& name, const FileInfo& scannedFile, std::int64_t scannedSize,
         const std::vector<Stretch>& unreadable)
      : path(name),
        scanned(scannedFile),
        source(OpenSourceFile(path)),
        file(source.file),
        sectors(file, source.size, source.sectorSize, unreadable),
        known(sectors.unreadable()) {
    if (!source.file.IsOpen()) {
      failure = "cannot open " + path + " again: " + OpenFailure(source);
    } else if (scanned.Exists() && !Inspect(source.file).IsSameFile(scanned)) {
      // Another file of the same size under the name would pass for it.
      failure = path + " is another file than the one scanned";
    } else if (source.size != scannedSize) {
      failure = path + " changed since its scan: it was " + std::to_string(scannedSize) +
                " bytes, and is " + std::to_string(source.size);
    }
  }

  // Reads count bytes at offset into into, and which of them are missing as
  // offsets in them; false, with failure set, when they did not all come as
  // in the scan.
  bool Read(std::int64_t offset, std::uint8_t* into, std::int64_t count,
            std::vector<ByteStretch>& unread) {
    if (!failure.empty()) return false;
    const std::int64_t got = sectors.SetPosition(offset) ? sectors.Read(into, count) : -1;
    if (got != count) {
      failure = "cannot read " + path + " again: it ends before byte " +
                std::to_string(offset + count) + ", where its scan found a frame";
      return false;
    }
    if (sectors.unreadable().bytes() != known.bytes() || !sectors.untried().empty()) {
      StretchSet fresh = sectors.unreadable();
      for (const Stretch& s : known.stretches()) fresh.Remove(s.offset, s.offset + s.length);
      for (const Stretch& s : sectors.untried().stretches())
        fresh.Add(s.offset, s.offset + s.length);
      failure = "cannot read " + path +
                " again: bytes that its scan read fail now: " + ByteRanges(fresh.stretches());
      return false;
    }
    unread.clear();
    std::vector<ByteStretch> stretches;
    sectors.UnreadableIn(offset, offset + count, stretches);
    for (const ByteStretch& s : stretches) {
      const std::int64_t begin = std::max(s.offset, offset);
      const std::int64_t end = std::min(s.offset + s.length, offset + count);
      if (begin < end) unread.push_back({begin - offset, end - begin});
    }
    return true;
  }

  // With the transfer streamed: the copy's bytes where the stream lends
  // them, and a copy behind the stream, or a second one of the transfer
  // for one tape frame (lent must hold whatever was lent before it), read
  // into buffer; null, with failure set, as Read fails.
  const std::uint8_t* Copy(std::int64_t offset, std::int64_t count, bool lent,
                           std::vector<std::uint8_t>& buffer, std::vector<ByteStretch>& unread) {
    if (!failure.empty()) return nullptr;
    if (stream && !lent && !(stream->started && offset < stream->offset - stream->kept)) {
      return Lend(offset, count, unread);
    }
    buffer.resize(static_cast<std::size_t>(count));
    if (!stream) return Read(offset, buffer.data(), count, unread) ? buffer.data() : nullptr;
    // Frames out of their order in a transfer are rare: a file of their
    // own for them only then.
    if (!behind) behind = std::make_unique<Reader>(path, scanned, source.size, known.stretches());
    if (!behind->Read(offset, buffer.data(), count, unread)) {
      failure = behind->failure;
      return nullptr;
    }
    return buffer.data();
  }

  const std::uint8_t* Lend(std::int64_t offset, std::int64_t count,
                           std::vector<ByteStretch>& unread) {
    Stream& s = *stream;
    while (offset + count > s.offset + s.piece.count) {
      if (s.started && s.piece.last) {
        failure = "cannot read " + path + " again: it ends before byte " +
                  std::to_string(offset + count) + ", where its scan found a frame";
        return nullptr;
      }
      const std::int64_t end = s.offset + s.piece.count;
      const std::int64_t keep = std::max<std::int64_t>(end - offset, 0);
      assert(keep < LendingSource::Headroom);
      s.piece = s.ahead.Next(keep);
      s.offset = end;
      s.kept = keep;
      s.started = true;
    }
    unread.clear();
    s.ahead.UnreadableIn(offset, offset + count, unread);
    if (!unread.empty()) {
      StretchSet fresh;
      for (const ByteStretch& u : unread) fresh.Add(u.offset, u.offset + u.length);
      for (auto k = known.From(offset); k != nullptr && k->first < offset + count;
           k = known.From(k->second)) {
        fresh.Remove(k->first, k->second);
      }
      if (!fresh.empty()) {
        failure = "cannot read " + path +
                  " again: bytes that its scan read fail now: " + ByteRanges(fresh.stretches());
        return nullptr;
      }
      for (ByteStretch& u : unread) u.offset -= offset;
    }
    return s.piece.bytes + (offset - s.offset);
  }

  std::string path;
  FileInfo scanned;  // the file that the scan read
  SourceFile source;
  FileScanSource file;
  SectorSource sectors;
  const StretchSet known;
  std::string failure;
  std::unique_ptr<Reader> behind;
  std::unique_ptr<Stream> stream;
};

MergeJob::MergeJob(const RunContext& run, std::string outputName)
    : run_(run),
      options_(run.options),
      outputName_(std::move(outputName)),
      start_(std::chrono::steady_clock::now()) {
  report_.name = options_.mergeName;
  report_.merged.system = options_.system;
}

MergeJob::~MergeJob() = default;

void MergeJob::Run(ReportWriter& report) {
  std::vector<SourceReport> reports = ScanTransfers();
  if (!end_.interrupted) {
    plan_ = PlanMerge(transfers_);
    KeepPlaces();
    LeaveOut(reports);
  }
  for (const SourceReport& r : reports) report.Write(r);
  if (end_.interrupted) {
    NotStarted(reports.size());
    report_.status = "interrupted";
    report_.seconds = Seconds();
    report.Write(report_);
    return;
  }
  if (plan_.frames.empty()) {
    report_.status = "no-frames";
    run_.console.Say(options_.mergeName, "no frame to merge");
    end_.noFrames = true;
  } else if (OpenTransfers() && OpenOutput() && Merge() && Deliver()) {
    Summarise();
  }
  report_.seconds = Seconds();
  report.Write(report_);
}

// Each transfer is scanned as a source is, writing nothing.
std::vector<SourceReport> MergeJob::ScanTransfers() {
  std::vector<SourceReport> reports;
  for (const std::string& source : options_.sources) {
    SourceJob job(run_, source, outputName_);
    reports.push_back(job.Run());
    end_.failed |= job.end().failed;
    end_.noFrames |= job.end().noFrames;
    end_.interrupted |= job.end().interrupted;
    transfers_.push_back(std::move(job.transfer()));
    scannedSizes_.push_back(reports.back().size.value_or(0));
    scannedFiles_.push_back(job.identity());
    std::vector<Stretch> unreadable = reports.back().unreadable;
    const std::vector<Stretch>& untried = reports.back().untried;
    unreadable.insert(unreadable.end(), untried.begin(), untried.end());
    unreadable_.push_back(std::move(unreadable));
    JoinChannels(transfers_.size() - 1);
    std::int64_t damaged = 0;
    for (const TransferFrame& f : transfers_.back()) damaged += DamagedBlocks(f.info);
    transferDamage_.push_back(damaged);
    if (end_.interrupted) break;
  }
  return reports;
}

// A family frame whose packs were lost comes from the scan as its channels,
// each a frame of one channel, and would stand beside the other transfers'
// copies of it as frames of their own. The channel bits of their blocks
// still tell: channels 0 and 1 (and 2 and 3) one after another in the
// source are one frame, whose record is read anew.
void MergeJob::JoinChannels(std::size_t t) {
  std::vector<TransferFrame>& frames = transfers_[t];
  const std::int64_t channelBytes = FrameSizeOf(options_.system);
  auto next = [&](std::size_t at, std::size_t k) {
    const std::size_t i = at + k;
    return i < frames.size() && frames[i].info.channels == 1 && frames[i].info.channel == k &&
           frames[i].sourceOffset ==
               frames[at].sourceOffset + static_cast<std::int64_t>(k) * channelBytes;
  };
  std::unique_ptr<Reader> reader;
  std::vector<std::uint8_t> bytes;
  std::vector<ByteStretch> unread;
  // In place: a transfer's records are most of the merge's memory.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < frames.size();) {
    const std::size_t channels = !next(at, 0) || !next(at, 1) ? 1
                                 : next(at, 2) && next(at, 3) ? 4
                                                              : 2;
    if (channels > 1 && !reader) {
      reader = std::make_unique<Reader>(options_.sources[t], scannedFiles_[t], scannedSizes_[t],
                                        unreadable_[t]);
    }
    bytes.resize(channels * static_cast<std::size_t>(channelBytes));
    if (channels == 1 || !reader->Read(frames[at].sourceOffset, bytes.data(),
                                       static_cast<std::int64_t>(bytes.size()), unread)) {
      frames[kept++] = frames[at++];
      continue;
    }
    TransferFrame frame;
    frame.sourceOffset = frames[at].sourceOffset;
    frame.info = frames[at].info;
    for (std::size_t c = 1; c < channels; ++c) frame.info.AddDamage(frames[at + c].info);
    frame.info.channels = static_cast<std::uint8_t>(channels);
    SampleContent(bytes.data(), options_.system, frame);
    frames[kept++] = frame;
    at += channels;
  }
  frames.resize(kept);
}

// The content digests serve the plan alone, and are most of a frame's
// record: what the merge keeps of each frame while it reads the transfers
// again is where it lies and what it says.
void MergeJob::KeepPlaces() {
  for (std::vector<TransferFrame>& frames : transfers_) {
    std::vector<PlacedFrame>& placed = frames_.emplace_back();
    placed.reserve(frames.size());
    for (const TransferFrame& f : frames) placed.push_back({f.sourceOffset, f.info});
    std::vector<TransferFrame>().swap(frames);
  }
  transfers_.clear();
}

// The scans stopped at an interrupt after scanned transfers: which were
// never read, for the run that is to come.
void MergeJob::NotStarted(std::size_t scanned) {
  std::string text = "interrupted in " + options_.sources[scanned - 1];
  for (std::size_t t = scanned; t < options_.sources.size(); ++t) {
    if (t - scanned == 10) {
      text += ", ...";
      break;
    }
    text += (t == scanned ? "; not started: " : ", ") + options_.sources[t];
  }
  run_.console.Say(text);
}

// A transfer that shares no frame with the transfers merged, or shows other
// pictures at their timecodes, is of another tape: it fails, and the others
// merge.
void MergeJob::LeaveOut(std::vector<SourceReport>& reports) {
  for (std::size_t t = 0; t < reports.size(); ++t) {
    if (!plan_.leftOut[t] || frames_[t].empty()) continue;
    const std::string error =
        plan_.otherTape[t]
            ? "shows other pictures at the timecodes of the transfers merged: a transfer of "
              "another tape, left out of the merge"
            : "shares no frame with the transfers merged; left out of the merge";
    run_.console.Say(reports[t].source, error);
    reports[t].status = "failed";
    reports[t].error = error;
    end_.failed = true;
  }
}

// Every transfer that takes part is opened again before anything is
// written: one that cannot be (gone, changed, too many files open at once)
// fails the merge rather than leave its frames out.
bool MergeJob::OpenTransfers() {
  for (std::size_t t = 0; t < frames_.size(); ++t) {
    readers_.push_back(nullptr);
    report_.sources.push_back({options_.sources[t], 0, 0});
    if (plan_.leftOut[t] || frames_[t].empty()) continue;
    readers_.back() = std::make_unique<Reader>(options_.sources[t], scannedFiles_[t],
                                               scannedSizes_[t], unreadable_[t]);
    if (!readers_.back()->failure.empty()) {
      Fail(readers_.back()->failure);
      return false;
    }
  }
  // The transfers whose frames fill the most of them are streamed, as many
  // as the ring of one scan holds: the merge needs no more memory than the
  // scans did. A transfer mostly of other bytes (a disk image) is read a
  // frame at a time, as it would be read mostly in vain.
  std::vector<std::pair<std::int64_t, std::size_t>> framed;
  for (std::size_t t = 0; t < frames_.size(); ++t) {
    if (!readers_[t]) continue;
    std::int64_t bytes = 0;
    for (const PlacedFrame& f : frames_[t]) bytes += FrameBytes(f.info, options_.system);
    if (2 * bytes >= readers_[t]->source.size) framed.push_back({bytes, t});
  }
  std::sort(framed.rbegin(), framed.rend());
  std::int64_t room = LendingSource::Headroom +
                      ReadAhead::PiecesFor(ReadAhead::PieceSize) * ReadAhead::PieceSize;
  for (const auto& [bytes, t] : framed) {
    if (room < Stream::RingBytes) break;
    room -= Stream::RingBytes;
    Reader& reader = *readers_[t];
    reader.stream = std::make_unique<Stream>(reader.source, reader.known.stretches());
  }
  return true;
}

bool MergeJob::OpenOutput() {
  if (options_.dryRun) return true;
  output_ = run_.outputs.CreateTemporary(outputName_);
  if (!output_.file.IsOpen()) {
    Fail(output_.CreateFailure());
    return false;
  }
  return true;
}

// Every tape frame in tape order, each from its copies; false when the
// merge went no further (a write failed, an interrupt), its frames kept.
bool MergeJob::Merge() {
  std::int64_t total = 0;
  for (const std::vector<FrameCopy>& copies : plan_.frames) {
    total += FrameBytes(frames_[static_cast<std::size_t>(copies.front().transfer)]
                               [static_cast<std::size_t>(copies.front().frame)]
                                   .info,
                        options_.system);
  }
  StatusLine& status = run_.console.status;
  status.Start(EscapeControls(options_.mergeName) + " (merge)", total);
  for (const std::vector<FrameCopy>& copies : plan_.frames) {
    if (InterruptRequested()) {
      Interrupted();
      return false;
    }
    if (!MergeFrame(copies)) return false;
    status.Update(bytes_, report_.frames);
  }
  status.Clear();
  // The streams read no further, and their rings are free for what follows.
  readers_.clear();
  const RecordingsOfFrames grouped = GroupRecordings(marks_, options_.system);
  report_.merged.recordings =
      Recordings(marks_, grouped, options_.system, options_.splitRecordings);
  report_.merged.damage = Damage(marks_, grouped, options_.splitRecordings);
  return true;
}

// The merge went no further: the frames merged so far stay in the
// temporary file, or it goes when there are none. What to add to the
// message that says so.
std::string MergeJob::KeepMerged() {
  if (options_.dryRun) return {};
  output_.file.Close();
  if (report_.frames == 0) {
    run_.outputs.Discard(output_);
    return {};
  }
  report_.output = output_.path;
  return "; the " + Thousands(report_.frames) + " frames merged so far are in " + output_.path;
}

void MergeJob::Interrupted() {
  run_.console.status.Clear();
  end_.interrupted = true;
  report_.status = "interrupted";
  run_.console.Say(options_.mergeName, "interrupted" + KeepMerged());
}

bool MergeJob::MergeFrame(const std::vector<FrameCopy>& copies) {
  const DvSystem system = options_.system;
  const FrameInfo& face = frames_[static_cast<std::size_t>(copies.front().transfer)]
                                 [static_cast<std::size_t>(copies.front().frame)]
                                     .info;
  const std::int64_t size = FrameBytes(face, system);
  std::vector<const std::uint8_t*> bytes;
  std::vector<int> from;
  if (copies_.size() < copies.size()) copies_.resize(copies.size());
  if (unread_.size() < copies.size()) unread_.resize(copies.size());
  for (const FrameCopy& c : copies) {
    const PlacedFrame& f =
        frames_[static_cast<std::size_t>(c.transfer)][static_cast<std::size_t>(c.frame)];
    // A copy of another size is another frame's, whatever the plan says:
    // it has no blocks to give.
    if (FrameBytes(f.info, system) != size) continue;
    Reader& reader = *readers_[static_cast<std::size_t>(c.transfer)];
    const bool lent = std::find(from.begin(), from.end(), c.transfer) != from.end();
    const std::uint8_t* copy = reader.Copy(f.sourceOffset, size, lent, copies_[bytes.size()],
                                           unread_[bytes.size()]);
    if (copy == nullptr) {
      run_.console.status.Clear();
      Fail(reader.failure + KeepMerged());
      return false;
    }
    bytes.push_back(copy);
    from.push_back(c.transfer);
  }
  if (bytes.empty()) return true;
  frame_.resize(static_cast<std::size_t>(size));
  const BlockChoice choice =
      ChooseBlocks(bytes, size, system, frame_.data(),
                   {.unread = std::span(unread_).first(bytes.size()),
                    .previous = previous_.size() == frame_.size() ? previous_.data() : nullptr});
  if (!options_.dryRun && output_.file.Write(frame_.data(), size) != size) {
    const std::uint32_t error = output_.file.Error();
    output_.file.Truncate(bytes_);
    Fail("cannot write " + output_.path + ": " + ErrorText(error) + KeepMerged());
    return false;
  }
  bytes_ += size;
  if (!options_.dryRun && bytes_ - writtenBack_ >= WritebackStep) {
    output_.file.StartWriteback(writtenBack_, bytes_ - writtenBack_);
    writtenBack_ = bytes_;
  }
  ++report_.frames;
  report_.damagedBlocks += choice.damaged;
  for (std::size_t c = 0; c < from.size(); ++c) {
    MergeReport::Transfer& t = report_.sources[static_cast<std::size_t>(from[c])];
    t.blocksUsed += choice.used[c];
    if (c == 0 || from[c] != from[c - 1]) ++t.frames;
  }
  // What the merged frame says, its damage over all its channels.
  FrameInfo info = ReadFrameInfo(frame_.data(), system);
  for (int c = 1; c < face.channels; ++c) {
    info.AddDamage(ReadFrameInfo(frame_.data() + c * FrameSizeOf(system), system));
  }
  info.channels = face.channels;
  if (info.kind == FrameKind::Unknown) info.kind = face.kind;
  marks_.push_back({info, 0});
  std::swap(frame_, previous_);
  return true;
}

// NAME.dv takes its name once on the disk, or each recording its file.
bool MergeJob::Deliver() {
  if (options_.dryRun) {
    report_.status = "dry-run";
    if (options_.splitRecordings) {
      for (std::size_t i = 0; i < report_.merged.recordings.size(); ++i) {
        recordingPaths_.push_back(run_.outputs.PathOf(run_.outputs.TakeName(
            RecordingName(outputName_, report_.merged.recordings[i].first.recorded,
                          static_cast<std::int64_t>(i) + 1))));
      }
    }
    return true;
  }
  if (options_.splitRecordings) return SplitRecordings();
  if (!output_.file.SyncAndClose()) {
    report_.output = output_.path;
    Fail("cannot write " + output_.path + ": " + ErrorText(output_.file.Error()) +
         "; the merged frames are in " + output_.path);
    return false;
  }
  if (const std::string refused = run_.outputs.Deliver(output_, outputName_, options_.mergeName);
      !refused.empty()) {
    report_.output = output_.path;
    Fail(refused + "; the merged frames are in " + output_.path);
    return false;
  }
  report_.output = run_.outputs.PathOf(outputName_);
  for (RecordingReport& r : report_.merged.recordings) r.output = report_.output;
  report_.status = "restored";
  return true;
}

// As a source's recordings: each from the temporary file into a file of its
// own, the names looked at before any is written.
bool MergeJob::SplitRecordings() {
  Outputs& outputs = run_.outputs;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < report_.merged.recordings.size(); ++i) {
    names.push_back(
        outputs.TakeName(RecordingName(outputName_, report_.merged.recordings[i].first.recorded,
                                       static_cast<std::int64_t>(i) + 1)));
    recordingPaths_.push_back(outputs.PathOf(names.back()));
  }
  auto fail = [&](const std::string& error) {
    output_.file.Close();
    report_.output = output_.path;
    Fail(error);
    return false;
  };
  for (const std::string& name : names) {
    if (const std::string refusal = outputs.Refusal(name, {}); !refusal.empty()) {
      return fail(refusal + "; the merged frames are in " + output_.path);
    }
  }
  const Outputs::Split split = outputs.WriteRecordings(
      output_.file, report_.merged.recordings, names, options_.mergeName, InterruptRequested);
  if (split.interrupted) {
    output_.file.Close();
    report_.output = output_.path;
    end_.interrupted = true;
    report_.status = "interrupted";
    run_.console.Say(options_.mergeName, "interrupted; " + split.Rest(output_.path));
    return false;
  }
  if (!split.error.empty()) return fail(split.error + "; " + split.Rest(output_.path));
  output_.file.Close();
  outputs.Discard(output_);
  report_.status = "restored";
  return true;
}

void MergeJob::Summarise() {
  if (options_.list) {
    std::string lines;
    for (std::size_t i = 0; i < report_.merged.recordings.size(); ++i) {
      const RecordingReport& r = report_.merged.recordings[i];
      std::string where = r.output.value_or("");
      if (options_.dryRun) {
        where = i < recordingPaths_.size() ? recordingPaths_[i] : run_.outputs.PathOf(outputName_);
      }
      lines +=
          ListLine(static_cast<std::int64_t>(i) + 1, r, options_.system, EscapeControls(where));
    }
    if (!run_.console.List(lines)) end_.failed = true;
  }
  if (options_.quiet) return;
  // The merge is measured against the transfer that holds the most of the
  // tape, the one that would do without it; what each holds says how much
  // the others added.
  std::int64_t merged = 0;
  std::size_t fullest = frames_.size();
  std::string held;
  for (std::size_t t = 0; t < frames_.size(); ++t) {
    if (plan_.leftOut[t] || frames_[t].empty()) continue;
    ++merged;
    if (fullest == frames_.size() || frames_[t].size() > frames_[fullest].size()) {
      fullest = t;
    }
  }
  for (std::size_t t = 0; t < frames_.size(); ++t) {
    if (plan_.leftOut[t] || frames_[t].empty() || t == fullest) continue;
    held += "; " + options_.sources[t] + ": " +
            Thousands(static_cast<std::int64_t>(frames_[t].size())) + " frames";
  }
  std::string compared;
  if (fullest < frames_.size()) {
    compared = " (" + options_.sources[fullest] + ", the transfer with the most frames: " +
               Thousands(static_cast<std::int64_t>(frames_[fullest].size())) + " frames, " +
               Thousands(transferDamage_[fullest]) + " damaged blocks" + held + ")";
  }
  std::string destination =
      options_.dryRun ? " (dry run, nothing written)"
                      : " -> " + (recordingPaths_.empty() ? run_.outputs.PathOf(outputName_)
                                                          : recordingPaths_.front());
  if (!options_.dryRun && recordingPaths_.size() > 1) {
    destination += " and " + std::to_string(recordingPaths_.size() - 1) +
                   (recordingPaths_.size() == 2 ? " more file" : " more files");
  }
  run_.console.Say(
      options_.mergeName,
      "merged " + Thousands(merged) + (merged == 1 ? " transfer: " : " transfers: ") +
          Thousands(report_.frames) + (report_.frames == 1 ? " frame, " : " frames, ") +
          Thousands(report_.damagedBlocks) + " damaged blocks" + compared + destination);
}

void MergeJob::Fail(const std::string& error) {
  run_.console.Say(options_.mergeName, error);
  report_.status = "failed";
  report_.error = error;
  end_.failed = true;
}

double MergeJob::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace kelmarin::cli
