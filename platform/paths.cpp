#include "platform/paths.h"

namespace kelmarin {

namespace {

constexpr std::string_view kDelimiters = "\\:";

}  // namespace

std::string ExtractFileName(std::string_view path) {
  const auto cut = path.find_last_of(kDelimiters);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  const auto dot = path.find_last_of('.');
  const auto delimiter = path.find_last_of(kDelimiters);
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

}  // namespace kelmarin
