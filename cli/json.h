// JSON text for the report.
#pragma once

#include <string>
#include <string_view>

namespace kelmarin::cli {

// Appends text as a JSON string, quotes included. Valid UTF-8 passes through;
// control characters, quotes and backslashes are escaped; every byte that is
// not part of valid UTF-8 becomes the escape \udcXX (XX its value), the
// convention by which file names that are not UTF-8 survive a round trip
// (Python reads them back with os.fsencode).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kelmarin::cli
