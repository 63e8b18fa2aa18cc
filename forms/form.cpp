/*
 * Builds a window and its controls from a layout resource, then runs its scrolling, focus and
 * messages. Load parses the layout, creates the font, the window and the controls, and calls the
 * layout's OnCreate handler last; Show makes the result visible. Messages enter at WindowProc,
 * which finds the form stored with the window, and go on to Dispatch, where a derived form's
 * HandleMessage has the first say, then the control that sent a notification, then the form's own
 * handling. The scroll bars hold the wanted position, and UpdateScrollRange moves the contents to
 * it and records it in scroll_.
 */
#include "forms/form.h"

#include <algorithm>

#include "forms/application.h"
#include "forms/error_box.h"
#include "forms/window_class.h"
#include "platform/win32_text.h"

namespace kelmarin {

namespace {

// Child window ids, in the order the layout creates the controls.
constexpr int FirstControlId = 100;
// The program's icon in its resources.
constexpr WORD ProgramIconId = 1;

}  // namespace

TForm::TForm(const wchar_t* className) : className_(className) {}

TForm::~TForm() {
  // The child windows go with the form's window, so the font is deleted only once no control uses
  // it. Messages sent meanwhile reach TForm's own HandleMessage, because the derived part of the
  // object is already gone.
  if (handle_) DestroyWindow(handle_);
  if (font_) DeleteObject(font_);
}

// Needs Application.Initialize to have run, since the application window becomes the owner, and
// the handlers that the layout names to be registered. It reports no failure to its caller: a
// layout that cannot be found, parsed or built ends the program.
void TForm::Load(const wchar_t* layoutResource) {
  const HRSRC found = FindResourceW(nullptr, layoutResource, RT_RCDATA);
  const HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  if (!loaded) ExitWithSystemError("Loading the window layout " + Narrow(layoutResource));
  // The resource is not null-terminated text, so its size sets the length.
  const std::string_view text(static_cast<const char*>(LockResource(loaded)),
                              SizeofResource(nullptr, found));
  std::string error;
  const std::optional<LayoutObject> layout = ParseLayout(text, error);
  if (!layout) {
    // The parser is no Win32 call and leaves no error code, yet ExitWithSystemError reports
    // GetLastError, so a fitting code is set first.
    SetLastError(ERROR_INVALID_DATA);
    ExitWithSystemError("Reading the window layout (" + error + ")");
  }

  const HDC screen = GetDC(nullptr);
  // Both DPI values are stored before the first call of Scale below, which is the one for the
  // font.
  dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  designDpi_ = layout->Int("PixelsPerInch", 96);

  font_ = CreateFontW(Scale(layout->Int("Font.Height", -11)), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                      FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                      DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                      Widen(layout->Text("Font.Name").value_or("MS Sans Serif")).c_str());

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = Instance();
  windowClass.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(ProgramIconId));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = className_;
  RegisterWindowClassOnce(windowClass);

  const int left = layout->Int("Left", 0), top = layout->Int("Top", 0);
  // WindowProc receives this pointer in WM_NCCREATE and sets handle_ from it, so messages sent
  // during creation already reach the form.
  handle_ = CreateWindowExW(0, className_, Widen(layout->Text("Caption").value_or("")).c_str(),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, left, top,
                            Scale(layout->Int("Width", 320)), Scale(layout->Int("Height", 240)),
                            Application.Handle(), nullptr, Instance(), this);
  if (!handle_) ExitWithSystemError("Creating the window " + layout->name);

  for (const LayoutObject& child : layout->children) {
    std::unique_ptr<TControl> control = MakeControl(child.className);
    if (!control) {
      SetLastError(ERROR_INVALID_DATA);
      ExitWithSystemError("Creating a control of the unknown class " + child.className);
    }
    control->Create(*this, child, FirstControlId + static_cast<int>(controls_.size()));
    // The first control with a tab stop takes the focus. Of the classes MakeControl knows, edits
    // and buttons ask for that style, labels and progress bars do not.
    if (!firstFocus_ && (GetWindowLongW(control->Handle(), GWL_STYLE) & WS_TABSTOP))
      firstFocus_ = control->Handle();
    // Added only after Create, so a scroll range worked out while a control is being created does
    // not count it; the call after the loop takes in all of them.
    controls_.push_back(std::move(control));
  }
  UpdateScrollRange();
  Loaded();
  // Last, so that the handler finds every control in place.
  if (const auto onCreate = layout->Text("OnCreate")) Handler (*onCreate)();
}

const std::function<void()>& TForm::Handler(const std::string& name) const {
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    SetLastError(ERROR_INVALID_DATA);
    ExitWithSystemError("Finding the handler " + name);
  }
  return it->second;
}

void TForm::Show(int showCommand) {
  ShowWindow(handle_, showCommand);
  UpdateWindow(handle_);
  if (firstFocus_) {
    SetFocus(firstFocus_);
    // From 0 to -1 selects the whole text of an edit box, so typing replaces it.
    SendMessageW(firstFocus_, EM_SETSEL, 0, -1);
  }
}

