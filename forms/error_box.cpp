/*
 * Shows two kinds of modal message box. ShowError sets a hook on its own thread just before
 * opening the box, and the hook centres the box as it is activated; ExitWithSystemError reports
 * the last system error and does not return.
 */
#include "forms/error_box.h"

#include <windows.h>

#include <utility>

#include "platform/win32_text.h"

namespace kelmarin {

namespace {

// Set only from ShowError's call until the box is activated; a hook procedure gets no caller data,
// so the handle is shared here.
HHOOK g_centreHook = nullptr;

// Moves the box that is about to be shown to the middle of the screen.
LRESULT CALLBACK CentreOnScreen(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wParam);
    RECT area{}, rect{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    GetWindowRect(box, &rect);
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    // In a work area 1920 wide, a box 300 wide goes to x = 810.
    SetWindowPos(box, nullptr, area.left + (area.right - area.left - w) / 2,
                 area.top + (area.bottom - area.top - h) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // One shot: windows activated later stay where they are.
    UnhookWindowsHookEx(std::exchange(g_centreHook, nullptr));
    return 0;
  }
  return CallNextHookEx(g_centreHook, code, wParam, lParam);
}

}  // namespace

void ShowError(const std::string& utf8Message) {
  g_centreHook = SetWindowsHookExW(WH_CBT, CentreOnScreen, nullptr, GetCurrentThreadId());
  HWND owner = GetActiveWindow();
  MessageBoxW(owner, Widen(utf8Message).c_str(), L"Error",
              MB_OK | MB_ICONSTOP | (owner ? MB_APPLMODAL : MB_TASKMODAL));
  if (g_centreHook) UnhookWindowsHookEx(std::exchange(g_centreHook, nullptr));
}

void ExitWithSystemError(const std::string& what) {
  // Read first, before another call can overwrite it.
  const DWORD code = GetLastError();
  wchar_t* system = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&system), 0, nullptr);
  const std::string text = what + " failed: error " + std::to_string(code) +
                           (system ? " (" + Narrow(system) + ")" : std::string());
  LocalFree(system);
  MessageBoxW(nullptr, Widen(text).c_str(), L"Kelmarin", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  ExitProcess(1);
}

}  // namespace kelmarin
