// The main window as another program sees it.
#include <gtest/gtest.h>

#include "tests/win/driver.h"

namespace kelmarin::test {
namespace {

// Drives the running program from outside and compares its main window with a table of expected
// controls. Each window test starts its own Program and queries it through window messages and
// styles, so no state passes between them; the last two tests read the executable's resources
// instead. ExpectLayout walks the table once for a given dpi, scaling the 96 dpi numbers and
// measuring label text through TextExtent. A changed resolution has to be in the registry before
// the Program is constructed.
struct Expected {
  int id;
  const wchar_t* cls;
  const char* text;
  RECT bounds;  // left, top, width, height at 96 dpi
  bool sizesToText;
};

// Rectangles hold width and height in their right and bottom fields, as Program::Bounds does, so
// the two compare field by field.
const Expected Controls[] = {
    {Label1,
     L"TLabel",
     "Для восстановления бросайте файлы на окно программы.",
     {8, 8, 301, 13},
     true},
    {Label2,
     L"TLabel",
     "В выходном каталоге получатся файлы с тем же именем, но с расширением DV",
     {8, 24, 410, 13},
     true},
    {Label3, L"TLabel", "Выходной каталог", {8, 56, 93, 13}, true},
    {LabelCurFile, L"TLabel", "", {8, 112, 3, 13}, true},
    {LabelFrameNum, L"TLabel", "", {8, 152, 3, 13}, true},
    {EditOutputDir, L"TEdit", "C:\\", {8, 80, 369, 21}, false},
    {ButtonBrowseOut, L"TButton", "Browse", {384, 80, 75, 25}, false},
    {ProgressBar1, L"TProgressBar", "", {8, 128, 449, 16}, false},
};

int ScreenDpi() {
  const HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi;
}

// What a one-line label of this text measures in the window's font here.
SIZE TextExtent(const std::string& utf8, int dpi) {
  // An empty label is expected to keep the size of a single space, which is why the table gives it
  // 3 by 13 and not zero.
  const std::wstring text = utf8.empty() ? L" " : Widen(utf8);
  // A negative height asks for character height without internal leading. MulDiv rounds to
  // nearest: 11 at 144 dpi is 16.5, so 17.
  const HFONT font = CreateFontW(-MulDiv(11, dpi, 96), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET,
                                 0, 0, 0, 0, L"MS Sans Serif");
  const HDC dc = GetDC(nullptr);
  const HGDIOBJ old = SelectObject(dc, font);
  RECT extent{};
  // DT_CALCRECT only fills in the rectangle and draws nothing; DT_NOPREFIX keeps an ampersand from
  // being taken as an underline mark.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &extent,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  // A font still selected into a device context can't be deleted, so the old one goes back first.
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  return {extent.right, extent.bottom};
}

// Checks the window against its layout scaled to the screen's resolution.
void ExpectLayout(const Program& program, int dpi) {
  // Rounds like the font height does: the form's 491 by 197 becomes 737 by 296 at 144 dpi.
  const auto scale = [&](LONG v) { return MulDiv(v, dpi, 96); };
  EXPECT_EQ(Narrow(WindowText(program.Form())), "Kelmarin 0.0.1.1");
  EXPECT_EQ(ClassOf(program.Form()), L"TForm1");
  RECT outer{};
  GetWindowRect(program.Form(), &outer);
  EXPECT_EQ(outer.right - outer.left, scale(491));
  EXPECT_EQ(outer.bottom - outer.top, scale(197));
  // Every instruction is whole: nothing to scroll to.
  EXPECT_EQ(GetWindowLongW(program.Form(), GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL), 0);
  for (const Expected& c : Controls) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassOf(program.Control(c.id)), c.cls);
    EXPECT_EQ(program.Text(c.id), c.text);
    const RECT b = program.Bounds(c.id);
    EXPECT_EQ(b.left, scale(c.bounds.left));
    EXPECT_EQ(b.top, scale(c.bounds.top));
    if (c.sizesToText) {
      // Labels measure their text; the font that stands in for Windows'
      // "MS Sans Serif" here comes within a few pixels of the designer's.
      const SIZE extent = TextExtent(c.text, dpi);
      EXPECT_EQ(b.right, extent.cx);
      EXPECT_EQ(b.bottom, extent.cy);
      // The tolerance is a tenth of the width plus one pixel: 31 for the 301 wide label at 96 dpi,
      // 1 for an empty one.
      EXPECT_NEAR(b.right, scale(c.bounds.right), scale(c.bounds.right) / 10 + 1);
    } else {
      EXPECT_EQ(b.right, scale(c.bounds.right));
      EXPECT_EQ(b.bottom, scale(c.bounds.bottom));
    }
  }
}

TEST(MainWindow, MatchesItsLayout) {
  Program program;
  ExpectLayout(program, ScreenDpi());
}

// Wine takes the resolution of a program from LogPixels when it starts.
class ScreenResolution {
 public:
  explicit ScreenResolution(DWORD dpi) {
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &key_, nullptr);
    DWORD size = sizeof old_;
    // Remembers whether the value existed at all, so that the destructor can delete it instead of
    // leaving a 0 behind.
    hadOld_ = RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&old_),
                               &size) == ERROR_SUCCESS;
    RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                   sizeof dpi);
  }
  ~ScreenResolution() {
    if (hadOld_) {
      RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_),
                     sizeof old_);
    } else {
      RegDeleteValueW(key_, L"LogPixels");
    }
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  DWORD old_ = 0;
  bool hadOld_ = false;
};

