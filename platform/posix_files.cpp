// POSIX files for kelmarin-cli and the native tests. Share modes have no POSIX
// counterpart and are not emulated.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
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

File File::CreateNew(const std::string& path) {
  // O_EXCL also refuses a symbolic link, dangling or not, at path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  handle_ = InvalidHandle;
}

bool File::SyncAndClose() {
  if (!IsOpen()) return false;
  bool done = true;
  if (::fsync(Fd(handle_)) != 0) {
    error_ = static_cast<std::uint32_t>(errno);
    done = false;
  }
  // A file system that writes late (NFS) may only tell of a failure here.
  if (::close(Fd(handle_)) != 0 && done) {
    error_ = static_cast<std::uint32_t>(errno);
    done = false;
  }
  handle_ = InvalidHandle;
  return done;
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

bool LeadsElsewhere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

SourceFile OpenSourceFile(const std::string& path) {
  SourceFile source;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    source.error = static_cast<std::uint32_t>(errno);
    return source;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    source.error = static_cast<std::uint32_t>(errno);
    ::close(fd);
    return source;
  }
  if (S_ISDIR(st.st_mode)) {
    source.kind = SourceFile::Kind::Folder;
    source.error = EISDIR;
  } else if (S_ISREG(st.st_mode)) {
    source.kind = SourceFile::Kind::File;
    source.size = st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    // st_size of a device node is 0; the device knows its size.
    source.kind = SourceFile::Kind::Device;
#if defined(BLKGETSIZE64)
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) source.size = static_cast<std::int64_t>(bytes);
#endif
    if (source.size < 0) source.size = ::lseek(fd, 0, SEEK_END);
#if defined(BLKSSZGET)
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) source.sectorSize = sector;
#endif
    if (source.size < 0) source.error = static_cast<std::uint32_t>(errno);
  } else {
    source.kind = SourceFile::Kind::Other;
    source.error = ESPIPE;
  }
  if (source.error != 0) {
    ::close(fd);
    return source;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  source.file = File(File::FromSystem{}, fd, 0);
  return source;
}

bool NameTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsNameTaken(std::uint32_t error) { return error == EEXIST; }

std::uint32_t RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (replace)
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : static_cast<std::uint32_t>(errno);
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return static_cast<std::uint32_t>(errno);
#endif
  // A file system that cannot rename without replacing: a hard link fails on
  // an existing name; one without hard links gets the check and the rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

std::string ErrorText(std::uint32_t error) { return std::strerror(static_cast<int>(error)); }

}  // namespace kelmarin
