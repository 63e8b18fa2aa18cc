// Fuzz target: the report's JSON. Any bytes as a file name and an error
// text must give one line of valid JSON whose strings give the bytes back
// (a byte that is not UTF-8 as \udcXX, as Python's surrogateescape reads it).
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/json.h"
#include "cli/report.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace kelmarin::cli;

unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the JSON string that begins at text[at] (its opening quote), as a
// strict reader would, into the bytes it stands for; at ends behind the
// closing quote.
std::string ReadString(std::string_view text, std::size_t& at) {
  CHECK(at < text.size() && text[at] == '"', "no string at %zu\n", at);
  std::string bytes;
  for (++at;;) {
    CHECK(at < text.size(), "string not closed\n");
    const auto c = static_cast<unsigned char>(text[at]);
    CHECK(c >= 0x20, "raw control byte %02x at %zu\n", c, at);
    if (c == '"') {
      ++at;
      return bytes;
    }
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(text, at);
      CHECK(length > 0, "invalid UTF-8 at %zu\n", at);
      bytes.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (c != '\\') {
      bytes += static_cast<char>(c);
      ++at;
      continue;
    }
    CHECK(at + 1 < text.size(), "escape cut short\n");
    const char e = text[at + 1];
    at += 2;
    switch (e) {
      case '"':
        bytes += '"';
        break;
      case '\\':
        bytes += '\\';
        break;
      case '/':
        bytes += '/';
        break;
      case 'b':
        bytes += '\b';
        break;
      case 'f':
        bytes += '\f';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'u': {
        CHECK(at + 4 <= text.size(), "\\u cut short\n");
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
          const unsigned d = HexDigit(text[at + static_cast<std::size_t>(k)]);
          CHECK(d < 16, "bad hex digit\n");
          code = code << 4 | d;
        }
        at += 4;
        if (code >= 0xDC80 && code <= 0xDCFF) {
          // A lone low surrogate of this range stands for one raw byte.
          bytes += static_cast<char>(code - 0xDC00);
        } else {
          CHECK(code < 0xD800 || code > 0xDFFF, "surrogate %04x\n", code);
          AppendUtf8(bytes, code);
        }
        break;
      }
      default:
        CHECK(false, "unknown escape \\%c\n", e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  AppendJsonString(quoted, input);
  std::size_t at = 0;
  const std::string back = ReadString(quoted, at);
  CHECK(at == quoted.size(), "bytes after the string\n");
  CHECK(back == input, "%zu bytes came back as %zu\n", input.size(), back.size());

  SourceReport report;
  report.source = input;
  report.status = "failed";
  report.error = input;
  const std::string line = ToJsonLine(report);
  CHECK(!line.empty() && line.back() == '\n', "no line end\n");
  CHECK(line.find('\n') == line.size() - 1, "a line break inside the line\n");
  const std::string key = "{\"source\":";
  CHECK(line.compare(0, key.size(), key) == 0, "the line begins otherwise\n");
  at = key.size();
  CHECK(ReadString(line, at) == input, "the source did not come back\n");
  return 0;
}
