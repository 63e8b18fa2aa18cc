// File and path routines for the program and its tools: one interface, a
// Win32 implementation (wide-character API) and a POSIX one. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/recover.h"

namespace kelmarin {

// An open file, closed by its destructor.
class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // An existing file for reading only; other programs may go on reading and
  // writing it, but not delete it while it is open.
  static File OpenShared(const std::string& path);
  // A file made anew where nothing stood before, for reading and writing,
  // shared with nobody while it is open (Windows only: POSIX has no share
  // modes). Fails when anything is at path, even a symbolic link that leads
  // nowhere: a link is never followed.
  static File CreateNew(const std::string& path);
  // An existing file, a device or a FIFO to write into as it stands: nothing
  // is created, truncated or replaced.
  static File OpenForWriting(const std::string& path);
  // An existing file or folder, only to learn which one it is; reads and
  // writes nothing and stands in nobody's way.
  static File OpenForIdentity(const std::string& path);

  bool IsOpen() const { return handle_ != InvalidHandle; }
  // The system's error code of the failed open, or of the last failed call.
  std::uint32_t Error() const { return error_; }

  bool SetPosition(std::int64_t position);
  // Up to count bytes; fewer only at the end of the file; -1 on failure.
  std::int64_t Read(void* into, std::int64_t count);
  // What one read of the system gives: a pipe's bytes as they come, 0 at
  // its end, -1 on failure, a signal's interruption included (so that the
  // caller can look whether it was asked to stop).
  std::int64_t ReadSome(void* into, std::int64_t count);
  // Up to count bytes from offset, fewer only at the end of the file; -1 on
  // failure, with error set to why. Two threads may read a file this way at
  // once, since nothing of the File changes; the position that Read goes on
  // from is not kept (Windows moves it), so SetPosition comes before the
  // next Read.
  std::int64_t ReadAt(void* into, std::int64_t count, std::int64_t offset,
                      std::uint32_t& error) const;
  // Bytes written; fewer than count, or -1, is a failure.
  std::int64_t Write(const void* from, std::int64_t count);
  // -1 on failure.
  std::int64_t Size();
  bool Truncate(std::int64_t size);
  // True when both are open on the same file, however it was named.
  bool IsSameFile(const File& other) const;
  void Close();
  // Puts what the system still holds of the file on the disk, then closes
  // it: false, with Error() saying why, when either fails. The file is
  // closed either way.
  bool SyncAndClose();
  // Asks the system to start putting count bytes written at offset on the
  // disk now, without waiting for them: a long write then keeps the disk
  // busy while it goes on, instead of leaving it all to SyncAndClose. Only a
  // hint; nothing fails.
  void StartWriteback(std::int64_t offset, std::int64_t count);

  std::intptr_t SystemHandle() const { return handle_; }

  // For the implementations: adopts a system handle, or records why there
  // is none.
  struct FromSystem {};
  File(FromSystem, std::intptr_t handle, std::uint32_t error) : handle_(handle), error_(error) {}

 private:
  static constexpr std::intptr_t InvalidHandle = -1;

  std::intptr_t handle_ = InvalidHandle;
  std::uint32_t error_ = 0;
};

bool FileExists(const std::string& path);  // a file, not a folder
bool DirectoryExists(const std::string& path);
bool DeleteFilePath(const std::string& path);
// True when the file at path is reached through a symbolic link or any other
// name that leads to a file elsewhere, or when that cannot be told. Deleting
// through such a name may remove the file it leads to (Wine does).
bool LeadsElsewhere(const std::string& path);
std::string CurrentDirectory();

// The core's view of an open file.
class FileScanSource final : public ScanSource {
 public:
  explicit FileScanSource(File& file) : file_(file) {}
  bool SetPosition(std::int64_t position) override { return file_.SetPosition(position); }
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    return file_.Read(into, count);
  }

 private:
  File& file_;
};

class FileScanOutput final : public ScanOutput {
 public:
  explicit FileScanOutput(File& file) : file_(file) {}
  std::int64_t Append(const std::uint8_t* from, std::int64_t count) override {
    return file_.Write(from, count);
  }

 private:
  File& file_;
};

// For the command-line program.

