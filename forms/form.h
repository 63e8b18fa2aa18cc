// A top-level window built from a layout resource, scaled from the layout's
// PixelsPerInch to the screen's, with scroll bars whenever the client area is
// smaller than its controls.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forms/controls.h"

namespace kelmarin {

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
  // The handler that the layout names; a name the form does not have ends
  // the program, as a broken layout would.
  const std::function<void()>& Handler(const std::string& name) const;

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
  TControl* ControlOf(HWND hwnd) const;
  void Scroll(int bar, WPARAM request);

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

}  // namespace kelmarin
