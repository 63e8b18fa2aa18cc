// The controls of a form. Each is a real child window whose text is the
// window's own text, so screen readers and other programs can read it. A
// control creates its own window from its layout description and handles the
// notifications that its form reflects back to it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "forms/layout.h"

namespace kelmarin {

class TForm;

class TControl {
 public:
  virtual ~TControl() = default;

  // Creates the control's window in form, as object describes it; id
  // identifies it among the form's children.
  void Create(TForm& form, const LayoutObject& object, int id);

  HWND Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  // Left, top, right and bottom in the form's client area, unscrolled.
  const RECT& Bounds() const { return bounds_; }

  std::string Text() const;
  void SetText(const std::string& utf8);
  void SetVisible(bool visible);

  // A notification from the control's own window that its form passes on.
  // True when handled, with the message's result.
  virtual bool OnReflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 protected:
  struct WindowKind {
    const wchar_t* className;
    DWORD style;
    DWORD exStyle;
  };
  // The window class and styles of the control's kind.
  virtual WindowKind Kind(const LayoutObject& object) const = 0;
  // The window exists; the rest of the description can be applied.
  virtual void Created(const LayoutObject&) {}
  virtual void AfterTextChange() {}
  void SetBounds(const RECT& bounds);

  TForm* form_ = nullptr;

 private:
  HWND handle_ = nullptr;
  std::string name_;
  RECT bounds_{};
};

// One line of text that sizes itself from its left edge.
class TLabel : public TControl {
 public:
  void SetCaption(const std::string& utf8) { SetText(utf8); }

 protected:
  WindowKind Kind(const LayoutObject& object) const override;
  void AfterTextChange() override;
};

// A one-line box; read-only boxes keep the normal window colours.
class TEdit : public TControl {
 public:
  bool OnReflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 protected:
  WindowKind Kind(const LayoutObject& object) const override;
};

class TButton : public TControl {
 public:
  std::function<void()> OnClick;
  bool OnReflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 protected:
  WindowKind Kind(const LayoutObject& object) const override;
  void Created(const LayoutObject& object) override;
};

class TProgressBar : public TControl {
 public:
  // Handed to the bar unclamped: past the maximum the bar is full.
  void SetPosition(long long position) const;
  // Where the bar stands, within its range.
  long long Position() const;

 protected:
  WindowKind Kind(const LayoutObject& object) const override;
  void Created(const LayoutObject& object) override;
};

// A control of the class that a layout names, not yet created; nothing for a
// class the layer does not know.
std::unique_ptr<TControl> MakeControl(const std::string& className);

}  // namespace kelmarin
