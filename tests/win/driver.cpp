#include "tests/win/driver.h"

#include <gtest/gtest.h>

#include "tests/core/dv_synth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelmarin::test {

std::wstring WindowText(HWND hwnd) {
  wchar_t buffer[4096] = {};
  GetWindowTextW(hwnd, buffer, 4096);
  return buffer;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetClassNameW(hwnd, buffer, 256);
  return buffer;
}

void Pump(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(5);
  } while (GetTickCount64() < end);
}

std::vector<HWND> WindowsOf(DWORD processId, const wchar_t* className) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    std::vector<HWND> found;
  } search{processId, className, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == s->pid && ClassOf(hwnd) == s->cls) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

namespace {

// Names such as "nul.dv" or "trailing dot." name files only in this form.
std::wstring Extended(const std::wstring& path) {
  const bool full = path.size() > 2 && path[1] == L':' && path[2] == L'\\';
  return full ? L"\\\\?\\" + path : path;
}

// A setting from the environment, or a path beside the build's top folder,
// two levels above this test program.
std::wstring BuildPath(const wchar_t* variable, const std::wstring& name) {
  wchar_t buffer[MAX_PATH] = {};
  if (GetEnvironmentVariableW(variable, buffer, MAX_PATH) > 0) return buffer;
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path = buffer;
  for (int i = 0; i < 3; ++i) path.resize(path.find_last_of(L"\\/"));
  return path + L"\\" + name;
}

}  // namespace

std::wstring KelmarinExe() { return BuildPath(L"KELMARIN_EXE", L"kelmarin.exe"); }

std::wstring TestData(const std::wstring& name) {
  return BuildPath(L"KELMARIN_TESTDATA", L"testdata") + L"\\" + name;
}

