// Text is UTF-8 inside the program and becomes UTF-16 only at the W call.
// Windows only.
#pragma once

#include <string>
#include <string_view>

namespace kelmarin {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace kelmarin
