#include "cli/outputs.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "cli/naming.h"
#include "cli/recordings.h"

namespace kelmarin::cli {

bool Outputs::Open(Console& console) {
  const FileInfo target = dir_.empty() ? FileInfo{FileInfo::Kind::Folder} : Inspect(dir_);
  if (!target.Exists()) {
    console.Say(dir_, IsNoSuchFile(target.error)
                          ? "no such folder"
                          : "cannot open the folder: " + ErrorText(target.error));
    return false;
  }
  if (target.kind != FileInfo::Kind::Folder) {
    console.Say(dir_, "is not a folder");
    return false;
  }
  // A link is followed only where the user named one; a folder swapped for
  // a link after this look is refused.
  folder_ = Folder::Open(dir_, !dir_.empty() && InspectName(dir_).kind == FileInfo::Kind::Link);
  if (!folder_.IsOpen()) {
    console.Say(dir_.empty() ? "." : dir_, "cannot open the folder: " + ErrorText(folder_.Error()));
    return false;
  }
  return true;
}

Outputs::Temporary Outputs::CreateTemporary(const std::string& name) const {
  Temporary temporary;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary.name = TemporaryName(name, RandomSuffix());
    temporary.file = folder_.CreateNew(temporary.name);
    if (temporary.file.IsOpen() || !IsNameTaken(temporary.file.Error())) break;
  }
  temporary.path = PathOf(temporary.name);
  return temporary;
}

void Outputs::Guard(const std::string& path, std::string what) {
  guarded_.push_back({path, std::move(what), Inspect(path)});
}

// By identity, so that a hard link or a link to a guarded file is known
// too.
const Outputs::Guarded* Outputs::GuardedAt(const std::string& name) const {
  const FileInfo atName = folder_.Inspect(name, true);
  for (const Guarded& g : guarded_) {
    if (g.file.IsSameFile(atName)) return &g;
  }
  return nullptr;
}

std::string Outputs::Refusal(const std::string& name, const std::string& source) const {
  if (dryRun_) return {};
  const std::string path = PathOf(name);
  const FileInfo atName = folder_.Inspect(name, false);
  switch (atName.kind) {
    case FileInfo::Kind::None:
    case FileInfo::Kind::File:
    case FileInfo::Kind::Link:
      break;
    case FileInfo::Kind::Folder:
      return "its output " + path + " is a folder";
    default:
      return "its output " + path + " is a FIFO, a device or a socket";
  }
  if (const Guarded* g = GuardedAt(name)) {
    if (g->path == source) return "it is its own output " + path;
    return "its output " + path + " would replace " + g->what;
  }
  if (!atName.Exists()) return {};
  if (!force_) return path + " exists (--force replaces it)";
  if (const std::string* earlier = WrittenFor(folder_, name)) {
    return "its output " + path + " is the file just written for " + *earlier;
  }
  return {};
}

std::string Outputs::RecordingsRefusal(const std::string& outputName, const std::string& source) {
  if (dryRun_ || guarded_.empty()) return {};
  if (!names_) names_ = folder_.Names();
  for (const std::string& name : *names_) {
    if (!CouldBeRecordingName(name, outputName)) continue;
    if (const Guarded* g = GuardedAt(name)) {
      if (g->path == source) return "its recordings could take its own name " + PathOf(name);
      return "its recordings could take the name " + PathOf(name) + " of " + g->what;
    }
  }
  return {};
}

std::string Outputs::Deliver(const Temporary& temporary, const std::string& name,
                             const std::string& source) {
  // Names that differ only in case can be one file in a folder that ignores
  // case; --force must not let a later source replace an output of this run.
  if (const std::string* earlier = force_ ? WrittenFor(folder_, name) : nullptr) {
    return "its output " + PathOf(name) + " is the file just written for " + *earlier;
  }
  if (const std::uint32_t error = folder_.Rename(temporary.name, name, force_)) {
    return "cannot name the output " + PathOf(name) + ": " + ErrorText(error);
  }
  written_.push_back({folder_.Inspect(name, false), name, source});
  return {};
}

