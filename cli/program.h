// kelmarin-cli: the whole program behind main and wmain.
#pragma once

#include <string>
#include <vector>

namespace kelmarin::cli {

// Runs the program on its arguments (in UTF-8, the program's name left out)
// and returns its exit status.
int RunProgram(const std::vector<std::string>& arguments);

enum ExitStatus {
  ExitRestored = 0,
  ExitFailed = 1,
  ExitUsage = 2,
  ExitNoFrames = 3,
  ExitInterrupted = 130,
};

}  // namespace kelmarin::cli
