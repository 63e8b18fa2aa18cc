#include "platform/paths.h"

#include <vector>

namespace kelmarin {

namespace {

constexpr std::string_view Delimiters = "\\:";

}  // namespace

std::string ExtractFileName(std::string_view path) {
  const auto cut = path.find_last_of(Delimiters);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  const auto dot = path.find_last_of('.');
  const auto delimiter = path.find_last_of(Delimiters);
  // A dot before the last delimiter belongs to a folder: in "a.b\c" the dot is at 1 and the
  // delimiter at 3, so nothing is cut.
  const bool hasExtension =
      dot != std::string_view::npos && (delimiter == std::string_view::npos || dot > delimiter);
  std::string result(hasExtension ? path.substr(0, dot) : path);
  result += extension;
  return result;
}

std::string OutputPathFor(std::string_view folder, std::string_view source) {
  std::string result(folder);
  result += '\\';
  result += ChangeFileExt(ExtractFileName(source), ".dv");
  return result;
}

std::string ExtendedLengthPath(std::string_view path) {
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return std::string(path);
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string prefix;
  std::size_t rest = 0;
  if (path.size() >= 3 && path[1] == ':' && separator(path[2]) &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    prefix = "\\\\?\\" + std::string(path.substr(0, 2));
    rest = 3;
  } else if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // \\server\share\x gives \\?\UNC\server\share\x, since the loop below puts a backslash before
    // each segment.
    prefix = "\\\\?\\UNC";
    rest = 2;
  } else {
    return {};
  }
  std::vector<std::string_view> segments;
  while (rest < path.size()) {
    std::size_t end = rest;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view segment = path.substr(rest, end - rest);
    if (segment == "..") {
      // A ".." with nothing left to drop is ignored, so C:\..\a becomes \\?\C:\a.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    rest = end + 1;
  }
  std::string result = prefix;
  for (const std::string_view segment : segments) {
    result += '\\';
    result += segment;
  }
  if (segments.empty()) result += '\\';
  return result;
}

}  // namespace kelmarin
