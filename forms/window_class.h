// Window classes of the form layer. Internal to forms/.
#pragma once

#include <windows.h>

namespace kelmarin {

HINSTANCE Instance();

// Registers the class the first time its name is asked for; later calls find
// it there. A class that cannot be registered ends the program.
void RegisterWindowClassOnce(const WNDCLASSEXW& windowClass);

// A class of our own that behaves as the system's class system, so that
// other programs see which control is which by its class name.
void RegisterControlClassOnce(const wchar_t* name, const wchar_t* system);

}  // namespace kelmarin
