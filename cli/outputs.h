// The files a run writes into its output folder. Each is made under a hidden
// temporary name and takes its own only once it is whole and on the disk; an
// old file is replaced only with --force, and never one that this run wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/naming.h"
#include "cli/recordings.h"
#include "cli/stretch.h"
#include "platform/files.h"

namespace kelmarin::cli {

class Outputs {
 public:
  // The rules of the run: where, --force and --dry-run.
  Outputs(std::string dir, bool force, bool dryRun)
      : dir_(std::move(dir)), force_(force), dryRun_(dryRun) {}

  // Opens the output folder for the whole run; false, said on console, when
  // it is missing, no folder or cannot be opened.
  bool Open(Console& console);

  const Folder& folder() const { return folder_; }
  // name in the output folder, as messages and the report give it.
  std::string PathOf(const std::string& name) const { return JoinPath(dir_, name); }

  struct Temporary {
    File file;  // not open: file.Error() says why
    std::string name;
    std::string path;
    // "cannot create PATH: reason", for a file that did not open.
    std::string CreateFailure() const {
      return "cannot create " + path + ": " + ErrorText(file.Error());
    }
  };
  // A new file under a hidden name for the output name.
  Temporary CreateTemporary(const std::string& name) const;
  void Discard(const Temporary& temporary) const { folder_.Delete(temporary.name); }

  // A file the run reads, a source or the mapfile (what says which, for
  // messages): no output of the run may take its place, under any name.
  void Guard(const std::string& path, std::string what);

  // Why the output name may not be written for the source, learnt by looking
  // only (nothing at the name is opened); empty when it may. A dry run
  // writes nothing and refuses nothing.
  std::string Refusal(const std::string& name, const std::string& source) const;
  // Why the recordings of the source, whose names are known only once it is
  // read, could take the place of a guarded file; empty when they cannot.
  std::string RecordingsRefusal(const std::string& outputName, const std::string& source);

  // The closed temporary file takes the name, as written for source. Empty,
  // or why not: the file then stays under its temporary name.
  std::string Deliver(const Temporary& temporary, const std::string& name,
                      const std::string& source);

  // Each recording from frames into a file of its own under its name, in
  // order, its output set once the file has its name; names are those that
  // Refusal allowed. Ends at the first that cannot be written or at a stop.
  struct Split {
    std::size_t written = 0;  // recordings that have their files
    bool interrupted = false;
    std::string error;
    // What the message says of the frames not in their files yet.
    std::string Rest(const std::string& framesPath) const;
  };
  Split WriteRecordings(File& frames, std::vector<RecordingReport>& recordings,
                        const std::vector<std::string>& names, const std::string& source,
                        const std::function<bool()>& stop);

  // Copies the pieces of from, in order, into a file of its own that takes
  // the name once whole. Empty, or why not; stopped when a stop was asked
  // for between two chunks of the copy. Either way nothing of it is left.
  std::string WriteCopy(File& from, std::span<const Stretch> pieces, const std::string& name,
                        const std::string& source, const std::function<bool()>& stop,
                        bool& stopped);

  // The source whose output of this run stands at name in folder, or null.
  const std::string* WrittenFor(const Folder& folder, const std::string& name) const;

  // name, or name with "-2", "-3", ... before ".dv", whichever no earlier
  // call gave in this run; it is given from now on.
  std::string TakeName(const std::string& name);

 private:
  struct Written {
    FileInfo file;
    std::string name;
    std::string source;
  };

  struct Guarded {
    std::string path;
    std::string what;
    FileInfo file;
  };

  // The guarded file that stands at name in the output folder, or null.
  const Guarded* GuardedAt(const std::string& name) const;

  std::string dir_;
  bool force_;
  bool dryRun_;
  Folder folder_;
  std::vector<Written> written_;
  std::vector<std::string> taken_;
  std::vector<Guarded> guarded_;
  // The names in the output folder before the run wrote any, read once.
  std::optional<std::vector<std::string>> names_;
};

}  // namespace kelmarin::cli