TEST(MainWindow, ScalesWithTheScreen) {
  // Declared before program so that it is set when the program starts and restored only after
  // program is destroyed. The 144 is passed on directly because this process started under the
  // earlier resolution.
  ScreenResolution dpi(144);
  Program program;
  ExpectLayout(program, 144);
}

TEST(MainWindow, StartsReadyForADrop) {
  Program program;
  EXPECT_TRUE(program.Visible(LabelCurFile));
  EXPECT_FALSE(program.Visible(ProgressBar1));
  // TRUE asks for the low limit of the range, FALSE for the high one.
  EXPECT_EQ(SendMessageW(program.Control(ProgressBar1), PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(program.Control(ProgressBar1), PBM_GETRANGE, FALSE, 0), 100);

  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  // GetFocus would only report on the calling thread's queue; the focus here belongs to a thread
  // of another process.
  ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(program.Form(), nullptr), &gui));
  EXPECT_EQ(gui.hwndFocus, program.Control(EditOutputDir));
  const auto selection =
      static_cast<DWORD>(SendMessageW(program.Control(EditOutputDir), EM_GETSEL, 0, 0));
  // EM_GETSEL packs the start into the low word and the end into the high word. 0 to 3 is the
  // whole of "C:\", selected.
  EXPECT_EQ(LOWORD(selection), 0);
  EXPECT_EQ(HIWORD(selection), 3);

  // The taskbar button carries the application's title.
  const auto app = WindowsOf(program.ProcessId(), L"TApplication");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(WindowText(app[0]), L"Kelmarin");
  EXPECT_EQ(GetWindow(program.Form(), GW_OWNER), app[0]);
}

TEST(MainWindow, OutputFolderCannotBeTypedInto) {
  Program program;
  const HWND edit = program.Control(EditOutputDir);
  EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY);
  // Sent rather than posted, so each message has been handled before the text is read back.
  SendMessageW(edit, WM_CHAR, L'x', 0);
  SendMessageW(edit, WM_KEYDOWN, VK_DELETE, 0);
  SendMessageW(edit, WM_PASTE, 0, 0);
  EXPECT_EQ(program.Text(EditOutputDir), "C:\\");
}

TEST(MainWindow, ScrollBarsWhenSmallerThanItsControls) {
  Program program;
  const auto bars = [&] {
    return GetWindowLongW(program.Form(), GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL);
  };
  EXPECT_EQ(bars(), 0);
  // The button's right edge is at 384 + 75 = 459 at 96 dpi, well outside a window 200 wide.
  SetWindowPos(program.Form(), nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Pump(100);
  EXPECT_EQ(bars(), WS_HSCROLL | WS_VSCROLL);
  // Scrolled to the far right, the button is still reachable.
  SendMessageW(program.Form(), WM_HSCROLL, SB_BOTTOM, 0);
  RECT client{};
  GetClientRect(program.Form(), &client);
  EXPECT_LE(program.Bounds(ButtonBrowseOut).left + program.Bounds(ButtonBrowseOut).right,
            client.right);
  SetWindowPos(program.Form(), nullptr, 0, 0, 600, 300, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Pump(100);
  EXPECT_EQ(bars(), 0);
  // Back at its unscrolled position, so the earlier scroll offset is gone along with the bars.
  EXPECT_EQ(program.Bounds(ButtonBrowseOut).left, MulDiv(384, ScreenDpi(), 96));
}

TEST(MainWindow, ClosingEndsTheProgram) {
  Program program;
  program.Close();
  EXPECT_EQ(program.WaitForExit(), 0);
}

TEST(MainWindow, CarriesVersionInformation) {
  const std::wstring exe = KelmarinExe();
  DWORD ignored = 0;
  std::string data(GetFileVersionInfoSizeW(exe.c_str(), &ignored), '\0');
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(data.size()), data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  // fixed points into data and is not freed separately; data has to outlive it.
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwFileVersionMS, 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00010001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00010001u);
  EXPECT_TRUE(fixed->dwFileFlags & VS_FF_PRERELEASE);
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &size));
  EXPECT_EQ(translation[0], 0x0419);
}

// Windows tells a program that does not declare itself dpi-aware 96 and
// stretches its window; themed controls would drop the classic look.
TEST(MainWindow, ManifestAsksForTheScreensDpiOnly) {
  // Mapped as data: the resources can be read without running any of the program's code.
  const HMODULE exe = LoadLibraryExW(KelmarinExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr);
  const HRSRC found = FindResourceW(exe, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  // Copied with its explicit size, since a resource need not end in a null, and before FreeLibrary
  // unmaps the memory.
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(exe, found))),
                             SizeofResource(exe, found));
  FreeLibrary(exe);
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos) << manifest;
  // Themed controls are requested through a dependency element, so the manifest must have none.
  EXPECT_EQ(manifest.find("dependency"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace kelmarin::test
