// Files on the wide-character Win32 API with 64-bit positions. Every path
// reaches Windows as UTF-16, and every full path in the \\?\ form: the plain
// form would tidy names up (a trailing dot or space dropped, "nul.avi" or
// "COM1.avi" taken for a device) and so reach a file other than the one named.
#include <windows.h>

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win32_text.h"

namespace kelmarin {

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Reads until count bytes came or the file ended: from the file's position,
// or from offset when it is not negative.
std::int64_t ReadFully(HANDLE file, void* into, std::int64_t count, std::int64_t offset,
                       std::uint32_t& error) {
  auto* at = static_cast<char*>(into);
  std::int64_t done = 0;
  while (done < count) {
    // A DWORD cannot hold every count, so one call asks for 1 GiB at most: 2.5 GiB goes as 1, 1
    // and 0.5.
    const DWORD ask = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
    // Reading at an offset still moves the position of a synchronous handle, so a Read that
    // follows a ReadAt needs SetPosition first if it must start elsewhere.
    OVERLAPPED where{};
    // Windows takes the offset in two halves: 5 GiB goes as OffsetHigh 1 and Offset 0x40000000.
    if (offset >= 0) {
      const auto from = static_cast<std::uint64_t>(offset + done);
      where.Offset = static_cast<DWORD>(from);
      where.OffsetHigh = static_cast<DWORD>(from >> 32);
    }
    DWORD got = 0;
    if (!ReadFile(file, at + done, ask, &got, offset >= 0 ? &where : nullptr)) {
      // A handle opened for synchronous reading says so at the end of a read
      // at an offset.
      if (offset >= 0 && GetLastError() == ERROR_HANDLE_EOF) break;
      error = GetLastError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// With C:\work as the working folder, a.dv is looked for as C:\work\a.dv and \a.dv as C:\a.dv. A
// path that ExtendedLengthPath still answers with nothing goes to Windows as it was given.
std::wstring SystemPath(const std::string& path) {
  std::string extended = ExtendedLengthPath(path);
  if (extended.empty()) {
    // A relative path goes behind the working folder as it stands:
    // GetFullPathNameW would tidy its names up.
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(n, L'\0');
    folder.resize(GetCurrentDirectoryW(n, folder.data()));
    const std::string base = Narrow(folder);
    if (path.size() > 1 && path[1] == ':') {
      // "C:name", relative to a drive's own working folder: only Windows knows it.
      const std::wstring wide = Widen(path);
      std::wstring full(MAX_PATH, L'\0');
      full.resize(GetFullPathNameW(wide.c_str(), MAX_PATH, full.data(), nullptr));
      extended = ExtendedLengthPath(Narrow(full));
    } else if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
      extended = ExtendedLengthPath(base.substr(0, 2) + path);  // from the drive's root
    } else {
      extended = ExtendedLengthPath(base + "\\" + path);
    }
    if (extended.empty()) return Widen(path);
  }
  return Widen(extended);
}

// On failure the File holds no handle but the system's error, so callers test IsOpen and then read
// Error.
File Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const HANDLE h =
      CreateFileW(SystemPath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return File(File::FromSystem{}, -1, GetLastError());
  // A serial port, a pipe or the console is no file to restore from or into.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return File(File::FromSystem{}, -1, ERROR_BAD_FILE_TYPE);
  }
  return File(File::FromSystem{}, reinterpret_cast<std::intptr_t>(h), 0);
}

// The path by which Windows knows the file or folder open at handle, after
// every link on the way.
std::wstring FinalPath(HANDLE handle) {
  // The answer n leaves out the terminating null when the path fitted and counts it when it did
  // not. A path of 300 characters first gives 301, the buffer grows to that, and the next round
  // gives 300.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
}

// TRUE ignores case, and the comparison is ordinal, by code units and not by a language's rules,
// as Windows compares file names.
bool SameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

File File::OpenShared(const std::string& path) {
  return Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL);
}

// An existing name fails with an error that IsNameTaken knows, and sharing 0 keeps other readers
// and writers out while the handle is open.
File File::CreateNew(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

// Asking for attributes alone does not clash with another handle's sharing, so even a file held by
// CreateNew can be identified. The backup flag lets folders open too.
File File::OpenForIdentity(const std::string& path) {
  return Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

bool File::SetPosition(std::int64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN)) {
    error_ = GetLastError();
    return false;
  }
  return true;
}

std::int64_t File::Read(void* into, std::int64_t count) {
  return ReadFully(AsHandle(handle_), into, count, -1, error_);
}

std::int64_t File::ReadAt(void* into, std::int64_t count, std::int64_t offset,
                          std::uint32_t& error) const {
  return ReadFully(AsHandle(handle_), into, count, offset, error);
}

// Makes one ReadFile call and returns whatever it brings, where Read goes on to the full count. 0
// means the end; at a pipe's end error_ still holds ERROR_BROKEN_PIPE.
std::int64_t File::ReadSome(void* into, std::int64_t count) {
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), into, static_cast<DWORD>(std::min<std::int64_t>(count, 1 << 30)),
                &got, nullptr)) {
    error_ = GetLastError();
    // The writer of a pipe closing its end is the pipe's end.
    return error_ == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return got;
}

