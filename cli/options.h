// The command line of kelmarin-cli: what it asks for, or why it is wrong.
#pragma once

#include <string>
#include <vector>

#include "core/recover.h"

namespace kelmarin::cli {

enum class Progress { Auto, Always, Never };

struct Options {
  std::string outputDir;  // empty: the current folder
  bool force = false;
  bool dryRun = false;
  bool quiet = false;
  bool splitRecordings = false;  // --split recording: one file per recording
  bool list = false;
  DvSystem system = DvSystem::Dv625_50;
  std::string reportPath;  // empty: no report; "-": standard output
  std::string picturePath;  // --picture FILE: empty: none; "-": standard output
  Progress progress = Progress::Auto;
  std::string mapfilePath;  // empty: none; only with one source
  bool salvage = false;
  std::string mergeName;  // --merge NAME: the sources are transfers of one tape
  std::vector<std::string> sources;
};

struct ParsedArguments {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  Options options;
  std::string error;  // for UsageError
};

// Arguments after the program's name, in the usual GNU manner: options and
// sources in any order, short options bundled (-fn, -oDIR), long ones with
// their value after "=" or as the next argument, "--" ending the options.
ParsedArguments ParseArguments(const std::vector<std::string>& arguments);

std::string UsageText();

const char* SystemName(DvSystem system);  // "625-50" or "525-60"

}  // namespace kelmarin::cli
