// POSIX files for kelmarin-cli and the native tests. Share modes have no POSIX
// counterpart and are not emulated.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace kelmarin {

namespace {

// File and Folder keep a descriptor in their handle here; -1 means none in both, so a failed open
// needs no translation.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Reads until count bytes came or the file ended, again after a signal;
// once(at, n, done) is one read of the system of n bytes into at, done
// bytes having come before.
template <typename Once>
std::int64_t ReadFully(void* into, std::int64_t count, std::uint32_t& error, const Once& once) {
  auto* at = static_cast<char*>(into);
  std::int64_t done = 0;
  // Each round asks for what is still missing: with 60 of 100 bytes received, the next call gets
  // at + 60, 40 and 60.
  while (done < count) {
    const ssize_t got = once(at + done, count - done, done);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = static_cast<std::uint32_t>(errno);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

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

File File::OpenForWriting(const std::string& path) {
  // Neither O_CREAT nor O_TRUNC is given, so a missing file fails and an old one keeps its bytes;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return File(FromSystem{}, fd, fd < 0 ? static_cast<std::uint32_t>(errno) : 0);
}

File File::OpenForIdentity(const std::string& path) {
  // Only to learn which file it is: an O_PATH descriptor opens nothing, so a
  // FIFO does not wait for a writer and a device is not woken.
#if defined(O_PATH)
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
#else
  // O_NONBLOCK lets the open of a FIFO return at once where O_PATH does not exist.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  return File(FromSystem{}, fd, fd < 0 ? static_cast<std::uint32_t>(errno) : 0);
}

bool File::SetPosition(std::int64_t position) {
  if (::lseek(Fd(handle_), position, SEEK_SET) < 0) {
    error_ = static_cast<std::uint32_t>(errno);
    return false;
  }
  return true;
}

std::int64_t File::Read(void* into, std::int64_t count) {
  const int fd = Fd(handle_);
  return ReadFully(into, count, error_, [fd](char* at, std::int64_t n, std::int64_t) {
    return ::read(fd, at, static_cast<size_t>(n));
  });
}

std::int64_t File::ReadSome(void* into, std::int64_t count) {
  // One call without a retry, unlike Read: EINTR reaches the caller, who can tell it by
  // IsInterruptedCall.
  const ssize_t got = ::read(Fd(handle_), into, static_cast<size_t>(count));
  if (got < 0) error_ = static_cast<std::uint32_t>(errno);
  return got;
}

std::int64_t File::ReadAt(void* into, std::int64_t count, std::int64_t offset,
                          std::uint32_t& error) const {
  const int fd = Fd(handle_);
  return ReadFully(into, count, error, [fd, offset](char* at, std::int64_t n, std::int64_t done) {
    // pread takes its own position and leaves the descriptor's alone. With offset 1000 and 300
    // bytes done, the next call reads from 1300.
    return ::pread(fd, at, static_cast<size_t>(n), static_cast<off_t>(offset + done));
  });
}

std::int64_t File::Write(const void* from, std::int64_t count) {
  const auto* at = static_cast<const char*>(from);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(Fd(handle_), at + done, static_cast<size_t>(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      error_ = static_cast<std::uint32_t>(errno);
      // The bytes written so far are returned, not -1, so a caller has to compare the result with
      // count; error_ holds the reason.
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
  // ftruncate leaves the position where it was. After cutting 100 bytes to 40, a Write at the old
  // position 100 would leave a gap of 60 zero bytes.
  return SetPosition(size);
}

bool File::IsSameFile(const File& other) const {
  struct stat a {};
  struct stat b {};
  // Inode numbers repeat from one file system to the next, so device and inode must both match. A
  // closed File matches nothing, not even itself.
  return IsOpen() && other.IsOpen() && ::fstat(Fd(handle_), &a) == 0 &&
         ::fstat(Fd(other.handle_), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void File::Close() {
  if (IsOpen()) ::close(Fd(handle_));
  // Makes a second Close, such as the destructor's, do nothing; the number may by then belong to
  // another open file.
  handle_ = InvalidHandle;
}

void File::StartWriteback(std::int64_t offset, std::int64_t count) {
#if defined(__linux__)
  // This starts the writing of data and drops the result; the fsync in SyncAndClose is still what
  // waits for the disk.
  if (IsOpen()) ::sync_file_range(Fd(handle_), offset, count, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)count;
#endif
}

bool File::SyncAndClose() {
  if (!IsOpen()) return false;
  bool done = true;
  if (::fsync(Fd(handle_)) != 0) {
    error_ = static_cast<std::uint32_t>(errno);
    // The close below still runs, but its error is not recorded over this first one.
    done = false;
  }
  // A file system that writes late (NFS) may only tell of a failure here.
  if (::close(Fd(handle_)) != 0 && done) {
    error_ = static_cast<std::uint32_t>(errno);
    done = false;
  }
  // On Linux the descriptor is gone even after a failed close, so it must not be closed again.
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
  // lstat looks at the name itself; stat would follow the link, and S_ISLNK could not be true.
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::Link;
  } else if (S_ISFIFO(st.st_mode)) {
    info.kind = FileInfo::Kind::Fifo;
  } else if (S_ISCHR(st.st_mode)) {
    info.kind = FileInfo::Kind::CharDevice;
    // st_rdev is the device the node stands for; st_dev, taken above, is the file system that
    // holds the node.
    info.device = static_cast<std::uint64_t>(st.st_rdev);
  } else if (S_ISBLK(st.st_mode)) {
    info.kind = FileInfo::Kind::BlockDevice;
    info.device = static_cast<std::uint64_t>(st.st_rdev);
  } else {
    info.kind = FileInfo::Kind::Other;
  }
  return info;
}

// Must run right after the failed call, before another one changes errno. The kind stays None,
// which is how callers see the failure.
FileInfo StatFailure() {
  FileInfo info;
  info.error = static_cast<std::uint32_t>(errno);
  return info;
}

}  // namespace

FileInfo Inspect(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? InfoOf(st) : StatFailure();
}

FileInfo InspectName(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? InfoOf(st) : StatFailure();
}

std::string LinkTarget(const std::string& path) {
  if (InspectName(path).kind != FileInfo::Kind::Link) return path;
  // With a null buffer realpath allocates the result, which free has to release. It fails on a
  // link that leads nowhere, and path then comes back unchanged.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

std::string BackingFileOf(const FileInfo& blockDevice) {
#if defined(__linux__)
  if (blockDevice.kind != FileInfo::Kind::BlockDevice) return {};
  const auto device = static_cast<dev_t>(blockDevice.device);
  // Major 7 and minor 1 give /sys/dev/block/7:1, a link to the device's folder. The kernel follows
  // that link before "..", so the second try below reaches the disk's folder.
  const std::string node =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // A partition's folder sits inside its disk's.
  for (const char* where : {"/loop/backing_file", "/../loop/backing_file"}) {
    const int fd = ::open((node + where).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[PATH_MAX + 16];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string path(text, static_cast<std::size_t>(n));
    // The kernel ends the text with one newline. Just that one is cut, as a file name may itself
    // end in a newline.
    if (path.back() == '\n') path.pop_back();
    return path;
  }
#else
  (void)blockDevice;
#endif
  return {};
}

FileInfo Inspect(const File& file) {
  struct stat st {};
  if (!file.IsOpen()) return {};
  return ::fstat(Fd(file.SystemHandle()), &st) == 0 ? InfoOf(st) : StatFailure();
}

FileInfo InspectStandardOutput() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 ? InfoOf(st) : StatFailure();
}

void Folder::Close() {
  if (IsOpen()) ::close(Fd(handle_));
  handle_ = InvalidHandle;
}

Folder Folder::Open(const std::string& path, bool follow) {
  Folder folder;
  folder.path_ = path;
  // O_DIRECTORY refuses anything but a folder. O_NOFOLLOW concerns the last part of path; links
  // before it are followed either way.
  const int fd = ::open(path.empty() ? "." : path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    folder.error_ = static_cast<std::uint32_t>(errno);
  } else {
    folder.handle_ = fd;
  }
  return folder;
}

// The name is looked up from the descriptor, so path_ plays no part here; an absolute name would
// bypass the folder.
File Folder::CreateNew(const std::string& name) const {
  // O_EXCL also refuses a symbolic link, dangling or not, at the name.
  const int fd = ::openat(Fd(handle_), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  return File(File::FromSystem{}, fd, fd < 0 ? static_cast<std::uint32_t>(errno) : 0);
}

FileInfo Folder::Inspect(const std::string& name, bool follow) const {
  struct stat st {};
  return ::fstatat(Fd(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0
             ? InfoOf(st)
             : StatFailure();
}

std::uint32_t Folder::Rename(const std::string& from, const std::string& to, bool replace) const {
  const int fd = Fd(handle_);
  if (replace)
    return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0 ? 0
                                                             : static_cast<std::uint32_t>(errno);
#if defined(RENAME_NOREPLACE)
  // The check for an old name and the rename are one step here, so no other program can take the
  // name in between.
  if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three errors are taken to mean that the flag is not supported and lead to the fallback;
  // any other, EEXIST included, is the answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return static_cast<std::uint32_t>(errno);
#endif
  // A file system that cannot rename without replacing: a hard link fails on
  // an existing name; one without hard links gets the check and the rename.
  if (::linkat(fd, from.c_str(), fd, to.c_str(), 0) == 0) {
    ::unlinkat(fd, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::fstatat(fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

bool Folder::Delete(const std::string& name) const {
  // With flags 0 unlinkat refuses a folder; of a symbolic link it removes the link, not the
  // target.
  return ::unlinkat(Fd(handle_), name.c_str(), 0) == 0;
}

std::vector<std::string> Folder::Names() const {
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own: one that fdopendir
  // takes is closed with it.
  const int fd = ::openat(Fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    // When fdopendir fails it has not taken fd, which is still ours to close.
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

FileInfo Folder::Identity() const {
  struct stat st {};
  // On a closed Folder the descriptor is -1, and fstat fails with EBADF.
  return ::fstat(Fd(handle_), &st) == 0 ? InfoOf(st) : StatFailure();
}

namespace {

std::int64_t DeviceSize(int fd) {
  std::int64_t size = -1;
#if defined(BLKGETSIZE64)
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = static_cast<std::int64_t>(bytes);
#endif
  // Asking by lseek moves the position to the end, so SetPosition must come before the next Read.
  if (size < 0) size = ::lseek(fd, 0, SEEK_END);
  return size;
}

}  // namespace

std::int64_t SourceSize(File& file) {
  struct stat st {};
  if (!file.IsOpen() || ::fstat(Fd(file.SystemHandle()), &st) != 0) return -1;
  // st_size of a device node is 0; the device knows its size.
  return S_ISBLK(st.st_mode) ? DeviceSize(Fd(file.SystemHandle())) : st.st_size;
}

SourceFile OpenSourceFile(const std::string& path) {
  SourceFile source;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    source.error = static_cast<std::uint32_t>(errno);
    return source;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may set errno anew.
    source.error = static_cast<std::uint32_t>(errno);
    ::close(fd);
    return source;
  }
  if (S_ISDIR(st.st_mode)) {
    source.kind = SourceFile::Kind::Folder;
    // A folder opens for reading without an error, so the refusal is set by hand.
    source.error = EISDIR;
  } else if (S_ISREG(st.st_mode)) {
    source.kind = SourceFile::Kind::File;
    source.size = st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    source.kind = SourceFile::Kind::Device;
    source.size = DeviceSize(fd);
#if defined(BLKSSZGET)
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) source.sectorSize = sector;
#endif
    if (source.size < 0) source.error = static_cast<std::uint32_t>(errno);
  } else {
    source.kind = SourceFile::Kind::Other;
    // No call has failed here either: ESPIPE, the code for a seek on something without a position,
    // stands in for FIFOs and character devices.
    source.error = ESPIPE;
  }
  // The kind stays set although the descriptor is closed, so the caller can tell what was refused.
  if (source.error != 0) {
    ::close(fd);
    return source;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here source.file owns fd; the earlier returns had to close it themselves.
  source.file = File(File::FromSystem{}, fd, 0);
  return source;
}

bool NameTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsNameTaken(std::uint32_t error) { return error == EEXIST; }

bool IsNoSuchFile(std::uint32_t error) { return error == ENOENT; }

bool IsInterruptedCall(std::uint32_t error) { return error == EINTR; }

std::uint32_t RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (replace)
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : static_cast<std::uint32_t>(errno);
#if defined(RENAME_NOREPLACE)
  // AT_FDCWD makes relative paths start at the current folder, as they do for rename; the steps
  // are those of Folder::Rename.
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

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer guards the edges of what new gives, not those of a mapping.
LargeBuffer::LargeBuffer(std::size_t size) : data_(new std::uint8_t[size]), size_(size) {}

LargeBuffer::~LargeBuffer() { delete[] data_; }
#else
LargeBuffer::LargeBuffer(std::size_t size) {
  constexpr std::size_t HugePage = std::size_t{2} << 20;
  // Rounds up to whole huge pages: 3 MiB becomes 4 MiB.
  size_ = (size + HugePage - 1) / HugePage * HugePage;
  // A huge page more than needed, cut to begin on a huge page's boundary.
  void* mapped = ::mmap(nullptr, size_ + HugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* first = static_cast<std::uint8_t*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(mapped);
  // Mapped at 5 MiB, the remainder is 1 MiB and data_ moves to 6 MiB. The outer remainder gives 0,
  // not a full 2 MiB, for an address already aligned.
  data_ = first + (HugePage - address % HugePage) % HugePage;
  if (data_ > first) ::munmap(first, static_cast<std::size_t>(data_ - first));
  // What lies past the buffer: with 4 MiB wanted, 5 to 11 MiB mapped and data_ at 6, this cuts 10
  // to 11. An aligned start leaves a full 2 MiB to cut.
  const std::size_t after = HugePage - static_cast<std::size_t>(data_ - first);
  if (after > 0) ::munmap(data_ + size_, after);
#ifdef MADV_HUGEPAGE
  ::madvise(data_, size_, MADV_HUGEPAGE);
#endif
}

// The constructor cut off both ends, so data_ and the rounded size_ describe all that is still
// mapped.
LargeBuffer::~LargeBuffer() { ::munmap(data_, size_); }
#endif

}  // namespace kelmarin
