/*
 * Turns the text description of a form into a tree of objects with string properties, and reads
 * those properties as text, numbers or booleans. ParseLayout goes line by line and keeps the
 * objects still open on a stack; an "end" moves the top one into its parent or makes it the root.
 */
#include "forms/layout.h"

#include <cstdlib>

namespace kelmarin {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at the line feed, so a CRLF file leaves a carriage return at the end.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// 'It''s' -> It's
std::optional<std::string> Unquote(std::string_view v) {
  // The length check rejects a lone quote, which would otherwise count as both opening and
  // closing.
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    out += v[i];
    // Skips the second quote of a pair: It''s yields I, t and one quote, then goes on at s.
    if (v[i] == '\'') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> LayoutObject::Text(const std::string& key) const {
  const auto it = properties.find(key);
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

int LayoutObject::Int(const std::string& key, int fallback) const {
  const auto it = properties.find(key);
  // The fallback is for a missing key only; a value that is not a number reads as 0.
  return it == properties.end() ? fallback : std::atoi(it->second.c_str());
}

bool LayoutObject::Bool(const std::string& key, bool fallback) const {
  const auto it = properties.find(key);
  // Only the exact spelling True counts as true.
  return it == properties.end() ? fallback : it->second == "True";
}

std::optional<LayoutObject> ParseLayout(std::string_view text, std::string& error) {
  std::vector<LayoutObject> stack;
  std::optional<LayoutObject> root;
  int lineNumber = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Blank lines are counted too, so the number in an error matches the file.
    ++lineNumber;
    const auto fail = [&](const char* what) {
      error = "line " + std::to_string(lineNumber) + ": " + what;
      return std::nullopt;
    };
    if (line.empty()) continue;
    if (line.starts_with("object ")) {
      const std::string_view rest = line.substr(7);
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) return fail("object without a class");
      stack.push_back({std::string(Trim(rest.substr(0, colon))),
                       std::string(Trim(rest.substr(colon + 1))),
                       {},
                       {}});
    } else if (line == "end") {
      if (stack.empty()) return fail("end without object");
      // Moved out first, because pop_back destroys the element.
      LayoutObject done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) {
        if (root) return fail("second root object");
        root = std::move(done);
      } else {
        stack.back().children.push_back(std::move(done));
      }
    } else {
      // Splits at the first equals sign, so a value may contain others.
      const auto eq = line.find('=');
      if (eq == std::string_view::npos || stack.empty()) return fail("expected a property");
      const std::string_view value = Trim(line.substr(eq + 1));
      std::optional<std::string> text_value =
          value.starts_with('\'') ? Unquote(value) : std::string(value);
      if (!text_value) return fail("unterminated string");
      // A repeated key replaces the earlier value.
      stack.back().properties[std::string(Trim(line.substr(0, eq)))] = std::move(*text_value);
    }
  }
  if (!stack.empty() || !root) {
    error = "unexpected end of the description";
    return std::nullopt;
  }
  return root;
}

}  // namespace kelmarin
