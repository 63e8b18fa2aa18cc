// The program's terminal: whether a stream is one, text in UTF-8 that reaches
// a Windows console as UTF-16, and Ctrl-C and SIGTERM turned into a request
// to stop.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kelmarin::cli {

bool IsTerminal(std::FILE* stream);
void WriteText(std::FILE* stream, std::string_view utf8);

// text with its control characters written out ("\n", "\t", "\x1b"), so
// that a file name cannot break a message's line or steer the terminal.
std::string EscapeControls(std::string_view text);

// Ctrl-C (and on POSIX SIGTERM) from now on only sets the flag that
// InterruptRequested reads; a second Ctrl-C ends the program at once.
void CatchInterrupts();
bool InterruptRequested();

// Standard output and error take bytes as they are (no CR before LF).
void UseBinaryStreams();

}  // namespace kelmarin::cli
