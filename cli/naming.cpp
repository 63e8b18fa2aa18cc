/*
 * Builds, compares and recognises file names as plain text. A source path is cut to its last part,
 * given the ending .dv and joined to a folder. The separators are fixed at compile time and shared
 * by the path functions, so that cutting and joining agree.
 */
#include "cli/naming.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace kelmarin::cli {

namespace {

#if defined(_WIN32)
constexpr std::string_view Separators = "\\/:";
constexpr char Separator = '\\';
#else
constexpr std::string_view Separators = "/";
constexpr char Separator = '/';
#endif

bool EndsWithSeparator(std::string_view path) {
  return !path.empty() && Separators.find(path.back()) != std::string_view::npos;
}

// The longest prefix of text of at most n bytes that ends between two
// UTF-8 characters.
std::string_view Utf8Prefix(std::string_view text, std::size_t n) {
  // Past this check text[n] exists. Stepping back while the first byte left out is a continuation
  // byte keeps characters whole: "aé" cut at 2 bytes becomes "a".
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::string BaseName(std::string_view path) {
  // One character stays, so "/" survives to give an empty name below. A drive's colon stays too:
  // "C:" gives an empty name, not "C".
  while (path.size() > 1 && Separators.find(path.back()) != std::string_view::npos &&
         path.back() != ':') {
    path.remove_suffix(1);
  }
  const std::size_t cut = path.find_last_of(Separators);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string FolderOf(std::string_view path) {
  const std::size_t cut = path.find_last_of(Separators);
  if (cut == std::string_view::npos) return {};
  // "/name" and, on Windows, "C:name" and "C:\\name" keep their root.
  bool root = cut == 0;
#if defined(_WIN32)
  // path[1] is read only when cut is 2, so it exists. "C:" without its backslash would mean the
  // drive's current folder, not its root.
  root = root || path[cut] == ':' || (cut == 2 && path[1] == ':');
#endif
  if (root) return std::string(path.substr(0, cut + 1));
  return std::string(path.substr(0, cut));
}

std::string OutputName(std::string_view source) {
  const std::string base = BaseName(source);
  // Must come before the extension is cut: ".." would otherwise turn into "..dv".
  if (base.empty() || base == "." || base == "..") return {};
  const std::size_t dot = base.find_last_of('.');
  // Only the last extension goes: "tape.tar.gz" gives "tape.tar.dv", while ".clip" gives
  // ".clip.dv".
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  return stem + ".dv";
}

bool NameFits(std::string_view name) {
  constexpr std::size_t MaxName = 255;
#if defined(_WIN32)
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Each character counts once at its first byte, one beyond the basic
    // plane twice (a surrogate pair).
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units <= MaxName;
#else
  return name.size() <= MaxName;
#endif
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder gets no separator, which would turn the name into one in the root.
  if (!folder.empty() && !EndsWithSeparator(folder)) path += Separator;
  path += name;
  return path;
}

std::string TemporaryName(std::string_view outputName, std::string_view suffix) {
  // 255 bytes is the usual limit of one name; the output name may use it all.
  constexpr std::size_t MaxName = 255;
  constexpr std::string_view Mark = ".kelmarin-";
  // A suffix of six leaves 255 - 1 - 10 - 6 = 238 bytes for the stem. The cap of 64 keeps the
  // unsigned subtraction from wrapping; the length limit holds for suffixes up to that size.
  const std::string_view stem =
      Utf8Prefix(outputName, MaxName - 1 - Mark.size() - std::min<std::size_t>(suffix.size(), 64));
  std::string name = ".";
  name.append(stem);
  name.append(Mark);
  name.append(suffix);
  return name;
}

bool SameOutputName(std::string_view a, std::string_view b) {
#if defined(_WIN32)
  return SameNameIgnoringCase(a, b);
#else
  return a == b;
#endif
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  // Only A to Z are folded, whatever the locale; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the digits at the front of text, at least least of them.
bool TakeDigits(std::string_view& text, std::size_t least) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  // The digits are gone even when there were too few, so a caller must not go on with text after
  // false.
  text.remove_prefix(n);
  return n >= least;
}

// Takes "2003-07-19_21-04-05" at the front of text.
bool TakeDateTime(std::string_view& text) {
  // A 0 stands for any digit, other characters for themselves. Only the shape is checked, not
  // whether the date exists.
  static constexpr std::string_view Form = "0000-00-00_00-00-00";
  if (text.size() < Form.size()) return false;
  for (std::size_t i = 0; i < Form.size(); ++i) {
    if (Form[i] == '0' ? !IsDigit(text[i]) : text[i] != Form[i]) return false;
  }
  text.remove_prefix(Form.size());
  return true;
}

}  // namespace

bool CouldBeRecordingName(std::string_view name, std::string_view outputName) {
  if (outputName.size() < 3 || name.size() < outputName.size()) return false;
  const std::string_view stem = outputName.substr(0, outputName.size() - 3);
  if (!SameNameIgnoringCase(name.substr(0, stem.size()), stem)) return false;
  std::string_view rest = name.substr(stem.size());
  if (rest.size() < 4 || rest[0] != '.' || !SameNameIgnoringCase(rest.substr(rest.size() - 3), ".dv"))
    return false;
  // Drops the leading dot and ".dv": from ".007-2.dv" (9 bytes) the 5 bytes "007-2" stay.
  rest = rest.substr(1, rest.size() - 4);
  std::string_view dated = rest;
  // The date is tried first, on a copy: as a plain number "2003" would be taken and the rest of
  // the date refused.
  if (TakeDateTime(dated)) {
    rest = dated;
  } else if (!TakeDigits(rest, 3)) {
    return false;
  }
  if (rest.empty()) return true;
  if (rest[0] != '-') return false;
  rest.remove_prefix(1);
  return TakeDigits(rest, 1) && rest.empty();
}

std::string RandomSuffix() {
  static std::random_device device;
  static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = static_cast<std::uint64_t>(device()) << 32 | device();
  std::string suffix;
  // Six base-36 digits give about 2.2 billion suffixes; drawing them from 64 bits keeps the
  // remainder's bias negligible. Lower case alone keeps them distinct where case is ignored.
  for (int i = 0; i < 6; ++i, bits /= 36) suffix += Alphabet[bits % 36];
  return suffix;
}

}  // namespace kelmarin::cli
