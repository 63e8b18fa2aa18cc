// Path text routines with the rules of Windows paths: "\" and ":" end a
// folder or drive part. Pure string work on UTF-8; nothing touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace kelmarin {

// The part after the last "\" or ":".
std::string ExtractFileName(std::string_view path);

// The name with its extension (from the last "." of the file name on)
// replaced; a name without "." gets the extension appended.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

// Where the frames of source go: the folder text unchanged, "\", and the
// source's file name with the extension ".dv".
std::string OutputPathFor(std::string_view folder, std::string_view source);

// The \\?\ form of a full path ("C:\..." or "\\server\share\..."), in which
// the file system takes every name as it stands: a name that ends in a dot or
// a space, or one such as "nul.avi" or "COM1", names a file. Only the
// separators are tidied, as a folder text may hold them: "/" becomes "\",
// doubled ones collapse, "." and ".." segments resolve. Empty when path is
// not a full path; a path already in the \\?\ or \\.\ form comes back as it is.
std::string ExtendedLengthPath(std::string_view path);

}  // namespace kelmarin
