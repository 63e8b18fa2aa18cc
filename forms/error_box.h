// Message boxes: the error box of the user's failures, and the last word of a
// program that cannot go on.
#pragma once

#include <string>

namespace kelmarin {

// The error box: caption "Error", the stop icon, the message and an "OK"
// button that Enter and Esc press too; modal, centred on the screen. Returns
// when the user has closed it.
void ShowError(const std::string& utf8Message);

// A Win32 call that must not fail did: shows what was being done and
// GetLastError(), then ends the program with exit code 1.
[[noreturn]] void ExitWithSystemError(const std::string& what);

}  // namespace kelmarin