// Returns the bytes written, so a result below count is the sign of failure and error_ holds its
// reason.
std::int64_t File::Write(const void* from, std::int64_t count) {
  const auto* at = static_cast<const char*>(from);
  std::int64_t done = 0;
  while (done < count) {
    const DWORD ask = static_cast<DWORD>(std::min<std::int64_t>(count - done, 1 << 30));
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle_), at + done, ask, &put, nullptr)) {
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
  if (!GetFileSizeEx(AsHandle(handle_), &size)) {
    error_ = GetLastError();
    return -1;
  }
  return size.QuadPart;
}

bool File::Truncate(std::int64_t size) {
  // SetEndOfFile cuts at the current position, so the position must be set first and stays at size
  // afterwards. A size beyond the end makes the file longer.
  if (!SetPosition(size) || !SetEndOfFile(AsHandle(handle_))) {
    error_ = GetLastError();
    return false;
  }
  return true;
}

// Volume serial number and file index together name a file whatever path led to it, hard links
// included. The index can pass to another file after a deletion, so both files must be open for
// the comparison.
bool File::IsSameFile(const File& other) const {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return IsOpen() && other.IsOpen() && GetFileInformationByHandle(AsHandle(handle_), &a) &&
         GetFileInformationByHandle(AsHandle(other.handle_), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void File::Close() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
  // Marks the File closed, so that a second Close does not close a handle value Windows may have
  // given out again. error_ stays as it was.
  handle_ = InvalidHandle;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit too, so without the first test a
  // missing path would pass for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFilePath(const std::string& path) {
  return DeleteFileW(SystemPath(path).c_str()) != FALSE;
}

// True means a link or doubt: a file or folder that cannot be opened also gives true. If
// C:\in\a.dv links to D:\b.dv, the final path \\?\D:\b.dv differs from \\?\C:\in\a.dv. A link in
// the folder's own path does not count, as both sides resolve it.
bool LeadsElsewhere(const std::string& path) {
  // Windows resolves links when it opens a file; Wine shows no link as one at
  // all. What tells is the final path of the file against its folder's.
  const std::wstring system = SystemPath(path);
  const std::size_t cut = system.find_last_of(L'\\');
  if (cut == std::wstring::npos) return true;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE file = CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES, share, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const HANDLE folder = CreateFileW(system.substr(0, cut + 1).c_str(), FILE_READ_ATTRIBUTES, share,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::wstring filePath, folderPath;
  if (file != INVALID_HANDLE_VALUE) filePath = FinalPath(file);
  if (folder != INVALID_HANDLE_VALUE) folderPath = FinalPath(folder);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  if (filePath.empty() || folderPath.empty()) return true;
  if (!folderPath.ends_with(L'\\')) folderPath += L'\\';
  return !SameText(filePath, folderPath + system.substr(cut + 1));
}

std::string CurrentDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring wide(n, L'\0');
  wide.resize(GetCurrentDirectoryW(n, wide.data()));
  return Narrow(wide);
}

SourceFile OpenSourceFile(const std::string& path) {
  SourceFile source;
  // Opened like a file, a folder would fail with ERROR_ACCESS_DENIED, which says less, so it is
  // told apart beforehand.
  if (DirectoryExists(path)) {
    source.kind = SourceFile::Kind::Folder;
    source.error = ERROR_DIRECTORY;
    return source;
  }
  source.file = File::OpenShared(path);
  if (!source.file.IsOpen()) {
    source.error = source.file.Error();
    return source;
  }
  source.kind = SourceFile::Kind::File;
  source.size = source.file.Size();
  if (source.size < 0) {
    source.error = source.file.Error();
    source.file.Close();
  }
  return source;
}

bool NameTaken(const std::string& path) {
  // Windows does not follow a link to tell its attributes.
  return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsNameTaken(std::uint32_t error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool IsNoSuchFile(std::uint32_t error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool IsInterruptedCall(std::uint32_t error) { return error == ERROR_OPERATION_ABORTED; }

// Without MOVEFILE_COPY_ALLOWED a file's move to another volume fails instead of turning into a
// copy and a delete.
std::uint32_t RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return 0;
  }
  return GetLastError();
}

namespace {

FileInfo InfoOfHandle(HANDLE handle, bool link) {
  FileInfo info;
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) {
    info.error = GetLastError();
    return info;
  }
  info.volume = data.dwVolumeSerialNumber;
  info.index = static_cast<std::uint64_t>(data.nFileIndexHigh) << 32 | data.nFileIndexLow;
  // This test comes before the folder's because a link to a folder carries both attributes.
  if (link && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    info.kind = FileInfo::Kind::Link;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileInfo::Kind::Folder;
  } else {
    switch (GetFileType(handle)) {
      case FILE_TYPE_DISK:
        info.kind = FileInfo::Kind::File;
        break;
      case FILE_TYPE_CHAR:
        info.kind = FileInfo::Kind::CharDevice;
        break;
      case FILE_TYPE_PIPE:
        info.kind = FileInfo::Kind::Fifo;
        break;
      default:
        info.kind = FileInfo::Kind::Other;
    }
  }
  return info;
}

// Opening with no access but attributes reads nothing and wakes no device.
FileInfo InspectPath(const std::string& path, bool follow) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Backup semantics are needed to open a folder at all; the other flag opens a link itself and
  // not its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES, share, nullptr,
                               OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FileInfo info;
    info.error = GetLastError();
    return info;
  }
  // When links were followed the handle is on the target, so a reparse point there is not reported
  // as a link.
  const FileInfo info = InfoOfHandle(h, !follow);
  CloseHandle(h);
  return info;
}

}  // namespace

