// kelmarin-cli's entry: the arguments in UTF-8, from UTF-16 on Windows.
#include <string>
#include <vector>

#include "cli/program.h"

#if defined(_WIN32)
#include "platform/win32_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(kelmarin::Narrow(argv[i]));
  return kelmarin::cli::RunProgram(arguments);
}
#else
int main(int argc, char** argv) {
  return kelmarin::cli::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
