// Drives a running kelmarin.exe from outside, as a user or a screen reader
// would: real messages to its real windows.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win32_text.h"

namespace kelmarin::test {

using kelmarin::Narrow;
using kelmarin::Widen;

// What the program says, as the user reads it.
inline constexpr char Done[] = "Готово";
inline constexpr char CannotOpenInput[] = "Не удалось открыть входной файл";
inline constexpr char CannotOpenOutput[] = "Не удалось открыть выходной файл";
inline constexpr char CannotWriteOutput[] = "Не удалось записать выходной файл";

// Control ids in the order the window's layout creates them.
enum ControlId {
  Label1 = 100,
  Label2,
  Label3,
  LabelCurFile,
  LabelFrameNum,
  EditOutputDir,
  ButtonBrowseOut,
  ProgressBar1,
};

class Program {
 public:
  // Starts the program with its working folder and waits for its window.
  explicit Program(const std::wstring& workingFolder = L"", int showCommand = SW_SHOWNORMAL);
  ~Program();

  HWND Form() const { return form_; }
  HWND Control(int id) const { return GetDlgItem(form_, id); }
  std::string Text(int id) const;
  bool Visible(int id) const { return IsWindowVisible(Control(id)) != FALSE; }
  // Left, top, width, height in the form's client area.
  RECT Bounds(int id) const;

  // Delivers WM_DROPFILES as the shell does, the block written into the
  // program's own memory. The call returns at once; Finished() tells when
  // the program has handled the drop.
  void Drop(const std::vector<std::wstring>& paths);
  // Pumps our messages until every drop is handled or an error box is up;
  // true when all drops are done.
  bool WaitForDrops(DWORD timeoutMs = 60000);
  int PendingDrops() const { return pendingDrops_; }

  // The open error box of the program, or nullptr.
  HWND ErrorBox() const;
  // Waits for an error box, returns its message and closes it with Enter.
  std::string TakeErrorBox(DWORD timeoutMs = 60000);
  // Waits until the status line reads text.
  bool WaitForText(int id, const std::string& text, DWORD timeoutMs = 60000);

  // Clicks "Browse" and answers the folder picker: with nothing, cancels;
  // otherwise picks the item that each name starts, one level after another,
  // and confirms.
  void Browse(const std::vector<std::wstring>& names = {});
  // The output folder becomes the program's working folder.
  void UseWorkingFolderForOutput() { Browse(); }

  void Close() const { PostMessageW(form_, WM_CLOSE, 0, 0); }
  // Waits for the program to end; its exit code, or -1 on a time-out.
  long WaitForExit(DWORD timeoutMs = 60000);
  DWORD ProcessId() const { return info_.dwProcessId; }

 private:
  static void CALLBACK DropDone(HWND, UINT, ULONG_PTR data, LRESULT);
  PROCESS_INFORMATION info_{};
  HWND form_ = nullptr;
  int pendingDrops_ = 0;
};

// Top-level windows of a process with a class name.
std::vector<HWND> WindowsOf(DWORD processId, const wchar_t* className);
std::wstring WindowText(HWND hwnd);
std::wstring ClassOf(HWND hwnd);
void Pump(DWORD ms);

// Paths of the test run.
std::wstring KelmarinExe();
std::wstring TestData(const std::wstring& name);    // made by ./test with ffmpeg
std::wstring TempFolder(const std::wstring& name);  // made empty
std::string Fingerprint(const std::wstring& path);
std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// The files of a folder (not its subfolders) and their bytes.
std::map<std::wstring, std::string> FolderContents(const std::wstring& folder);

// Source material as strings of bytes: 625/50 frames, and foreign bytes.
std::string Frames(int count, std::uint32_t seed);
std::string Foreign(std::size_t n, std::uint32_t seed = 5);

// Under Wine, the Linux side: what Win32 cannot make here (symbolic links,
// FIFOs, file modes) or would refuse (removing a folder with an open file).
bool UnderWine();
std::string UnixPath(const std::wstring& path);
// Runs command with /bin/sh and returns its exit status.
int RunShell(const std::string& command);
// command's argument for the shell, quoted.
std::string Quoted(const std::wstring& windowsPath);

// A file long enough for a job to be caught running: about 6 GB, sparse,
// with a frame at every offset in frameOffsets.
std::wstring LongSource(const std::wstring& path, const std::vector<long long>& frameOffsets,
                        std::uint32_t seed);
// Waits until the program shows a job in progress.
bool WaitForRunningJob(Program& program);

// The program with its output folder set to a fresh folder of the test.
struct Session {
  explicit Session(const std::wstring& name);
  std::wstring out;
  Program program;
};

}  // namespace kelmarin::test