std::wstring TempFolder(const std::wstring& name) {
  wchar_t base[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, base);
  const std::wstring folder = std::wstring(base) + L"kelmarin-tests\\" + name;
  CreateDirectoryW((std::wstring(base) + L"kelmarin-tests").c_str(), nullptr);
  // Start empty: remove what an earlier run left.
  std::wstring pattern = folder + L"\\*";
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring entry = folder + L"\\" + data.cFileName;
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(Extended(entry).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(Extended(entry).c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

std::string ReadFileBytes(const std::wstring& path) {
  const HANDLE h = CreateFileW(Extended(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes;
  char buffer[1 << 16];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  return bytes;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE h =
      CreateFileW(Extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
  DWORD put = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  CloseHandle(h);
  ASSERT_EQ(put, bytes.size());
}

// FNV-1a over the whole file: enough to tell a changed source.
std::string Fingerprint(const std::wstring& path) {
  const std::string bytes = ReadFileBytes(path);
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char out[32];
  std::snprintf(out, sizeof out, "%016llx/%zu", static_cast<unsigned long long>(h), bytes.size());
  return out;
}

Program::Program(const std::wstring& workingFolder, int showCommand) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(showCommand);
  std::wstring commandLine = L"\"" + KelmarinExe() + L"\"";
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &info_)) {
    ADD_FAILURE() << "cannot start " << Narrow(KelmarinExe()) << ": error " << GetLastError();
    return;
  }
  for (int i = 0; i < 1000 && !form_; ++i) {
    const auto forms = WindowsOf(info_.dwProcessId, L"TForm1");
    if (!forms.empty() && IsWindowVisible(forms[0]))
      form_ = forms[0];
    else
      Sleep(10);
  }
  if (!form_) ADD_FAILURE() << "the window did not appear";
}

Program::~Program() {
  if (!info_.hProcess) return;
  if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
    while (HWND box = ErrorBox()) PostMessageW(box, WM_COMMAND, IDOK, 0);
    Close();
    if (WaitForSingleObject(info_.hProcess, 10000) == WAIT_TIMEOUT)
      TerminateProcess(info_.hProcess, 99);
  }
  CloseHandle(info_.hProcess);
  CloseHandle(info_.hThread);
}

// WM_GETTEXT asks the control itself, as a screen reader does.
std::string Program::Text(int id) const {
  wchar_t buffer[4096] = {};
  SendMessageW(Control(id), WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer));
  return Narrow(buffer);
}

RECT Program::Bounds(int id) const {
  RECT r{};
  GetWindowRect(Control(id), &r);
  MapWindowPoints(HWND_DESKTOP, form_, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void CALLBACK Program::DropDone(HWND, UINT, ULONG_PTR data, LRESULT) {
  --reinterpret_cast<Program*>(data)->pendingDrops_;
}

void Program::Drop(const std::vector<std::wstring>& paths) {
  std::wstring list;
  for (const auto& p : paths) list += p + L'\0';
  list += L'\0';
  DROPFILES header{};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::string block(reinterpret_cast<const char*>(&header), sizeof header);
  block.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(wchar_t));
  const HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, info_.dwProcessId);
  ASSERT_NE(process, nullptr);
  void* remote =
      VirtualAllocEx(process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(WriteProcessMemory(process, remote, block.data(), block.size(), nullptr));
  CloseHandle(process);
  ++pendingDrops_;
  ASSERT_TRUE(SendMessageCallbackW(form_, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0,
                                   DropDone, reinterpret_cast<ULONG_PTR>(this)));
}

bool Program::WaitForDrops(DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (pendingDrops_ > 0 && GetTickCount64() < end) {
    // The end of a drop arrives as the reply to our message: waiting for it,
    // rather than polling, keeps the time measured the program's own.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (pendingDrops_ == 0) break;
    if (ErrorBox()) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return pendingDrops_ == 0;
}

HWND Program::ErrorBox() const {
  for (HWND box : WindowsOf(info_.dwProcessId, L"#32770")) {
    if (WindowText(box) == L"Error" && IsWindowVisible(box)) return box;
  }
  return nullptr;
}

std::string Program::TakeErrorBox(DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  HWND box = nullptr;
  while (!(box = ErrorBox()) && GetTickCount64() < end) Pump(10);
  if (!box) return "<no error box>";
  std::string message;
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (ClassOf(child) == L"Static" && GetWindowTextLengthW(child) > 0)
      message = Narrow(WindowText(child));
  }
  // Enter presses OK.
  const HWND ok = GetDlgItem(box, IDOK);
  PostMessageW(ok ? ok : box, WM_KEYDOWN, VK_RETURN, 0);
  PostMessageW(ok ? ok : box, WM_KEYUP, VK_RETURN, 0);
  for (int i = 0; i < 500 && IsWindow(box); ++i) Pump(10);
  return message;
}

bool Program::WaitForText(int id, const std::string& text, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (Text(id) != text) {
    if (GetTickCount64() > end) return false;
    Pump(10);
  }
  return true;
}

void Program::Browse(const std::vector<std::wstring>& names) {
  PostMessageW(Control(ButtonBrowseOut), BM_CLICK, 0, 0);
  HWND picker = nullptr;
  for (int i = 0; i < 1000 && !picker; ++i) {
    for (HWND w : WindowsOf(info_.dwProcessId, L"#32770")) {
      if (IsWindowVisible(w) && FindWindowExW(w, nullptr, L"SysTreeView32", nullptr)) picker = w;
    }
    if (!picker) Pump(10);
  }
  ASSERT_NE(picker, nullptr) << "the folder picker did not appear";
  if (names.empty()) {
    PostMessageW(picker, WM_COMMAND, IDCANCEL, 0);
  } else {
    const HWND tree = FindWindowExW(picker, nullptr, L"SysTreeView32", nullptr);
    for (std::size_t level = 0; level < names.size(); ++level) {
      if (level > 0) {
        SendMessageW(tree, WM_KEYDOWN, VK_RIGHT, 1);  // opens the chosen item
        Pump(200);
        SendMessageW(tree, WM_KEYDOWN, VK_RIGHT, 1);  // onto its first child
      }
      Pump(600);  // lets the tree's type-ahead start afresh
      for (const wchar_t c : names[level]) SendMessageW(tree, WM_CHAR, c, 1);
    }
    PostMessageW(picker, WM_COMMAND, IDOK, 0);
  }
  for (int i = 0; i < 1000 && IsWindow(picker); ++i) Pump(10);
  Pump(50);
}

long Program::WaitForExit(DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (WaitForSingleObject(info_.hProcess, 10) == WAIT_TIMEOUT) {
    if (GetTickCount64() > end) return -1;
    Pump(10);
  }
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return static_cast<long>(code);
}

std::map<std::wstring, std::string> FolderContents(const std::wstring& folder) {
  std::map<std::wstring, std::string> files;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      files[data.cFileName] = ReadFileBytes(folder + L"\\" + data.cFileName);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

std::string Frames(int count, std::uint32_t seed) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    const Bytes frame = MakeFrame(seed + static_cast<std::uint32_t>(i));
    s.append(frame.begin(), frame.end());
  }
  return s;
}

std::string Foreign(std::size_t n, std::uint32_t seed) {
  const Bytes bytes = RandomBytes(n, seed);
  return std::string(bytes.begin(), bytes.end());
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string UnixPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const FARPROC found =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  UnixFileName convert = nullptr;
  std::memcpy(&convert, &found, sizeof convert);
  char* unix = convert ? convert(path.c_str()) : nullptr;
  if (!unix) return {};
  std::string result = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

std::string Quoted(const std::wstring& windowsPath) {
  std::string quoted = "'";
  for (const char c : UnixPath(windowsPath))
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int RunShell(const std::string& command) {
  // Wine starts Linux programs too, but its handle of one is signalled at
  // once: the shell leaves its status in a file, which is waited for.
  static int runs = 0;
  wchar_t base[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, base);
  const std::wstring status = std::wstring(base) + L"kelmarin-shell-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++runs) + L".status";
  DeleteFileW(status.c_str());
  const std::string script = "(" + command + "); echo $? > " + Quoted(status + L".part") +
                             " && mv " + Quoted(status + L".part") + " " + Quoted(status);
  // The command line reaches the shell split by the rules of Windows.
  std::wstring line = L"sh -c \"";
  std::size_t backslashes = 0;
  for (const wchar_t c : Widen(script)) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      // Backslashes count only before a quote: there they are doubled.
      if (c == L'"') line.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    line += c;
  }
  line.append(backslashes, L'\\');
  line += L'"';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return -1;
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  for (int i = 0; i < 6000 && GetFileAttributesW(status.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(10);
  const std::string code = ReadFileBytes(status);
  DeleteFileW(status.c_str());
  return code == "<missing>" ? -1 : std::atoi(code.c_str());
}

std::wstring LongSource(const std::wstring& path, const std::vector<long long>& frameOffsets,
                        std::uint32_t seed) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD ignored = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER at;
  at.QuadPart = 6'000'000'000LL;
  SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  for (std::size_t i = 0; i < frameOffsets.size(); ++i) {
    const std::string frame = Frames(1, seed + static_cast<std::uint32_t>(i));
    at.QuadPart = frameOffsets[i];
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD put = 0;
    WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr);
  }
  CloseHandle(h);
  return path;
}

bool WaitForRunningJob(Program& program) {
  for (int i = 0; i < 2000; ++i) {
    if (program.Visible(ProgressBar1) && program.Text(LabelFrameNum).starts_with("Кадр номер"))
      return true;
    Pump(5);
  }
  return false;
}

Session::Session(const std::wstring& name) : out(TempFolder(name + L"-out")), program(out) {
  program.UseWorkingFolderForOutput();
  EXPECT_EQ(Widen(program.Text(EditOutputDir)), out);
}

}  // namespace kelmarin::test