// A source as the scan takes it: a file or, on Linux, a block device, whose
// size then comes from the device.
struct SourceFile {
  enum class Kind { None, File, Device, Folder, Other };
  File file;  // open only for a file or a device
  Kind kind = Kind::None;
  std::int64_t size = -1;
  // The smallest unit the source reads or fails in: the device's logical
  // sector, 512 for a file.
  std::int64_t sectorSize = 512;
  std::uint32_t error = 0;  // why it could not be opened
};
SourceFile OpenSourceFile(const std::string& path);

// True when anything at all stands at path, a link that leads nowhere
// included.
bool NameTaken(const std::string& path);
// True when the error of File::CreateNew says that the name was taken.
bool IsNameTaken(std::uint32_t error);
// True when an error says that nothing stands at the path, or at a folder
// on its way.
bool IsNoSuchFile(std::uint32_t error);
// True when a call was broken off by a signal or a cancellation, not failed.
bool IsInterruptedCall(std::uint32_t error);

// What stands at a path, learnt without opening it: a FIFO, a tape or a
// watchdog's node is neither waited on nor woken by being looked at.
struct FileInfo {
  enum class Kind { None, File, Folder, Link, Fifo, CharDevice, BlockDevice, Other };
  Kind kind = Kind::None;
  std::uint64_t volume = 0;  // with index, which file it is
  std::uint64_t index = 0;
  std::uint64_t device = 0;  // the device a device node stands for
  std::uint32_t error = 0;   // why nothing could be learnt (kind None)

  bool Exists() const { return kind != Kind::None; }
  bool IsSameFile(const FileInfo& other) const {
    return Exists() && other.Exists() && volume == other.volume && index == other.index;
  }
};

// The file at path after every link on the way.
FileInfo Inspect(const std::string& path);
// What stands at path itself: a link is told as a link.
FileInfo InspectName(const std::string& path);
// Where path leads when it names a symbolic link to a file, every link on
// the way followed; path itself otherwise, or where that cannot be told
// (Windows).
std::string LinkTarget(const std::string& path);
// The file that a loop device (or a partition of one) reads and writes, as
// the kernel names it; empty for any other device or where nobody tells.
std::string BackingFileOf(const FileInfo& blockDevice);
// What an open file is.
FileInfo Inspect(const File& file);
// What the program's standard output is.
FileInfo InspectStandardOutput();

// A folder held open for a run, so that every name in it is reached through
// it: a folder renamed or replaced during the run cannot redirect a create,
// a rename or a delete to another one. On POSIX the names go through the
// folder's descriptor; on Windows the folder is held without delete sharing,
// which keeps it, and every folder above it, from being renamed while it is
// open, and the names go by path.
class Folder {
 public:
  Folder() = default;
  ~Folder() { Close(); }
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // An empty path is the current folder. A link at path itself is followed
  // only when follow is set.
  static Folder Open(const std::string& path, bool follow);

  bool IsOpen() const { return handle_ != InvalidHandle; }
  std::uint32_t Error() const { return error_; }

  // As File::CreateNew, for the name in this folder.
  File CreateNew(const std::string& name) const;
  // What stands at name: with follow unset a link is told as a link.
  FileInfo Inspect(const std::string& name, bool follow) const;
  // As RenameFile, both names in this folder.
  std::uint32_t Rename(const std::string& from, const std::string& to, bool replace) const;
  bool Delete(const std::string& name) const;
  // The names in the folder now, "." and ".." aside; empty when it cannot be
  // read.
  std::vector<std::string> Names() const;
  // The folder itself.
  FileInfo Identity() const;

 private:
  static constexpr std::intptr_t InvalidHandle = -1;
  void Close();
  // Windows reaches the names by path.
  std::string PathOf(const std::string& name) const;

  std::string path_;
  std::intptr_t handle_ = InvalidHandle;
  std::uint32_t error_ = 0;
};

// The size of an open source now: a file's length or a device's capacity;
// -1 when it cannot be told.
std::int64_t SourceSize(File& file);

// Gives the file at from the name to: an old file at to, or the link itself
// if to is a symbolic link, is replaced only when replace is set. Returns 0
// or the system's error code.
std::uint32_t RenameFile(const std::string& from, const std::string& to, bool replace);

// A system error code in English.
std::string ErrorText(std::uint32_t error);

// A large buffer that is filled and read over and over while it lives. On
// Linux it asks for huge pages: touching it then costs a fault for every
// 2 MiB instead of every 4 KiB, and on some virtual machines those faults
// cost as much as reading the bytes. Throws std::bad_alloc as new does.
class LargeBuffer {
 public:
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelmarin
