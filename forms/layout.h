// The text form description that a form is built from: nested objects with
// a name, a class and properties. Captions are UTF-8.
//
//   object Form1: TForm1
//     Caption = 'Kelmarin'
//     Width = 491
//     object Label1: TLabel
//       Left = 8
//     end
//   end
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmarin {

struct LayoutObject {
  std::string name;
  std::string className;
  // Values as written: numbers and identifiers verbatim, strings unquoted.
  std::map<std::string, std::string> properties;
  std::vector<LayoutObject> children;

  std::optional<std::string> Text(const std::string& key) const;
  int Int(const std::string& key, int fallback) const;
  bool Bool(const std::string& key, bool fallback) const;
};

// Parses a description; on a malformed one returns nothing and says where in
// error.
std::optional<LayoutObject> ParseLayout(std::string_view text, std::string& error);

}  // namespace kelmarin
