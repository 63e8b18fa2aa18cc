// POSIX files for the native tools and tests. Share modes have no POSIX
// counterpart and are not emulated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"

namespace kelmarin {

namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

File File::OpenShared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return File(FromSystem{}, fd, fd < 0 ? static_cast<std::uint32_t>(errno) : 0);
}

File File::CreateExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return File(FromSystem{}, fd, fd < 0 ? static_cast<std::uint32_t>(errno) : 0);
}

File File::OpenForIdentity(const std::string& path) { return OpenShared(path); }

bool File::SetPosition(std::int64_t position) {
  if (::lseek(Fd(handle_), position, SEEK_SET) < 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return false;
  }
  return true;
}

std::int64_t File::Read(void* into, std::int64_t count) {
  auto* at = static_cast<char*>(into);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(Fd(handle_), at + done, static_cast<size_t>(count - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = static_cast<std::uint32_t>(errno);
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
    const ssize_t put = ::write(Fd(handle_), at + done, static_cast<size_t>(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      error_ = static_cast<std::uint32_t>(errno);
      return done;
    }
    if (put == 0) break;
    done += put;
  }
  return done;
}

std::int64_t File::Size() {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return -1;
  }
  return st.st_size;
}

bool File::Truncate(std::int64_t size) {
  if (::ftruncate(Fd(handle_), size) != 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return false;
  }
  return SetPosition(size);
}

bool File::IsSameFile(const File& other) const {
  struct stat a {};
  struct stat b {};
  return IsOpen() && other.IsOpen() && ::fstat(Fd(handle_), &a) == 0 &&
         ::fstat(Fd(other.handle_), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void File::Close() {
  if (IsOpen()) ::close(Fd(handle_));
  handle_ = kInvalid;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFilePath(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

}  // namespace kelmarin
