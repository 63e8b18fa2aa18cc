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

// The length of the valid UTF-8 character at text[i], or 0: overlong forms,
// surrogates and code points past U+10FFFF are not UTF-8.
std::size_t Utf8Length(std::string_view text, std::size_t i);

}  // namespace kelmarin::cli
