// Files on the wide-character Win32 API with 64-bit positions. Every path
// reaches Windows as UTF-16; one too long for the classic limit goes in the
// \\?\ form, made from its full path, which Windows does not tidy up.
#include <windows.h>

#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace kelmarin {

namespace {

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  // The full path collapses doubled separators and resolves "." and "..".
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

File Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const HANDLE h =
      CreateFileW(SystemPath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return File(File::FromSystem{}, -1, GetLastError());
  return File(File::FromSystem{}, reinterpret_cast<std::intptr_t>(h), 0);
}

}  // namespace

File File::OpenShared(const std::string& path) {
  return Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL);
}

File File::CreateExclusive(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

File File::OpenForIdentity(const std::string& path) {
  return Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

bool File::SetPosition(std::int64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN)) {
    error_ = GetLastError();
    return false;
  }
  return true;
}

std::int64_t File::Read(void* into, std::int64_t count) {
  auto* at = static_cast<char*>(into);
  std::int64_t done = 0;
  while (done < count) {
    const DWORD ask = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(H(handle_), at + done, ask, &got, nullptr)) {
      error_ = GetLastError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::int64_t File::Write(const void* from, std::int64_t count) {
  const auto* at = static_cast<const char*>(from);
  std::int64_t done = 0;
  while (done < count) {
    const DWORD ask = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
    DWORD put = 0;
    if (!WriteFile(H(handle_), at + done, ask, &put, nullptr)) {
      error_ = GetLastError();
      return done;
    }
    // A full disk first shows as a short write that reports success.
    if (put < ask) {
      error_ = ERROR_DISK_FULL;
      return done + put;
    }
    done += put;
  }
  return done;
}

std::int64_t File::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(handle_), &size)) {
    error_ = GetLastError();
    return -1;
  }
  return size.QuadPart;
}

bool File::Truncate(std::int64_t size) {
  if (!SetPosition(size) || !SetEndOfFile(H(handle_))) {
    error_ = GetLastError();
    return false;
  }
  return true;
}

bool File::IsSameFile(const File& other) const {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return IsOpen() && other.IsOpen() && GetFileInformationByHandle(H(handle_), &a) &&
         GetFileInformationByHandle(H(other.handle_), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void File::Close() {
  if (IsOpen()) CloseHandle(H(handle_));
  handle_ = kInvalid;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFilePath(const std::string& path) {
  return DeleteFileW(SystemPath(path).c_str()) != FALSE;
}

std::string CurrentDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring wide(n, L'\0');
  wide.resize(GetCurrentDirectoryW(n, wide.data()));
  return Narrow(wide);
}

}  // namespace kelmarin
