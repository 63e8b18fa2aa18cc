/*
 * Turns the text of a mapfile into the stretches not read and the end of what the map covers.
 * ParseMapfile takes text already in memory and ReadMapfile a file in chunks, and both hand single
 * lines to one MapfileParser. It expects the status line first and then areas without gaps, and
 * End has to be asked after the last line. When parsing fails, the caller's map may hold the areas
 * accepted up to then.
 */
#include "cli/mapfile.h"

#include <functional>
#include <limits>
#include <vector>

#include "platform/files.h"

namespace kelmarin::cli {

namespace {

// The fields are views into line and last no longer than its characters. '\r' counts as a blank,
// so lines ending in CR LF parse alike.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    // Trailing blanks leave at == start, which must not become an empty field.
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// The prefix picks the base: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal. Signs are
// refused, so a parsed value is never negative; after a failure value may hold part of the number.
bool Number(std::string_view text, std::int64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Tested before multiplying, as signed overflow is undefined. In decimal, 922337203685477580
    // may still take a 7, which gives the largest value, but not an 8.
    if (digit >= base || value > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
      return false;
    }
    value = value * base + digit;
  }
  return true;
}

// The lines of a mapfile, one at a time, in order.
class MapfileParser {
 public:
  // Empties the caller's map at once, and keeps a reference to it that must outlive the parser.
  explicit MapfileParser(Mapfile& map) : map_(map) { map_ = {}; }

  // One line without its newline; false with error at the first line that
  // is no line of a mapfile.
  bool Line(std::string_view line, std::string& error) {
    // Counted before blank and comment lines are skipped, so that messages give the line's place
    // in the file.
    ++lineNumber_;
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return true;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNumber_) + ": " + why;
      return false;
    };
    std::int64_t pos = 0;
    // The first line with fields must be the status line; its numbers are checked but not kept.
    if (!statusSeen_) {
      std::int64_t pass = 0;
      if (f.size() < 2 || f.size() > 3 || !Number(f[0], pos) || f[1].size() != 1 ||
          std::string_view("?*/-FGR+").find(f[1][0]) == std::string_view::npos ||
          (f.size() == 3 && !Number(f[2], pass))) {
        return fail("not a status line (position, status, pass)");
      }
      statusSeen_ = true;
      return true;
    }
    std::int64_t size = 0;
    if (f.size() != 3 || !Number(f[0], pos) || !Number(f[1], size) || f[2].size() != 1 ||
        std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos) {
      return fail("not an area (position, size, one of ?*/-+)");
    }
    // After an area "0 0x1000 +" the next must begin at 4096, which rules out gaps, overlaps and
    // areas out of order.
    if (pos != map_.covered) {
      return fail("the area begins at " + std::to_string(pos) + ", not where the last ended (" +
                  std::to_string(map_.covered) + ")");
    }
    // Neither number is negative, so this alone keeps pos + size from overflowing.
    if (size > std::numeric_limits<std::int64_t>::max() - pos) return fail("the area is too large");
    map_.covered = pos + size;
    if (f[2][0] == '+' || size == 0) return true;
    AppendJoined(map_.unreadable, {pos, size});
    return true;
  }

  // Empty text, or nothing but comments, passes every Line and is caught only here.
  bool End(std::string& error) const {
    if (statusSeen_) return true;
    error = "no status line";
    return false;
  }

  int lineNumber() const { return lineNumber_; }

 private:
  Mapfile& map_;
  bool statusSeen_ = false;
  int lineNumber_ = 0;
};

}  // namespace

bool ParseMapfile(std::string_view text, Mapfile& map, std::string& error) {
  MapfileParser parser(map);
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (!parser.Line(text.substr(0, newline), error)) return false;
    // A last line without a newline uses up the rest of the text.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return parser.End(error);
}

namespace {

MapfileRead NoMapfile(std::string& error) {
  error = "not a ddrescue mapfile: " + error;
  return MapfileRead::Failed;
}

}  // namespace

MapfileRead ReadMapfile(const std::string& path, Mapfile& map, std::string& error,
                        const std::function<bool()>& stop) {
  switch (Inspect(path).kind) {
    case FileInfo::Kind::Folder:
      error = "is a folder, not a ddrescue mapfile";
      return MapfileRead::Failed;
    case FileInfo::Kind::CharDevice:
    case FileInfo::Kind::BlockDevice:
    case FileInfo::Kind::Other:
      error = "is a device, not a ddrescue mapfile";
      return MapfileRead::Failed;
    // Whatever else Inspect reports goes on to the open, whose failure supplies the message.
    default:
      break;
  }
  // A FIFO waits here for its writer; a signal ends the wait.
  File file = File::OpenShared(path);
  // Asked before IsOpen, so that an open cut off by the interrupt is not reported as a failure.
  if (stop()) return MapfileRead::Interrupted;
  if (!file.IsOpen()) {
    error = "cannot open the mapfile: " + ErrorText(file.Error());
    return MapfileRead::Failed;
  }
  MapfileParser parser(map);
  std::string line;
  std::int64_t total = 0;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const std::int64_t got = file.ReadSome(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    if (stop()) return MapfileRead::Interrupted;
    if (got < 0) {
      // A signal that did not ask for a stop only broke off the read, so it is tried again.
      if (IsInterruptedCall(file.Error())) continue;
      error = "cannot read the mapfile: " + ErrorText(file.Error());
      return MapfileRead::Failed;
    }
    if (got == 0) break;
    total += got;
    // Counted as the bytes come in, since a FIFO has no size to check beforehand.
    if (total > MaxMapfileBytes) {
      error = "not a ddrescue mapfile: longer than one can be (" +
              std::to_string(MaxMapfileBytes) + " bytes)";
      return MapfileRead::Failed;
    }
    std::string_view text(chunk.data(), static_cast<std::size_t>(got));
    // Each whole line is parsed as soon as it is in, so that the first one
    // that is none ends the reading.
    for (std::size_t newline; (newline = text.find('\n')) != std::string_view::npos;) {
      // line still holds the unfinished end of the chunk before: "0 51" and then "2 +" parse as "0
      // 512 +".
      line.append(text.substr(0, newline));
      text.remove_prefix(newline + 1);
      if (!parser.Line(line, error)) return NoMapfile(error);
      line.clear();
    }
    line.append(text);
    // Bounds what is carried from chunk to chunk, so input without newlines cannot pile up in
    // memory until the total limit.
    if (line.size() > MaxMapfileLine) {
      // The parser has not been given this line yet, hence the 1 added to its count.
      error = "line " + std::to_string(parser.lineNumber() + 1) + ": longer than a line can be";
      return NoMapfile(error);
    }
  }
  // What is left has no newline after it but is still a line of the map.
  if (!line.empty() && !parser.Line(line, error)) return NoMapfile(error);
  return parser.End(error) ? MapfileRead::Read : NoMapfile(error);
}

}  // namespace kelmarin::cli
