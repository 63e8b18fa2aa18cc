#include "cli/outputs.h"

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

std::string Outputs::Refusal(const std::string& name, const FileInfo& source) const {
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
  if (!atName.Exists()) return {};
  if (folder_.Inspect(name, true).IsSameFile(source)) return "it is its own output " + path;
  // A dry run writes nothing, so an old output is in nobody's way.
  if (!force_ && !dryRun_) return path + " exists (--force replaces it)";
  if (const std::string* earlier = WrittenFor(folder_, name)) {
    return "its output " + path + " is the file just written for " + *earlier;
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

std::string Outputs::WriteCopy(File& from, std::int64_t offset, std::int64_t length,
                               const std::string& name, const std::string& source) {
  Temporary out = CreateTemporary(name);
  if (!out.file.IsOpen()) {
    return "cannot create " + out.path + ": " + ErrorText(out.file.Error());
  }
  std::uint32_t error = CopyRange(from, offset, length, out.file);
  // The copy takes its name only once it is on the disk, as NAME.dv does.
  if (error == 0 && !out.file.SyncAndClose()) error = out.file.Error();
  if (error != 0) {
    out.file.Close();
    Discard(out);
    return "cannot write " + out.path + ": " + ErrorText(error);
  }
  std::string refused = Deliver(out, name, source);
  if (!refused.empty()) Discard(out);
  return refused;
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