FileInfo Inspect(const std::string& path) { return InspectPath(path, true); }

FileInfo InspectName(const std::string& path) { return InspectPath(path, false); }

std::string BackingFileOf(const FileInfo&) { return {}; }

std::string LinkTarget(const std::string& path) { return path; }

// OPEN_EXISTING neither creates the file nor cuts its contents. This does not go through Open, so
// the handle's type is not checked here.
File File::OpenForWriting(const std::string& path) {
  const HANDLE h =
      CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return File(File::FromSystem{}, -1, GetLastError());
  return File(File::FromSystem{}, reinterpret_cast<std::intptr_t>(h), 0);
}

FileInfo Inspect(const File& file) {
  if (!file.IsOpen()) return {};
  return InfoOfHandle(AsHandle(file.SystemHandle()), false);
}

FileInfo InspectStandardOutput() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process without a standard output gets null. The handle belongs to the process and is not
  // closed here.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return {};
  return InfoOfHandle(out, false);
}

void Folder::Close() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
  handle_ = InvalidHandle;
}

Folder Folder::Open(const std::string& path, bool follow) {
  Folder folder;
  folder.path_ = path;
  // Without FILE_SHARE_DELETE nobody can rename or remove the folder, or a
  // folder above it, while the run holds it.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // An empty path stands for the working folder; path_ stays empty, so PathOf gives bare names.
  const HANDLE h = CreateFileW(SystemPath(path.empty() ? CurrentDirectory() : path).c_str(),
                               FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    folder.error_ = GetLastError();
    return folder;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  // With follow false the handle is on a link itself, and a link to a folder passes, since it has
  // the folder attribute too.
  if (!GetFileInformationByHandle(h, &data) ||
      !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    folder.error_ = ERROR_DIRECTORY;
    return folder;
  }
  folder.handle_ = reinterpret_cast<std::intptr_t>(h);
  return folder;
}

std::string Folder::PathOf(const std::string& name) const {
  if (path_.empty()) return name;
  const char last = path_.back();
  // No backslash may follow "C:", because C:a.dv is relative to the drive's working folder and
  // C:\a.dv lies in its root.
  return last == '\\' || last == '/' || last == ':' ? path_ + name : path_ + "\\" + name;
}

// Creating, inspecting, renaming and deleting go by path, not relative to the handle; the handle
// held open is what keeps that path leading to the same folder.
File Folder::CreateNew(const std::string& name) const { return File::CreateNew(PathOf(name)); }

FileInfo Folder::Inspect(const std::string& name, bool follow) const {
  return InspectPath(PathOf(name), follow);
}

std::uint32_t Folder::Rename(const std::string& from, const std::string& to, bool replace) const {
  return RenameFile(PathOf(from), PathOf(to), replace);
}

bool Folder::Delete(const std::string& name) const { return DeleteFilePath(PathOf(name)); }

// Folders are listed as well as files. An empty list can also mean that the search could not
// start.
std::vector<std::string> Folder::Names() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW(SystemPath(PathOf("*")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    // Narrow must copy the name before FindNextFileW writes over the buffer that the view looks
    // into.
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

FileInfo Folder::Identity() const { return InfoOfHandle(AsHandle(handle_), false); }

std::int64_t SourceSize(File& file) { return file.Size(); }

std::string ErrorText(std::uint32_t error) {
  for (const DWORD language :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    // Some messages hold inserts such as %1; with no arguments to fill them, they must be left as
    // they are. Windows allocates the text, so it goes back through LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) continue;
    std::string narrow = Narrow(std::wstring_view(text, n));
    LocalFree(text);
    // System messages end in a full stop and a line break, which would break up a sentence built
    // around them.
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r' ||
                               narrow.back() == ' ' || narrow.back() == '.')) {
      narrow.pop_back();
    }
    return narrow;
  }
  return "error " + std::to_string(error);
}

// Windows' lazy writer already writes behind at a steady pace.
void File::StartWriteback(std::int64_t, std::int64_t) {}

// Closes the file whether or not the flush succeeded, and error_ keeps the first failure. A file
// that is not open gives false and leaves error_ alone.
bool File::SyncAndClose() {
  if (!IsOpen()) return false;
  bool done = true;
  if (!FlushFileBuffers(AsHandle(handle_))) {
    error_ = GetLastError();
    done = false;
  }
  if (!CloseHandle(AsHandle(handle_)) && done) {
    error_ = GetLastError();
    done = false;
  }
  handle_ = InvalidHandle;
  return done;
}

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  // The memory comes in whole pages that start zeroed. A size of 0 fails and throws too.
  data_ = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (data_ == nullptr) throw std::bad_alloc();
}

// MEM_RELEASE demands a size of 0 and the address VirtualAlloc gave; with size_ the call would
// fail and keep the memory.
LargeBuffer::~LargeBuffer() { VirtualFree(data_, 0, MEM_RELEASE); }

}  // namespace kelmarin
