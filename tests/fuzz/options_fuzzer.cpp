// Fuzz target: the command line. The input is the arguments, each ended by a
// zero byte. The parser must give an answer for any of them, and never one it
// did not read: every source, folder and report path it returns is an
// argument or the value part of one.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kelmarin::cli::ParseArguments;
using kelmarin::cli::ParsedArguments;

bool IsValueOf(const std::string& value, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.size() >= value.size() &&
        argument.compare(argument.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) arguments.push_back(current);

  const ParsedArguments parsed = ParseArguments(arguments);
  switch (parsed.action) {
    case ParsedArguments::Action::UsageError:
      CHECK(!parsed.error.empty(), "a usage error without a message\n");
      break;
    case ParsedArguments::Action::Run: {
      const auto& o = parsed.options;
      CHECK(!o.sources.empty(), "a run without sources\n");
      CHECK(o.sources.size() <= arguments.size(), "%zu sources from %zu arguments\n",
            o.sources.size(), arguments.size());
      for (const std::string& source : o.sources) {
        CHECK(IsValueOf(source, arguments), "source '%s' is no argument\n", source.c_str());
      }
      CHECK(o.outputDir.empty() || IsValueOf(o.outputDir, arguments), "output folder '%s'\n",
            o.outputDir.c_str());
      CHECK(o.reportPath.empty() || IsValueOf(o.reportPath, arguments), "report '%s'\n",
            o.reportPath.c_str());
      break;
    }
    case ParsedArguments::Action::Help:
    case ParsedArguments::Action::Version:
      break;
  }
  return 0;
}
