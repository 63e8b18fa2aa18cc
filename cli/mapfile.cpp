#include "cli/mapfile.h"

#include <limits>
#include <vector>

#include "platform/files.h"

namespace kelmarin::cli {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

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
    if (digit >= base || value > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
      return false;
    }
    value = value * base + digit;
  }
  return true;
}

}  // namespace

bool ParseMapfile(std::string_view text, Mapfile& map, std::string& error) {
  map = {};
  bool statusSeen = false;
  int lineNumber = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++lineNumber;
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNumber) + ": " + why;
      return false;
    };
    std::int64_t pos = 0;
    if (!statusSeen) {
      std::int64_t pass = 0;
      if (f.size() < 2 || f.size() > 3 || !Number(f[0], pos) || f[1].size() != 1 ||
          std::string_view("?*/-FGR+").find(f[1][0]) == std::string_view::npos ||
          (f.size() == 3 && !Number(f[2], pass))) {
        return fail("not a status line (position, status, pass)");
      }
      statusSeen = true;
      continue;
    }
    std::int64_t size = 0;
    if (f.size() != 3 || !Number(f[0], pos) || !Number(f[1], size) || f[2].size() != 1 ||
        std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos) {
      return fail("not an area (position, size, one of ?*/-+)");
    }
    if (pos != map.covered) {
      return fail("the area begins at " + std::to_string(pos) + ", not where the last ended (" +
                  std::to_string(map.covered) + ")");
    }
    if (size > std::numeric_limits<std::int64_t>::max() - pos) return fail("the area is too large");
    map.covered = pos + size;
    if (f[2][0] == '+' || size == 0) continue;
    if (!map.unreadable.empty() &&
        map.unreadable.back().offset + map.unreadable.back().length == pos) {
      map.unreadable.back().length += size;
    } else {
      map.unreadable.push_back({pos, size});
    }
  }
  if (!statusSeen) {
    error = "no status line";
    return false;
  }
  return true;
}

bool ReadMapfile(const std::string& path, Mapfile& map, std::string& error) {
  File file = File::OpenShared(path);
  if (!file.IsOpen()) {
    error = "cannot open: " + ErrorText(file.Error());
    return false;
  }
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    const std::int64_t got = file.Read(chunk, sizeof chunk);
    if (got < 0) {
      error = "cannot read: " + ErrorText(file.Error());
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return ParseMapfile(text, map, error);
}

}  // namespace kelmarin::cli
