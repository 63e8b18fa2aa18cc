/*
 * Turns a layout description into child windows and keeps them in step with their form.
 * MakeControl picks the class; TControl::Create then asks Kind for the window class and styles,
 * makes the window, gives it the form's font and calls Created and AfterTextChange, in that order.
 * The form hands notifications back through OnReflect, where a button runs its click handler and a
 * read-only box picks its colours. Bounds are held unscrolled and become window positions only
 * with the form's scroll offset, and a change of bounds or visibility makes the form work out its
 * scroll range again.
 */
#include "forms/controls.h"

#include <commctrl.h>

#include "forms/error_box.h"
#include "forms/form.h"
#include "forms/window_class.h"
#include "platform/win32_text.h"

namespace kelmarin {

namespace {

std::wstring WindowText(HWND hwnd) {
  // The length leaves out the terminator that GetWindowTextW also writes, hence the extra
  // character.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  // Cut to the count really copied, since the length reported first may be too large; a failed
  // read gives an empty string.
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace

void TControl::Create(TForm& form, const LayoutObject& object, int id) {
  form_ = &form;
  name_ = object.name;
  const WindowKind kind = Kind(object);
  const int left = form.Scale(object.Int("Left", 0)), top = form.Scale(object.Int("Top", 0));
  bounds_ = {left, top, left + form.Scale(object.Int("Width", 0)),
             top + form.Scale(object.Int("Height", 0))};
  const DWORD visible = object.Bool("Visible", true) ? WS_VISIBLE : 0;
  // Caption wins over Text even when it is empty; with neither, the window starts without text.
  const std::string text = object.Text("Caption").value_or(object.Text("Text").value_or(""));
  handle_ =
      CreateWindowExW(kind.exStyle, kind.className, Widen(text).c_str(),
                      WS_CHILD | WS_CLIPSIBLINGS | visible | kind.style, bounds_.left, bounds_.top,
                      bounds_.right - bounds_.left, bounds_.bottom - bounds_.top, form.Handle(),
                      reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), Instance(), nullptr);
  if (!handle_) ExitWithSystemError("Creating the control " + object.name);
  // A label measures itself with the form's font, so the window must have that font before
  // AfterTextChange runs.
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form.Font()), FALSE);
  Created(object);
  AfterTextChange();
}

std::string TControl::Text() const { return Narrow(WindowText(handle_)); }

void TControl::SetText(const std::string& utf8) {
  SetWindowTextW(handle_, Widen(utf8).c_str());
  AfterTextChange();
}

void TControl::SetVisible(bool visible) {
  ShowWindow(handle_, visible ? SW_SHOWNA : SW_HIDE);
  form_->UpdateScrollRange();
}

void TControl::SetBounds(const RECT& bounds) {
  bounds_ = bounds;
  const POINT scroll = form_->ScrollOffset();
  // With left 10 and the form scrolled by 30, the window goes to -20 while bounds_ keeps 10.
  MoveWindow(handle_, bounds.left - scroll.x, bounds.top - scroll.y, bounds.right - bounds.left,
             bounds.bottom - bounds.top, TRUE);
  form_->UpdateScrollRange();
}

bool TControl::OnReflect(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

TControl::WindowKind TLabel::Kind(const LayoutObject&) const {
  RegisterControlClassOnce(L"TLabel", L"STATIC");
  // These styles match how AfterTextChange measures: no wrapping, and an ampersand drawn as
  // itself.
  return {L"TLabel", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0};
}

void TLabel::AfterTextChange() {
  std::wstring text = WindowText(Handle());
  if (text.empty()) text = L" ";  // an empty caption is measured as one blank
  const HDC dc = GetDC(Handle());
  const HGDIOBJ old = SelectObject(dc, form_->Font());
  // Measured as the label draws it.
  RECT extent{};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(Handle(), dc);
  const RECT& b = Bounds();
  // A new text of the same extent, as a counter's mostly is, moves nothing.
  if (b.right - b.left != extent.right || b.bottom - b.top != extent.bottom)
    SetBounds({b.left, b.top, b.left + extent.right, b.top + extent.bottom});
}

TControl::WindowKind TEdit::Kind(const LayoutObject& object) const {
  RegisterControlClassOnce(L"TEdit", L"EDIT");
  return {L"TEdit",
          static_cast<DWORD>(WS_TABSTOP | ES_AUTOHSCROLL |
                             (object.Bool("ReadOnly", false) ? ES_READONLY : 0)),
          WS_EX_CLIENTEDGE};
}

bool TEdit::OnReflect(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  // A read-only box asks for the colours of a static control and would turn
  // grey.
  if (message != WM_CTLCOLORSTATIC) return false;
  const auto dc = reinterpret_cast<HDC>(wParam);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  // The brush belongs to the system, so nothing here has to delete it.
  result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
  return true;
}

TControl::WindowKind TButton::Kind(const LayoutObject&) const {
  RegisterControlClassOnce(L"TButton", L"BUTTON");
  return {L"TButton", WS_TABSTOP | BS_PUSHBUTTON, 0};
}

void TButton::Created(const LayoutObject& object) {
  // Handler ends the program for a name it does not find, so the form's handlers must be
  // registered before Load creates the button.
  if (const auto handler = object.Text("OnClick")) OnClick = form_->Handler(*handler);
}

bool TButton::OnReflect(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  // The high word carries the notification code; a click counts as handled even when OnClick is
  // empty.
  if (message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return false;
  if (OnClick) OnClick();
  result = 0;
  return true;
}

TControl::WindowKind TProgressBar::Kind(const LayoutObject&) const {
  RegisterControlClassOnce(L"TProgressBar", PROGRESS_CLASSW);
  return {L"TProgressBar", 0, 0};
}

void TProgressBar::Created(const LayoutObject& object) {
  SendMessageW(Handle(), PBM_SETRANGE32, static_cast<WPARAM>(object.Int("Min", 0)),
               object.Int("Max", 100));
}

void TProgressBar::SetPosition(long long position) const {
  SendMessageW(Handle(), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

long long TProgressBar::Position() const { return SendMessageW(Handle(), PBM_GETPOS, 0, 0); }

// A new control class needs a line here too: TForm::Load ends the program when this returns null
// for a class in the layout.
std::unique_ptr<TControl> MakeControl(const std::string& className) {
  if (className == "TLabel") return std::make_unique<TLabel>();
  if (className == "TEdit") return std::make_unique<TEdit>();
  if (className == "TButton") return std::make_unique<TButton>();
  if (className == "TProgressBar") return std::make_unique<TProgressBar>();
  return nullptr;
}

}  // namespace kelmarin
