// Loaded with LD_PRELOAD into kelmarin-cli: reads of one file fail with EIO
// where they touch a given stretch, as reads over bad sectors do, whether
// they read at the file's position or at an offset of their own.
// KELMARIN_FAULT=PATH:BEGIN:END names the file and the stretch [BEGIN, END);
// or KELMARIN_FAULT_FILE=PATH with KELMARIN_FAULT_STRETCHES=B-E,B-E,... any
// number of them. KELMARIN_FAULT_COUNT=FILE gets "READS FAILED" of that file
// when the program ends.
// KELMARIN_FAULT_FROM_OPEN=N makes the stretches fail only where the file
// is read through its Nth opening or a later one (an opening counts from its
// first read), as a disk that fails between two reads of a file does;
// KELMARIN_CUT_AT_OPEN=N:SIZE cuts the file to SIZE bytes at the first read
// of its Nth opening, as a file cut short between two reads;
// KELMARIN_REPLACE_AT_OPEN=N puts another file of the same size (zeros) at
// its name then, the opening reading on the file it has.
// KELMARIN_SLOW_READ=MICROSECONDS makes every read wait that long first, so
// that a test can change the source in the middle of a scan;
// KELMARIN_READ_MARK=PATH has the first read create PATH before it waits, so
// that the test knows the source is open and its size taken.
// KELMARIN_FAULT_FSYNC=1 makes every fsync fail with EIO, as a disk that
// drops the last of its cache does; KELMARIN_FAULT_FSYNC=interrupt sends the
// program SIGINT at the first fsync instead, after the scan's last look for
// one, and KELMARIN_FAULT_FSYNC=terminate SIGTERM.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);
using PositionalRead = ssize_t (*)(int, void*, size_t, off_t);

struct Fault {
  std::string path;
  std::vector<std::pair<long long, long long>> stretches;
};

// Two threads read the source at once.
std::atomic<long long> g_reads = 0;
std::atomic<long long> g_failed = 0;

struct Counter {
  ~Counter() {
    const char* path = std::getenv("KELMARIN_FAULT_COUNT");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%lld %lld\n", g_reads.load(), g_failed.load());
      std::fclose(f);
    }
  }
} g_counter;

const Fault* TheFault() {
  static const Fault* fault = []() -> const Fault* {
    if (const char* file = std::getenv("KELMARIN_FAULT_FILE")) {
      auto* f = new Fault;
      f->path = file;
      const char* at = std::getenv("KELMARIN_FAULT_STRETCHES");
      while (at != nullptr && *at != 0) {
        char* end = nullptr;
        const long long begin = std::strtoll(at, &end, 10);
        const long long stop = std::strtoll(end + 1, &end, 10);
        f->stretches.emplace_back(begin, stop);
        at = *end == ',' ? end + 1 : end;
      }
      return f;
    }
    const char* faults = std::getenv("KELMARIN_FAULT");
    if (faults == nullptr) return nullptr;
    const std::string text = faults;
    const std::size_t second = text.rfind(':');
    const std::size_t first = text.rfind(':', second - 1);
    auto* f = new Fault;
    f->path = text.substr(0, first);
    f->stretches.emplace_back(std::atoll(text.c_str() + first + 1),
                              std::atoll(text.c_str() + second + 1));
    return f;
  }();
  return fault;
}

// Which opening of the faulty file each descriptor reads it through, 0 for
// one not seen yet.
constexpr int Descriptors = 4096;
std::atomic<int> g_opening[Descriptors];
std::atomic<int> g_openings = 0;

int EnvNumber(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : otherwise;
}

// The opening of the faulty file that fd reads it through.
int OpeningOf(int fd, const Fault& fault) {
  if (fd < 0 || fd >= Descriptors) return 1;
  int opening = g_opening[fd].load();
  if (opening != 0) return opening;
  const int fresh = g_openings.fetch_add(1) + 1;
  if (!g_opening[fd].compare_exchange_strong(opening, fresh)) return opening;
  if (const char* cut = std::getenv("KELMARIN_CUT_AT_OPEN");
      cut != nullptr && std::atoi(cut) == fresh) {
    if (::truncate(fault.path.c_str(), std::atoll(std::strchr(cut, ':') + 1)) != 0) std::abort();
  }
  if (EnvNumber("KELMARIN_REPLACE_AT_OPEN", 0) == fresh) {
    struct stat was;
    const std::string other = fault.path + ".other";
    const int made = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::stat(fault.path.c_str(), &was) != 0 || made < 0 || ::ftruncate(made, was.st_size) != 0 ||
        ::rename(other.c_str(), fault.path.c_str()) != 0) {
      std::abort();
    }
    close(made);
  }
  return fresh;
}

bool IsFaultyFile(int fd, const Fault& fault) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 && fault.path == std::string(target, static_cast<std::size_t>(n));
}

// Waits as KELMARIN_SLOW_READ asks before any read; the fault, when fd is
// its file.
const Fault* FaultOn(int fd) {
  static const long slow = [] {
    const char* micros = std::getenv("KELMARIN_SLOW_READ");
    return micros != nullptr ? std::atol(micros) : 0L;
  }();
  static std::atomic<bool> marked = false;
  if (const char* mark = std::getenv("KELMARIN_READ_MARK");
      mark != nullptr && !marked.exchange(true)) {
    const int made = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) ::close(made);
  }
  if (slow > 0) ::usleep(static_cast<useconds_t>(slow));
  const Fault* fault = TheFault();
  if (fault == nullptr || !IsFaultyFile(fd, *fault)) return nullptr;
  static const int from = EnvNumber("KELMARIN_FAULT_FROM_OPEN", 1);
  return OpeningOf(fd, *fault) >= from ? fault : nullptr;
}

// Whether a read of the faulty file, of count bytes at offset at, fails: it
// does where it touches a bad stretch.
bool Fails(const Fault& fault, off_t at, size_t count) {
  ++g_reads;
  for (const auto& [begin, end] : fault.stretches) {
    if (at >= 0 && at < end && begin < at + static_cast<off_t>(count)) {
      ++g_failed;
      errno = EIO;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" ssize_t read(int fd, void* into, size_t count) {
  static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  if (const Fault* fault = FaultOn(fd);
      fault != nullptr && Fails(*fault, ::lseek(fd, 0, SEEK_CUR), count)) {
    return -1;
  }
  return real(fd, into, count);
}

extern "C" ssize_t pread(int fd, void* into, size_t count, off_t at) {
  static const auto real = reinterpret_cast<PositionalRead>(dlsym(RTLD_NEXT, "pread"));
  if (const Fault* fault = FaultOn(fd); fault != nullptr && Fails(*fault, at, count)) return -1;
  return real(fd, into, count, at);
}

extern "C" ssize_t pread64(int fd, void* into, size_t count, off_t at) {
  static const auto real = reinterpret_cast<PositionalRead>(dlsym(RTLD_NEXT, "pread64"));
  if (const Fault* fault = FaultOn(fd); fault != nullptr && Fails(*fault, at, count)) return -1;
  return real(fd, into, count, at);
}

extern "C" int close(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  if (fd >= 0 && fd < Descriptors) g_opening[fd] = 0;
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  const char* fault = std::getenv("KELMARIN_FAULT_FSYNC");
  const bool interrupt = fault != nullptr && std::strcmp(fault, "interrupt") == 0;
  if (interrupt || (fault != nullptr && std::strcmp(fault, "terminate") == 0)) {
    // One signal: a second would end the program at once.
    static bool raised = false;
    if (!raised) ::raise(interrupt ? SIGINT : SIGTERM);
    raised = true;
  } else if (fault != nullptr) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
