/*
 * Puts windows on the screen from layout descriptions and runs their message loop. The order of
 * calls matters: Initialize registers the control classes and creates the window that owns the
 * forms, Load builds a form and its controls, and Run shows the main form and pumps messages until
 * Terminate. Messages reach a form through a static window procedure, which finds the object in
 * the window's user data and hands over to Dispatch. Control bounds are kept in unscrolled
 * coordinates, and UpdateScrollRange moves the content to match the scroll bars. Setup steps that
 * fail end the process through Fail.
 */
#include "forms/forms.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/win32_text.h"

namespace kelmarin {

// The static window procedure and the forms reach the application through this object. Its window
// exists only once Initialize has run, and Load needs that window as the owner.
TApplication Application;

namespace {

// A control's id is this number plus its index in controls_, so the third control gets 102.
constexpr int kFirstControlId = 100;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// Our control classes are the system's under the names the layout uses, so
// that other programs see which control is which.
void RegisterControlClasses() {
  const struct {
    const wchar_t* name;
    const wchar_t* system;
  } classes[] = {
      {L"TLabel", L"STATIC"},
      {L"TEdit", L"EDIT"},
      {L"TButton", L"BUTTON"},
      {L"TProgressBar", PROGRESS_CLASSW},
  };
  for (const auto& c : classes) {
    // GetClassInfoExW fills in the system class, including its window procedure and extra bytes.
    // Only the instance and the name are then replaced, so the new class behaves exactly like the
    // system one.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (!GetClassInfoExW(nullptr, c.system, &wc))
      Fail("Looking up the window class " + Narrow(c.system));
    wc.hInstance = Instance();
    wc.lpszClassName = c.name;
    if (!RegisterClassExW(&wc)) Fail("Registering the window class " + Narrow(c.name));
  }
}

std::wstring WindowText(HWND hwnd) {
  // One more than the length leaves room for the terminator that GetWindowTextW writes. The call
  // returns the count without it, so for "ab" the buffer holds 3 characters and is then cut to 2.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A hook procedure gets no context argument, so the handle is kept here. It is non-null only from
// ShowError's installation of the hook until the first activation or the end of the box.
HHOOK g_centreHook = nullptr;

// Moves the box that is about to be shown to the middle of the screen.
LRESULT CALLBACK CentreOnScreen(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wParam);
    RECT area{}, rect{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    GetWindowRect(box, &rect);
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    // Half of the space left over goes on either side: in a work area from 0 to 1920, a box 400
    // wide starts at 760. The taskbar is not part of the work area.
    SetWindowPos(box, nullptr, area.left + (area.right - area.left - w) / 2,
                 area.top + (area.bottom - area.top - h) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The hook is needed for one activation only. Clearing the global in the same step tells
    // ShowError that there is nothing left to remove.
    UnhookWindowsHookEx(std::exchange(g_centreHook, nullptr));
    return 0;
  }
  return CallNextHookEx(g_centreHook, code, wParam, lParam);
}

}  // namespace

void Fail(const std::string& what) {
  // Read before the other calls here, which could overwrite it. Callers whose failure does not
  // come from Windows set a code with SetLastError first.
  const DWORD code = GetLastError();
  wchar_t* system = nullptr;
  // Windows allocates the message buffer, hence the LocalFree below. For a code without a text the
  // pointer stays null and the box shows the number alone.
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&system), 0, nullptr);
  const std::string text = what + " failed: error " + std::to_string(code) +
                           (system ? " (" + Narrow(system) + ")" : std::string());
  LocalFree(system);
  MessageBoxW(nullptr, Widen(text).c_str(), L"Kelmarin", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
  // Does not return, so callers may go on as if their check had passed. Destructors of objects on
  // the stack do not run.
  ExitProcess(1);
}

void ShowError(const std::string& utf8Message) {
  // Limited to this thread, so boxes of other threads and programs are left alone. It must be in
  // place before MessageBoxW, which returns only after the box is closed.
  g_centreHook = SetWindowsHookExW(WH_CBT, CentreOnScreen, nullptr, GetCurrentThreadId());
  HWND owner = GetActiveWindow();
  // With an active window as owner, the box disables that window. Without one, MB_TASKMODAL
  // disables the thread's top-level windows instead.
  MessageBoxW(owner, Widen(utf8Message).c_str(), L"Error",
              MB_OK | MB_ICONSTOP | (owner ? MB_APPLMODAL : MB_TASKMODAL));
  // Still set only if no window was activated while the box was up, for instance because it could
  // not be created.
  if (g_centreHook) UnhookWindowsHookEx(std::exchange(g_centreHook, nullptr));
}

// --- controls ---

std::string TControl::Text() const { return Narrow(WindowText(handle_)); }

void TControl::SetText(const std::string& utf8) {
  SetWindowTextW(handle_, Widen(utf8).c_str());
  // Gives the control a chance to react to its new text; a label resizes itself here.
  AfterTextChange();
}

bool TControl::Visible() const { return IsWindowVisible(handle_) != FALSE; }

void TControl::SetVisible(bool visible) {
  ShowWindow(handle_, visible ? SW_SHOWNA : SW_HIDE);
  // Hidden controls do not count towards the content size, so showing or hiding one can change the
  // scroll bars.
  form_->UpdateScrollRange();
}

void TControl::SetBounds(const RECT& bounds) {
  // The stored bounds ignore scrolling, while the window is placed relative to it: with the form
  // scrolled by 100, a control at 300 is moved to 200.
  bounds_ = bounds;
  const POINT scroll = form_->ScrollOffset();
  MoveWindow(handle_, bounds.left - scroll.x, bounds.top - scroll.y, bounds.right - bounds.left,
             bounds.bottom - bounds.top, TRUE);
  form_->UpdateScrollRange();
}

void TLabel::AfterTextChange() {
  std::wstring text = WindowText(handle_);
  if (text.empty()) text = L" ";  // an empty caption is measured as one blank
  const HDC dc = GetDC(handle_);
  // A fresh device context has the system font selected, which would give the wrong width. The old
  // object has to be selected back before the context is released.
  const HGDIOBJ old = SelectObject(dc, form_->Font());
  // Measured as the label draws it.
  RECT extent{};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(handle_, dc);
  // The top left corner stays and the size follows the text, so a label's Width and Height from
  // the layout do not last. SetBounds also refreshes the scroll range.
  SetBounds({bounds_.left, bounds_.top, bounds_.left + extent.right, bounds_.top + extent.bottom});
}

// --- form ---

TForm::TForm(const wchar_t* className) : className_(className) {}

TForm::~TForm() {
  // Destroying the window takes the child controls with it, so the font is deleted only when they
  // no longer use it. Messages sent meanwhile still find the form's members alive.
  if (handle_) DestroyWindow(handle_);
  if (font_) DeleteObject(font_);
}

void TForm::Load(const wchar_t* layoutResource) {
  const HRSRC found = FindResourceW(nullptr, layoutResource, MAKEINTRESOURCEW(10));  // RT_RCDATA
  const HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  if (!loaded) Fail("Loading the window layout " + Narrow(layoutResource));
  // The resource has no terminator to rely on, so its size bounds the text.
  const std::string_view text(static_cast<const char*>(LockResource(loaded)),
                              SizeofResource(nullptr, found));
  std::string error;
  const std::optional<LayoutObject> layout = ParseLayout(text, error);
  if (!layout) {
    SetLastError(ERROR_INVALID_DATA);
    Fail("Reading the window layout (" + error + ")");
  }

  const HDC screen = GetDC(nullptr);
  // Both resolutions must be known before the first call to Scale. With a layout made at 96 and a
  // screen at 144, a width of 320 becomes 480.
  dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  designDpi_ = layout->Int("PixelsPerInch", 96);

  // A negative height asks for the character height without internal leading. The font has to
  // exist before the controls, which receive it and, for labels, are measured with it.
  font_ = CreateFontW(Scale(layout->Int("Font.Height", -11)), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                      FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                      DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                      Widen(layout->Text("Font.Name").value_or("MS Sans Serif")).c_str());

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = Instance();
  wc.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className_;
  if (!RegisterClassExW(&wc)) Fail("Registering the window class " + Narrow(className_));

  const int left = layout->Int("Left", 0), top = layout->Int("Top", 0);
  // The last argument arrives in WM_NCCREATE, where WindowProc ties the window to this object, so
  // handle_ is already set while this call is running. Left and Top are taken unscaled, and the
  // size includes the frame.
  handle_ = CreateWindowExW(0, className_, Widen(layout->Text("Caption").value_or("")).c_str(),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, left, top,
                            Scale(layout->Int("Width", 320)), Scale(layout->Int("Height", 240)),
                            Application.Handle(), nullptr, Instance(), this);
  if (!handle_) Fail("Creating the window " + layout->name);

  // Layout order decides the control ids and which control gets the first focus. Loaded and
  // OnCreate come afterwards, so that both can rely on the controls being there.
  for (const LayoutObject& child : layout->children) CreateControl(child);
  UpdateScrollRange();
  Loaded();
  CallHandler(layout->Text("OnCreate"));
}

void TForm::CreateControl(const LayoutObject& object) {
  std::unique_ptr<TControl> control;
  const wchar_t* windowClass = nullptr;
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
  DWORD exStyle = 0;
  // Caption wins over Text, even when it is present but empty.
  std::string text = object.Text("Caption").value_or(object.Text("Text").value_or(""));
  if (object.className == "TLabel") {
    control = std::make_unique<TLabel>();
    windowClass = L"TLabel";
    style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX;
  } else if (object.className == "TEdit") {
    control = std::make_unique<TEdit>();
    windowClass = L"TEdit";
    style |= WS_TABSTOP | ES_AUTOHSCROLL | (object.Bool("ReadOnly", false) ? ES_READONLY : 0);
    exStyle |= WS_EX_CLIENTEDGE;
  } else if (object.className == "TButton") {
    auto button = std::make_unique<TButton>();
    if (const auto handler = object.Text("OnClick")) {
      // Names are resolved while the form is being built, so handlers_ must be filled before Load
      // is called.
      const auto it = handlers_.find(*handler);
      if (it == handlers_.end()) {
        SetLastError(ERROR_INVALID_DATA);
        Fail("Finding the handler " + *handler);
      }
      button->OnClick = it->second;
    }
    control = std::move(button);
    windowClass = L"TButton";
    style |= WS_TABSTOP | BS_PUSHBUTTON;
  } else if (object.className == "TProgressBar") {
    control = std::make_unique<TProgressBar>();
    windowClass = L"TProgressBar";
  } else {
    SetLastError(ERROR_INVALID_DATA);
    Fail("Creating a control of the unknown class " + object.className);
  }
  if (object.Bool("Visible", true)) style |= WS_VISIBLE;

  control->form_ = this;
  control->name_ = object.name;
  const int left = Scale(object.Int("Left", 0)), top = Scale(object.Int("Top", 0));
  control->bounds_ = {left, top, left + Scale(object.Int("Width", 0)),
                      top + Scale(object.Int("Height", 0))};
  const RECT& b = control->bounds_;
  // Relies on the control being appended at the end of this method and on controls_ keeping its
  // order, because Dispatch turns the id back into an index.
  const auto id = static_cast<UINT_PTR>(kFirstControlId + controls_.size());
  control->handle_ = CreateWindowExW(exStyle, windowClass, Widen(text).c_str(), style, b.left,
                                     b.top, b.right - b.left, b.bottom - b.top, handle_,
                                     reinterpret_cast<HMENU>(id), Instance(), nullptr);
  if (!control->handle_) Fail("Creating the control " + object.name);
  // The control only borrows the font; the form keeps ownership and deletes it in its destructor.
  SendMessageW(control->handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (object.className == "TProgressBar") {
    SendMessageW(control->handle_, PBM_SETRANGE32, static_cast<WPARAM>(object.Int("Min", 0)),
                 object.Int("Max", 100));
  }
  // The first edit or button in layout order takes the focus when the form is shown or activated
  // without a focused child.
  if (!firstFocus_ && (style & WS_TABSTOP)) firstFocus_ = control->handle_;
  // Needs form_, name and handle set above. A label resizes here while it is not yet in controls_,
  // so its extent is first counted by the update at the end of Load.
  control->AfterTextChange();
  controls_.push_back(std::move(control));
}

void TForm::CallHandler(const std::optional<std::string>& name) {
  if (!name) return;
  const auto it = handlers_.find(*name);
  if (it == handlers_.end()) {
    SetLastError(ERROR_INVALID_DATA);
    Fail("Finding the handler " + *name);
  }
  it->second();
}

void TForm::Show(int showCommand) {
  ShowWindow(handle_, showCommand);
  UpdateWindow(handle_);
  if (firstFocus_) {
    SetFocus(firstFocus_);
    // Selects the whole text of an edit, so that typing replaces it.
    SendMessageW(firstFocus_, EM_SETSEL, 0, -1);
  }
}

void TForm::UpdateScrollRange() {
  if (!handle_) return;
  SIZE content{};
  for (const auto& control : controls_) {
    // IsWindowVisible also says no while the form itself is hidden, so the content counts as 0 by
    // 0 until the form is shown.
    if (!control->handle_ || !IsWindowVisible(control->handle_)) continue;
    content.cx = std::max(content.cx, control->bounds_.right);
    content.cy = std::max(content.cy, control->bounds_.bottom);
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
      // The range is inclusive: content of 600 in a client width of 400 gives 0 to 599 with a page
      // of 400, so the last position is 200. A range of 0 to 0 removes the bar.
      si.nMax = content.cx > client.right ? content.cx - 1 : 0;
      si.nPage = static_cast<UINT>(content.cx > client.right ? client.right : 0);
      SetScrollInfo(handle_, SB_HORZ, &si, TRUE);
      si.nMax = content.cy > client.bottom ? content.cy - 1 : 0;
      si.nPage = static_cast<UINT>(content.cy > client.bottom ? client.bottom : 0);
      SetScrollInfo(handle_, SB_VERT, &si, TRUE);
    }
    // The bars may have changed the client area again. The size remembered must be the one the
    // next call will read, or the bars would be set anew every time.
    GetClientRect(handle_, &client);
    rangeContent_ = content;
    rangeClient_ = {client.right, client.bottom};
  }
  // Follow the positions, which a shrunken range or a scroll request moved.
  const POINT wanted{GetScrollPos(handle_, SB_HORZ), GetScrollPos(handle_, SB_VERT)};
  if (wanted.x != scroll_.x || wanted.y != scroll_.y) {
    // Going from position 100 to 60 shifts the content by +40. The child windows move along, which
    // keeps them at their bounds minus scroll_.
    ScrollWindowEx(handle_, scroll_.x - wanted.x, scroll_.y - wanted.y, nullptr, nullptr, nullptr,
                   nullptr, SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
    scroll_ = wanted;
  }
}

void TForm::Scroll(int bar, WPARAM request) {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  // Includes nTrackPos, the full 32-bit thumb position; the request itself carries only 16 bits of
  // it.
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
  // The last position is nMax - nPage + 1, for example 599 - 400 + 1 = 200, which is also where
  // SB_BOTTOM ends up. The inner max keeps the upper limit from falling below the lower one, as
  // std::clamp requires.
  pos = std::clamp(pos, si.nMin, std::max(si.nMin, si.nMax - static_cast<int>(si.nPage) + 1));
  si.fMask = SIF_POS;
  si.nPos = pos;
  SetScrollInfo(handle_, bar, &si, TRUE);
  // Only the bar has moved so far; this reads its position back and scrolls the content to it.
  UpdateScrollRange();
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The first message that carries the creation parameter. Messages that come earlier find no
  // object in the user data and get the default treatment below.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TForm*>(create->lpCreateParams);
    self->handle_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  // The last message a window receives. Clearing handle_ keeps the destructor from destroying the
  // window a second time.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->handle_ = nullptr;
  }
  return self->Dispatch(message, wParam, lParam);
}

LRESULT TForm::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // The derived form sees the message first and can replace the handling below, including that of
  // WM_CLOSE.
  if (HandleMessage(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        // The subtraction is unsigned, so an id below 100 wraps to a huge index and fails the
        // range check. IsDialogMessageW sends such ids, 1 for Enter and 2 for Escape.
        const auto index = static_cast<std::size_t>(LOWORD(wParam)) - kFirstControlId;
        if (index < controls_.size()) {
          if (auto* button = dynamic_cast<TButton*>(controls_[index].get());
              button && button->OnClick) {
            button->OnClick();
          }
        }
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      // A read-only box would turn grey; it keeps the normal window colours.
      const auto control = reinterpret_cast<HWND>(lParam);
      for (const auto& c : controls_) {
        if (c->handle_ == control && dynamic_cast<TEdit*>(c.get())) {
          const auto dc = reinterpret_cast<HDC>(wParam);
          SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
          SetBkColor(dc, GetSysColor(COLOR_WINDOW));
          // A system brush belongs to Windows and must not be deleted. Labels send this message
          // too, but they fail the cast and keep the default colours.
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
      }
      break;
    }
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
        if (!focus || !IsChild(handle_, focus)) SetFocus(firstFocus_);
        // The default handling would set the focus to the form itself and take it from the
        // control.
        return 0;
      }
      break;
    case WM_CLOSE:
      // The window stays until the application ends; closing only asks it to.
      Application.Terminate();
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command internally, so they are masked off before
      // comparing.
      if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        Application.Minimize();
        return 0;
      }
      break;
  }
  return DefWindowProcW(handle_, message, wParam, lParam);
}

