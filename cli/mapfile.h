// GNU ddrescue's mapfile: which parts of an image were read from the drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A mapfile of a failing drive of many terabytes holds megabytes; anything
// far larger, or a line longer than a comment can sensibly be, is no mapfile.
inline constexpr std::int64_t MaxMapfileBytes = std::int64_t{64} << 20;
inline constexpr std::size_t MaxMapfileLine = 1 << 16;

enum class MapfileRead { Read, Failed, Interrupted };

// The mapfile at path, read and parsed a line at a time: reading stops at the
// first line that is none, at MaxMapfileBytes, and when stop says so (looked
// at after every read, a signal ending a read of a FIFO). A device or a
// folder is refused unread. error says why it failed, as a message.
MapfileRead ReadMapfile(const std::string& path, Mapfile& map, std::string& error,
                        const std::function<bool()>& stop);

}  // namespace kelmarin::cli