void TForm::UpdateScrollRange() {
  if (!handle_) return;
  SIZE content{};
  for (const auto& control : controls_) {
    // IsWindowVisible also asks for visible parents, so until the form is shown the content
    // measures 0 by 0.
    if (!control->Handle() || !IsWindowVisible(control->Handle())) continue;
    // Bounds are unscrolled, so the extent does not depend on the scroll position.
    content.cx = std::max(content.cx, control->Bounds().right);
    content.cy = std::max(content.cy, control->Bounds().bottom);
  }
  // Setting the bars is costly (Wine repaints the whole frame each time) and a
  // status line changes many times a second: only a new extent or a new
  // client size calls for it.
  RECT client{};
  GetClientRect(handle_, &client);
  if (content.cx != rangeContent_.cx || content.cy != rangeContent_.cy ||
      client.right != rangeClient_.cx || client.bottom != rangeClient_.cy) {
    // Showing one bar shrinks the client area and may call for the other.
    for (int pass = 0; pass < 2; ++pass) {
      GetClientRect(handle_, &client);
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_RANGE | SIF_PAGE;
      // Content 500 wide in a client area of 400 gives a maximum of 499 and a page of 400, which
      // leaves positions 0 to 100. Content that fits gives an empty range, which hides the bar.
      si.nMax = content.cx > client.right ? content.cx - 1 : 0;
      si.nPage = static_cast<UINT>(content.cx > client.right ? client.right : 0);
      SetScrollInfo(handle_, SB_HORZ, &si, TRUE);
      si.nMax = content.cy > client.bottom ? content.cy - 1 : 0;
      si.nPage = static_cast<UINT>(content.cy > client.bottom ? client.bottom : 0);
      SetScrollInfo(handle_, SB_VERT, &si, TRUE);
    }
    // Remembered as it is with the bars in place, so the next call with nothing new skips this
    // block.
    GetClientRect(handle_, &client);
    rangeContent_ = content;
    rangeClient_ = {client.right, client.bottom};
  }
  // Follow the positions, which a shrunken range or a scroll request moved.
  const POINT wanted{GetScrollPos(handle_, SB_HORZ), GetScrollPos(handle_, SB_VERT)};
  if (wanted.x != scroll_.x || wanted.y != scroll_.y) {
    // The shift is old minus new: going from 0 to 30 moves the contents by -30. The child windows
    // move along, while their stored bounds stay as they are.
    ScrollWindowEx(handle_, scroll_.x - wanted.x, scroll_.y - wanted.y, nullptr, nullptr, nullptr,
                   nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
    scroll_ = wanted;
  }
}

void TForm::Scroll(int bar, WPARAM request) {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(handle_, bar, &si);
  int pos = si.nPos;
  const int line = Scale(8);
  switch (LOWORD(request)) {
    case SB_LINEUP:
      pos -= line;
      break;
    case SB_LINEDOWN:
      pos += line;
      break;
    case SB_PAGEUP:
      pos -= static_cast<int>(si.nPage);
      break;
    case SB_PAGEDOWN:
      pos += static_cast<int>(si.nPage);
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      // The 32-bit track position; the message itself carries only 16 bits of it.
      pos = si.nTrackPos;
      break;
    case SB_TOP:
      pos = si.nMin;
      break;
    case SB_BOTTOM:
      pos = si.nMax;
      break;
    default:
      return;
  }
  // The last position shows the final page: with a maximum of 499 and a page of 400, SB_BOTTOM's
  // 499 becomes 100. The inner max keeps the upper limit from falling below the lower one, which
  // std::clamp requires.
  pos = std::clamp(pos, si.nMin, std::max(si.nMin, si.nMax - static_cast<int>(si.nPage) + 1));
  si.fMask = SIF_POS;
  si.nPos = pos;
  SetScrollInfo(handle_, bar, &si, TRUE);
  // The bar now differs from scroll_, and this call moves the contents to match.
  UpdateScrollRange();
}

TControl* TForm::ControlOf(HWND hwnd) const {
  for (const auto& control : controls_) {
    if (control->Handle() == hwnd) return control.get();
  }
  return nullptr;
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TForm*>(create->lpCreateParams);
    self->handle_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE, when no form is stored
  // with the window yet.
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->handle_ = nullptr;
  }
  return self->Dispatch(message, wParam, lParam);
}

LRESULT TForm::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (HandleMessage(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_COMMAND:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      // Notifications name their sender by its handle; the control answers.
      if (TControl* sender = ControlOf(reinterpret_cast<HWND>(lParam));
          sender && sender->OnReflect(message, wParam, lParam, result)) {
        return result;
      }
      break;
    case WM_SIZE:
      UpdateScrollRange();
      break;
    case WM_HSCROLL:
      Scroll(SB_HORZ, wParam);
      return 0;
    case WM_VSCROLL:
      Scroll(SB_VERT, wParam);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE && firstFocus_) {
        const HWND focus = GetFocus();
        // A focus already inside the form is left alone. Returning 0 keeps DefWindowProcW from
        // giving the focus to the form's window itself.
        if (!focus || !IsChild(handle_, focus)) SetFocus(firstFocus_);
        return 0;
      }
      break;
    case WM_CLOSE:
      // The window stays until the application ends; closing only asks it to.
      Application.Terminate();
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command itself, so they are masked off before
      // comparing. Minimising the application window instead hides the form it owns and leaves the
      // taskbar button.
      if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        Application.Minimize();
        return 0;
      }
      break;
  }
  return DefWindowProcW(handle_, message, wParam, lParam);
}

// False sends the message on to the handling in Dispatch; an override that returns true must set
// the result, or 0 is returned.
bool TForm::HandleMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

}  // namespace kelmarin
