// The application object: the hidden window that carries the taskbar button,
// the main form, and the message loop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "forms/form.h"

namespace kelmarin {

class TApplication {
 public:
  void Initialize();
  // The text of the program's taskbar button.
  void SetTitle(const std::string& utf8);
  template <typename T>
  void CreateForm(T*& form) {
    auto owned = std::make_unique<T>();
    form = owned.get();
    mainForm_ = std::move(owned);
  }
  // Shows the main form and handles messages until the application ends.
  void Run(int showCommand);
  // Dispatches every waiting message, waiting for none.
  void ProcessMessages();
  // Asks the application to end once the handler now running returns.
  void Terminate();
  // The hidden window that owns the main form and carries the taskbar button.
  HWND Handle() const { return handle_; }
  void Minimize() const { ShowWindow(handle_, SW_MINIMIZE); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void Dispatch(MSG& msg);

  HWND handle_ = nullptr;
  std::unique_ptr<TForm> mainForm_;
  bool terminated_ = false;
};

extern TApplication Application;

}  // namespace kelmarin
