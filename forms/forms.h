// A small form layer over the Win32 wide-character API: an application
// object, forms built from a layout resource, and the few controls the
// program uses. Every control is a real child window whose text is the
// window's own text, so screen readers and other programs can read it.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forms/layout.h"

namespace kelmarin {

// A Win32 call that must not fail did: says what was being done and
// GetLastError(), then ends the program with exit code 1.
[[noreturn]] void Fail(const std::string& what);

class TForm;

class TControl {
 public:
  virtual ~TControl() = default;
  HWND Handle() const { return handle_; }
  const std::string& Name() const { return name_; }

  std::string Text() const;
  void SetText(const std::string& utf8);
  bool Visible() const;
  void SetVisible(bool visible);
  // Left, top, width and height in the parent's client area, unscrolled.
  RECT Bounds() const { return bounds_; }
  void SetBounds(const RECT& bounds);

 protected:
  friend class TForm;
  virtual void AfterTextChange() {}

  TForm* form_ = nullptr;
  HWND handle_ = nullptr;
  std::string name_;
  RECT bounds_{};  // left, top, right, bottom in unscrolled client coordinates
};

// One line of text that sizes itself from its left edge.
class TLabel : public TControl {
 public:
  std::string Caption() const { return Text(); }
  void SetCaption(const std::string& utf8) { SetText(utf8); }

 protected:
  void AfterTextChange() override;
};

// A one-line box; read-only boxes keep the normal window colours.
class TEdit : public TControl {
 public:
  void SelectAll() const { SendMessageW(handle_, EM_SETSEL, 0, -1); }
};

class TButton : public TControl {
 public:
  std::function<void()> OnClick;
};

class TProgressBar : public TControl {
 public:
  // Handed to the bar unclamped: past the maximum the bar is full.
  void SetPosition(long long position) const {
    SendMessageW(handle_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  int Position() const { return static_cast<int>(SendMessageW(handle_, PBM_GETPOS, 0, 0)); }
};

// A top-level window built from a layout resource, scaled from the layout's
// PixelsPerInch to the screen's, with scroll bars whenever the client area is
// smaller than its controls.
class TForm {
 public:
  explicit TForm(const wchar_t* className);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  HWND Handle() const { return handle_; }
  // Reads the layout resource, creates the window and its controls, and
  // runs OnCreate.
  void Load(const wchar_t* layoutResource);
  void Show(int showCommand);
  // Brings the content back into view after controls changed size.
  void UpdateScrollRange();
  int Scale(int value) const { return MulDiv(value, dpi_, designDpi_); }
  HFONT Font() const { return font_; }
  POINT ScrollOffset() const { return scroll_; }

 protected:
  // Handlers named in the layout (OnCreate, OnClick) are found here.
  std::map<std::string, std::function<void()>> handlers_;
  template <typename T>
  T* Find(const std::string& name) {
    for (const auto& control : controls_) {
      if (control->Name() == name) return dynamic_cast<T*>(control.get());
    }
    return nullptr;
  }
  // Called once the controls exist, before OnCreate: the place to look them
  // up by name.
  virtual void Loaded() {}
  // Messages a form handles itself; return true when handled.
  virtual bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControl(const LayoutObject& object);
  void Scroll(int bar, WPARAM request);
  void CallHandler(const std::optional<std::string>& name);

  const wchar_t* className_;
  HWND handle_ = nullptr;
  HFONT font_ = nullptr;
  int dpi_ = 96;
  int designDpi_ = 96;
  POINT scroll_{};
  // What the scroll bars were last set for.
  SIZE rangeContent_{-1, -1};
  SIZE rangeClient_{-1, -1};
  HWND firstFocus_ = nullptr;
  std::vector<std::unique_ptr<TControl>> controls_;
};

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
  bool Terminated() const { return terminated_; }
  // The hidden window that owns the main form and carries the taskbar button.
  HWND Handle() const { return handle_; }
  void Minimize() const { ShowWindow(handle_, SW_MINIMIZE); }
  int ExitCode() const { return exitCode_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool HandleOne(MSG& msg);

  HWND handle_ = nullptr;
  std::unique_ptr<TForm> mainForm_;
  bool terminated_ = false;
  int exitCode_ = 0;
};

extern TApplication Application;

// The error box: caption "Error", the stop icon, the message and an "OK"
// button that Enter and Esc press too; modal, centred on the screen.
void ShowError(const std::string& utf8Message);

}  // namespace kelmarin