namespace {

// The file ended before the frames it was given: EIO on POSIX and
// ERROR_READ_FAULT on Windows say as much.
#if defined(_WIN32)
constexpr std::uint32_t ShortRead = 30;
#else
constexpr std::uint32_t ShortRead = 5;
#endif

// Copies the pieces of from to the end of to, a chunk at a time so that a
// stop is seen within a fraction of a second. The system's error code of the
// call that failed, or 0; stopped says whether it ended for a stop.
std::uint32_t CopyPieces(File& from, std::span<const Stretch> pieces, File& to,
                         const std::function<bool()>& stop, bool& stopped) {
  constexpr std::int64_t Chunk = 4 << 20;
  std::vector<std::uint8_t> buffer(Chunk);
  stopped = false;
  for (const Stretch& piece : pieces) {
    if (!from.SetPosition(piece.offset)) return from.Error();
    for (std::int64_t left = piece.length; left > 0;) {
      if (stop && stop()) {
        stopped = true;
        return 0;
      }
      const std::int64_t want = std::min(Chunk, left);
      if (from.Read(buffer.data(), want) != want) {
        return from.Error() != 0 ? from.Error() : ShortRead;
      }
      if (to.Write(buffer.data(), want) != want) return to.Error();
      left -= want;
    }
  }
  return 0;
}

}  // namespace

std::string Outputs::WriteCopy(File& from, std::span<const Stretch> pieces, const std::string& name,
                               const std::string& source, const std::function<bool()>& stop,
                               bool& stopped) {
  stopped = false;
  Temporary out = CreateTemporary(name);
  if (!out.file.IsOpen()) return out.CreateFailure();
  std::uint32_t error = CopyPieces(from, pieces, out.file, stop, stopped);
  // The copy takes its name only once it is on the disk, as NAME.dv does.
  if (error == 0 && !stopped && !out.file.SyncAndClose()) error = out.file.Error();
  if (error != 0 || stopped) {
    out.file.Close();
    Discard(out);
    return stopped ? std::string() : "cannot write " + out.path + ": " + ErrorText(error);
  }
  std::string refused = Deliver(out, name, source);
  if (!refused.empty()) Discard(out);
  return refused;
}

Outputs::Split Outputs::WriteRecordings(File& frames, std::vector<RecordingReport>& recordings,
                                        const std::vector<std::string>& names,
                                        const std::string& source,
                                        const std::function<bool()>& stop) {
  assert(names.size() == recordings.size());
  Split split;
  for (; split.written < names.size(); ++split.written) {
    RecordingReport& recording = recordings[split.written];
    split.error =
        WriteCopy(frames, recording.pieces, names[split.written], source, stop, split.interrupted);
    if (split.interrupted || !split.error.empty()) break;
    recording.output = PathOf(names[split.written]);
  }
  return split;
}

std::string Outputs::Split::Rest(const std::string& framesPath) const {
  std::string text;
  if (written == 1) text = "recording 1 is in its file; ";
  if (written > 1) text = "recordings 1 to " + std::to_string(written) + " are in their files; ";
  return text + "the frames of recording " + std::to_string(written + 1) +
         " and those after it are in " + framesPath;
}

// No output is held open for this: a run of thousands of sources would run
// out of descriptors. A file is known by its identity and by a name that
// equals the one it was given, letter case aside.
const std::string* Outputs::WrittenFor(const Folder& folder, const std::string& name) const {
  if (written_.empty()) return nullptr;
  const FileInfo existing = folder.Inspect(name, false);
  for (const Written& output : written_) {
    if (output.file.IsSameFile(existing) && SameNameIgnoringCase(output.name, name)) {
      return &output.source;
    }
  }
  return nullptr;
}

std::string Outputs::TakeName(const std::string& name) {
  taken_.push_back(UntakenName(name, taken_));
  return taken_.back();
}

}  // namespace kelmarin::cli
