// Fuzz target: ddrescue mapfiles. Any text is parsed or refused with a
// message; what is accepted covers the image from 0 with stretches in order,
// apart, and inside what the map covers.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/mapfile.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmarin::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Mapfile map;
  std::string error;
  if (!ParseMapfile(text, map, error)) {
    CHECK(!error.empty(), "refused without a word\n");
    return 0;
  }
  CHECK(map.covered >= 0, "covers %lld bytes\n", static_cast<long long>(map.covered));
  std::int64_t end = -1;
  for (const Stretch& s : map.unreadable) {
    CHECK(s.length > 0, "an empty stretch at %lld\n", static_cast<long long>(s.offset));
    CHECK(s.offset > end, "stretch at %lld after one ending at %lld\n",
          static_cast<long long>(s.offset), static_cast<long long>(end));
    CHECK(s.offset + s.length <= map.covered, "stretch past the map's end\n");
    end = s.offset + s.length;
  }
  return 0;
}
