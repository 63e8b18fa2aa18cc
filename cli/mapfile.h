// GNU ddrescue's mapfile: which parts of an image were read from the drive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/report.h"

namespace kelmarin::cli {

struct Mapfile {
  // Every area not finished ('+'), as one stretch where areas touch.
  std::vector<Stretch> unreadable;
  // The map's areas cover [0, covered).
  std::int64_t covered = 0;
};

// Comments from '#' on, a status line "pos char [pass]", then "pos size
// status" lines from 0 on, each where the last ended; numbers in C syntax
// (0x hex, 0 octal). False with error saying which line is wrong and how.
bool ParseMapfile(std::string_view text, Mapfile& map, std::string& error);

// The mapfile at path, read and parsed.
bool ReadMapfile(const std::string& path, Mapfile& map, std::string& error);

}  // namespace kelmarin::cli
