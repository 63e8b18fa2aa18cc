/*
 * Writes the program's messages and listings to the standard streams and turns interrupts into a
 * flag that running work can poll. Messages go to stderr with control characters escaped, listings
 * go to stdout as they are, and both clear the status line first. The Windows and POSIX halves
 * define the same functions, left empty where a platform needs nothing. PrepareStandardStreams
 * belongs before any other file is opened, since such a file could otherwise take a closed
 * standard descriptor's number.
 */
#include "cli/console.h"

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win32_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>

#include "cli/json.h"
#include "platform/files.h"

namespace kelmarin::cli {

namespace {

// Atomic because Windows runs the control handler on a thread of its own and POSIX interrupts
// whatever code is running. Nothing here sets it back to false.
std::atomic<bool> g_interrupted{false};

#if defined(_WIN32)
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one falls through to the default handler, which ends us.
  if (g_interrupted.exchange(true)) return FALSE;
  return TRUE;
}
#else
void OnSignal(int) { g_interrupted.store(true); }
#endif

}  // namespace

#if defined(_WIN32)

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool WriteText(std::FILE* stream, std::string_view utf8) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, which gets UTF-16; a pipe or a file gets the UTF-8
  // bytes unchanged.
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    // WriteConsoleW bypasses the stream's buffer, so text still waiting there has to go out first
    // to keep its place.
    std::fflush(stream);
    const std::wstring wide = Widen(utf8);
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
           FALSE;
  }
  const bool whole = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
  return std::fflush(stream) == 0 && whole;
}

void PrepareStandardStreams() {}

void CatchInterrupts() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void UseBinaryStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

#else

bool IsTerminal(std::FILE* stream) { return ::isatty(fileno(stream)) != 0; }

bool WriteText(std::FILE* stream, std::string_view utf8) {
  // The flush runs even after a short write, and its result counts too: a full disk may show only
  // there.
  const bool whole = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
  return std::fflush(stream) == 0 && whole;
}

void PrepareStandardStreams() {
  // Going upwards keeps the lower descriptors filled, so open returns exactly the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks the scan to stop; a second one finds the default
  // action back in place and ends the program at once.
  action.sa_flags = SA_RESETHAND;
  // The reset is per signal: SIGINT followed by SIGTERM still only sets the flag.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal asks the run to end as SIGTERM does: the frames found
  // so far keep their temporary file and the report is finished.
  sigaction(SIGHUP, &action, nullptr);
}

void UseBinaryStreams() {}

#endif

bool InterruptRequested() { return g_interrupted.load(); }

namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += Hex[(value >> shift) & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string escaped;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = Utf8Length(text, i);
      if (length == 0) {
        AppendHex(escaped, "\\x", byte, 2);
        ++i;
      } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080 to U+009F: the C1 controls, a CSI among them.
        AppendHex(escaped, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
        i += 2;
      } else {
        escaped.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      AppendHex(escaped, "\\x", byte, 2);
    }
    ++i;
  }
  return escaped;
}

void Console::Say(const std::string& source, const std::string& text) {
  status.Clear();
  // The newline is added after escaping, so a line break inside a file name cannot split the
  // message.
  WriteText(stderr, std::string(ProgramName) + ": " + EscapeControls(source + ": " + text) + "\n");
}

bool Console::List(std::string_view lines) {
  status.Clear();
  // Cleared so that a failure that sets no errno is reported without a stale cause.
  errno = 0;
  if (WriteText(stdout, lines)) return true;
  // Saved before Say, whose own writes can change errno.
  const int error = errno;
  // Only the first failure is reported, though each failed call returns false.
  if (!listFailed_) {
    Say("standard output", "cannot write the listing" +
                               (error != 0 ? ": " + ErrorText(static_cast<std::uint32_t>(error))
                                           : std::string()));
  }
  listFailed_ = true;
  return false;
}

void Console::Say(const std::string& text) {
  status.Clear();
  WriteText(stderr, std::string(ProgramName) + ": " + EscapeControls(text) + "\n");
}

}  // namespace kelmarin::cli
