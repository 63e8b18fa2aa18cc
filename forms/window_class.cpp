/*
 * Registers window classes with Win32, making one attempt per class name; a control class starts
 * as a copy of a system class and then takes the same path.
 */
#include "forms/window_class.h"

#include <set>
#include <string>

#include "forms/error_box.h"
#include "platform/win32_text.h"

namespace kelmarin {

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

void RegisterWindowClassOnce(const WNDCLASSEXW& windowClass) {
  static std::set<std::wstring> registered;
  if (!registered.insert(windowClass.lpszClassName).second) return;
  if (!RegisterClassExW(&windowClass))
    ExitWithSystemError("Registering the window class " + Narrow(windowClass.lpszClassName));
}

void RegisterControlClassOnce(const wchar_t* name, const wchar_t* system) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  // The copy brings the system class's window procedure and styles along; below, just the owner
  // and the name change.
  if (!GetClassInfoExW(nullptr, system, &windowClass))
    ExitWithSystemError("Looking up the window class " + Narrow(system));
  windowClass.hInstance = Instance();
  windowClass.lpszClassName = name;
  RegisterWindowClassOnce(windowClass);
}

}  // namespace kelmarin
