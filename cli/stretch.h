// A stretch of bytes in a file, as the report and the outputs name them.
#pragma once

#include <cstdint>
#include <vector>

namespace kelmarin::cli {

struct Stretch {
  std::int64_t offset;
  std::int64_t length;
  bool operator==(const Stretch&) const = default;
};

// Adds next to the stretches in order, joined to the last where it touches.
inline void AppendJoined(std::vector<Stretch>& stretches, const Stretch& next) {
  if (!stretches.empty() && stretches.back().offset + stretches.back().length == next.offset) {
    stretches.back().length += next.length;
  } else {
    stretches.push_back(next);
  }
}

}  // namespace kelmarin::cli
