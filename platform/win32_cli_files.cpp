// The command-line program's file routines on the wide-character Win32 API.
// Paths too long for the classic limit go in the \\?\ form, as in
// win32_files.cpp.
#include <windows.h>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace kelmarin {

namespace {

std::wstring LongPath(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  // Asked with no buffer, Windows gives the size with the terminating null; the second call gives
  // the length without it, so the resize cuts the null off.
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

SourceFile OpenSourceFile(const std::string& path) {
  SourceFile source;
  if (DirectoryExists(path)) {
    source.kind = SourceFile::Kind::kFolder;
    source.error = ERROR_DIRECTORY;
    return source;
  }
  source.file = File::OpenShared(path);
  if (!source.file.IsOpen()) {
    source.error = source.file.Error();
    return source;
  }
  // From here on kind says file even when the size cannot be read; error then tells the failure
  // and the file is closed.
  source.kind = SourceFile::Kind::kFile;
  source.size = source.file.Size();
  if (source.size < 0) {
    source.error = source.file.Error();
    source.file.Close();
  }
  return source;
}

File CreateNewFile(const std::string& path) {
  // CREATE_NEW fails when the name exists, so nothing is overwritten, and sharing 0 keeps others
  // out until the handle closes.
  const HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return File(File::FromSystem{}, -1, GetLastError());
  return File(File::FromSystem{}, reinterpret_cast<std::intptr_t>(h), 0);
}

bool IsNameTaken(std::uint32_t error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

std::uint32_t RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return 0;
  }
  return GetLastError();
}

std::string ErrorText(std::uint32_t error) {
  // English comes first; 0 lets Windows choose a language when the English text is not installed.
  for (const DWORD language :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) continue;
    std::string narrow = Narrow(std::wstring_view(text, n));
    LocalFree(text);
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r' ||
                               narrow.back() == ' ' || narrow.back() == '.')) {
      narrow.pop_back();
    }
    return narrow;
  }
  return "error " + std::to_string(error);
}

}  // namespace kelmarin
