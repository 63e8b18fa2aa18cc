#include "forms/application.h"

#include <commctrl.h>

#include <cassert>

#include "forms/error_box.h"
#include "forms/window_class.h"
#include "platform/win32_text.h"

namespace kelmarin {

TApplication Application;

namespace {

constexpr WORD ProgramIconId = 1;

}  // namespace

void TApplication::Initialize() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  if (!InitCommonControlsEx(&controls)) ExitWithSystemError("Initialising the common controls");
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = Instance();
  windowClass.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(ProgramIconId));
  windowClass.lpszClassName = L"TApplication";
  RegisterWindowClassOnce(windowClass);
  // Zero-sized but visible: Windows gives it the taskbar button, and the
  // main form, which it owns, gets none of its own.
  const int x = GetSystemMetrics(SM_CXSCREEN) / 2, y = GetSystemMetrics(SM_CYSCREEN) / 2;
  handle_ = CreateWindowExW(0, L"TApplication", L"",
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            x, y, 0, 0, nullptr, nullptr, Instance(), nullptr);
  if (!handle_) ExitWithSystemError("Creating the application window");
}

void TApplication::SetTitle(const std::string& utf8) {
  SetWindowTextW(handle_, Widen(utf8).c_str());
}

void TApplication::Dispatch(MSG& msg) {
  const HWND form = mainForm_ ? mainForm_->Handle() : nullptr;
  if (form && IsDialogMessageW(form, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void TApplication::Run(int showCommand) {
  assert(mainForm_);
  ShowWindow(handle_, SW_SHOWNOACTIVATE);
  mainForm_->Show(showCommand);
  while (!terminated_) {
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got < 0) ExitWithSystemError("Waiting for the next message");
    Dispatch(msg);
  }
  mainForm_.reset();
  DestroyWindow(handle_);
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminated_ = true;
      continue;
    }
    Dispatch(msg);
  }
}

// Only recorded: the loop ends when the handler now running returns to it. A
// quit message would end every modal loop on its way too, and the error boxes
// still due in a drop would close by themselves unread.
void TApplication::Terminate() { terminated_ = true; }

LRESULT CALLBACK TApplication::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      if (Application.mainForm_) PostMessageW(Application.mainForm_->Handle(), WM_CLOSE, 0, 0);
      return 0;
    case WM_ACTIVATE:
      // The taskbar button activates this window; the user means the form.
      if (LOWORD(wParam) != WA_INACTIVE && Application.mainForm_ && !IsIconic(hwnd)) {
        SetActiveWindow(Application.mainForm_->Handle());
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace kelmarin
