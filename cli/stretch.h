// A stretch of bytes in a file, as the report and the outputs name them.
#pragma once

#include <cstdint>

namespace kelmarin::cli {

struct Stretch {
  std::int64_t offset;
  std::int64_t length;
  bool operator==(const Stretch&) const = default;
};

}  // namespace kelmarin::cli
