// Where the frames of a source go. The rules are those of the system the
// program runs on: "/" ends a folder on Linux; "\", "/" and a drive's ":" on
// Windows. The window program keeps its own rules (platform/paths.h).
#pragma once

#include <string>
#include <string_view>

namespace kelmarin::cli {

// The last part of path, trailing separators ignored.
std::string BaseName(std::string_view path);

// The folder that holds the last part of path, as written: "" for a bare
// name (the current folder), the root itself for a name in the root.
std::string FolderOf(std::string_view path);

// The source's file name with its extension (from its last ".", unless that
// begins the name) replaced by ".dv": "clip.avi" -> "clip.dv", "/dev/sdb" ->
// "sdb.dv". Empty when the source has no name to build on ("..", "/").
std::string OutputName(std::string_view source);

// True when name is short enough for one name in a folder: 255 bytes on
// Linux, 255 UTF-16 code units on Windows.
bool NameFits(std::string_view name);

// name inside folder; an empty folder is the current one.
std::string JoinPath(std::string_view folder, std::string_view name);

// A name for the file that holds the frames until the scan ends, hidden on
// Unix and short enough for any file system whatever the output name.
std::string TemporaryName(std::string_view outputName, std::string_view suffix);

// True when two output names in one folder name one file: byte for byte on
// Linux, regardless of ASCII letter case on Windows.
bool SameOutputName(std::string_view a, std::string_view b);

// True when two names differ at most in ASCII letter case, as names in a
// folder that ignores case may, on any system.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// True when name could be one that a recording of outputName's source takes
// (NAME.2003-07-19_21-04-05.dv, NAME.007.dv, either with "-2" and the like),
// letter case aside, as a folder that ignores case would have it.
bool CouldBeRecordingName(std::string_view name, std::string_view outputName);

// Six letters and digits from the system's random source: temporary names
// that other runs in the same folder will not pick.
std::string RandomSuffix();

}  // namespace kelmarin::cli
