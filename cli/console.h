// The program's terminal: whether a stream is one, text in UTF-8 that reaches
// a Windows console as UTF-16, and Ctrl-C and SIGTERM turned into a request
// to stop.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/status_line.h"

namespace kelmarin::cli {

inline constexpr char ProgramName[] = "kelmarin-cli";

bool IsTerminal(std::FILE* stream);
// False, with errno set where the system says why, when the text could not
// be written whole.
bool WriteText(std::FILE* stream, std::string_view utf8);

// text with its control characters written out ("\n", "\t", "\x1b", the C1
// ones as "\u009b"), and every byte that is not part of valid UTF-8 as
// "\x9b", so that a file name cannot break a message's line or steer the
// terminal.
std::string EscapeControls(std::string_view text);

// Before anything else is opened: descriptors 0, 1 and 2 that are closed
// are opened on the null device, so that no file of the run can take their
// place and receive what is meant for standard output or error. Broken
// pipes and the file size limit become write errors instead of signals that
// end the program.
void PrepareStandardStreams();

// Ctrl-C (and on POSIX SIGTERM and SIGHUP) from now on only sets the flag that
// InterruptRequested reads; a second Ctrl-C ends the program at once.
void CatchInterrupts();
bool InterruptRequested();

// Standard output and error take bytes as they are (no CR before LF).
void UseBinaryStreams();

// Everything the program says on standard error goes through here, so the
// status line is out of the way first.
class Console {
 public:
  explicit Console(bool statusLine) : status(stderr, statusLine) {}

  // "kelmarin-cli: SOURCE: text", control characters written out.
  void Say(const std::string& source, const std::string& text);
  void Say(const std::string& text);

  // The listing's lines on standard output; false when they did not get
  // there whole, which is said once.
  bool List(std::string_view lines);

  StatusLine status;

 private:
  bool listFailed_ = false;
};

}  // namespace kelmarin::cli