bool TForm::HandleMessage(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

// --- application ---

void TApplication::Initialize() {
  // Registers the progress bar class, which RegisterControlClasses looks up next.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  if (!InitCommonControlsEx(&icc)) Fail("Initialising the common controls");
  RegisterControlClasses();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = Instance();
  wc.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
  wc.lpszClassName = L"TApplication";
  if (!RegisterClassExW(&wc)) Fail("Registering the application window class");
  // Zero-sized but visible: Windows gives it the taskbar button, and the
  // main form, which it owns, gets none of its own.
  const int x = GetSystemMetrics(SM_CXSCREEN) / 2, y = GetSystemMetrics(SM_CYSCREEN) / 2;
  handle_ = CreateWindowExW(0, L"TApplication", L"",
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            x, y, 0, 0, nullptr, nullptr, Instance(), nullptr);
  if (!handle_) Fail("Creating the application window");
}

void TApplication::SetTitle(const std::string& utf8) {
  SetWindowTextW(handle_, Widen(utf8).c_str());
}

bool TApplication::HandleOne(MSG& msg) {
  const HWND form = mainForm_ ? mainForm_->Handle() : nullptr;
  // Handles Tab, Enter and the arrow keys between controls. When it returns true the message has
  // already been dispatched, and dispatching it again would process it twice.
  if (form && IsDialogMessageW(form, &msg)) return true;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

void TApplication::Run(int showCommand) {
  assert(mainForm_);
  ShowWindow(handle_, SW_SHOWNOACTIVATE);
  mainForm_->Show(showCommand);
  while (!terminated_) {
    MSG msg;
    // Three outcomes: 0 for WM_QUIT, -1 for an error and a positive value for other messages.
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got < 0) Fail("Waiting for the next message");
    HandleOne(msg);
  }
  // The form goes before its owner, because destroying the owner window would destroy the form's
  // window as well.
  mainForm_.reset();
  DestroyWindow(handle_);
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit message is used up here and Run will not see it, so the flag has to end its loop.
      // The remaining messages are still handled.
      terminated_ = true;
      continue;
    }
    HandleOne(msg);
  }
}

void TApplication::Terminate() {
  // The flag stops Run after the current message, and the quit message wakes it if it is waiting.
  // PostQuitMessage acts on the calling thread, so this belongs on the thread that runs the loop.
  terminated_ = true;
  PostQuitMessage(0);
}

LRESULT CALLBACK TApplication::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Passed on to the form, so that closing from the taskbar takes the same path as closing the
      // form itself.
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
