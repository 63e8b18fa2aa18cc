/*
 * Turns the command line into options to run with, a request for help or the version, or a usage
 * error with its message. ParseArguments walks the words once, looks each option up in one table,
 * fetches a value if the table asks for one and hands both to Apply, which checks and stores it.
 * An error, help or version ends the walk early. Rules that involve several options are checked
 * after it, so the order in which they were given does not matter.
 */
#include "cli/options.h"

#include "cli/naming.h"

#include <string_view>

namespace kelmarin::cli {

namespace {

// Ties a table row to its case in Apply. A new option needs an entry here, a row in OptionTable, a
// case in Apply and its lines in UsageText.
enum class Id {
  OutputDir,
  Force,
  DryRun,
  System,
  Report,
  Progress,
  Quiet,
  Split,
  List,
  Help,
  Version,
  Mapfile,
  Salvage,
  Merge,
  Picture
};

// longName is kept without its dashes. takesValue decides whether the parser uses up a value,
// perhaps the whole next word; for other options Apply gets an empty string.
struct OptionSpec {
  char shortName;  // 0: none
  std::string_view longName;
  bool takesValue;
  Id id;
};

// Short and long forms share a row, and so behave alike. Letters are case-sensitive: -V is the
// version, -v is unknown.
constexpr OptionSpec OptionTable[] = {
    {'o', "output-dir", true, Id::OutputDir}, {'f', "force", false, Id::Force},
    {'n', "dry-run", false, Id::DryRun},      {0, "system", true, Id::System},
    {0, "report", true, Id::Report},          {0, "progress", true, Id::Progress},
    {'q', "quiet", false, Id::Quiet},         {0, "split", true, Id::Split},
    {'l', "list", false, Id::List},           {'h', "help", false, Id::Help},
    {'V', "version", false, Id::Version},     {0, "mapfile", true, Id::Mapfile},
    {0, "salvage", false, Id::Salvage},       {0, "merge", true, Id::Merge},
    {0, "picture", true, Id::Picture},
};

const OptionSpec* FindShort(char c) {
  for (const OptionSpec& option : OptionTable) {
    if (option.shortName == c) return &option;
  }
  return nullptr;
}

// Names must match in full; an abbreviation such as --out is unknown. The pointer leads into the
// constant table, so it stays valid.
const OptionSpec* FindLong(std::string_view name) {
  for (const OptionSpec& option : OptionTable) {
    if (option.longName == name) return &option;
  }
  return nullptr;
}

// Applies one option; false with result.error set when its value is wrong.
bool Apply(const OptionSpec& option, const std::string& value, ParsedArguments& result) {
  Options& o = result.options;
  // A repeated option overwrites its earlier value, so the last one wins: --split recording
  // --split source leaves splitRecordings false.
  switch (option.id) {
    case Id::OutputDir:
      if (value.empty()) {
        result.error = "the output folder is empty";
        return false;
      }
      o.outputDir = value;
      return true;
    case Id::Force:
      o.force = true;
      return true;
    case Id::DryRun:
      o.dryRun = true;
      return true;
    case Id::Quiet:
      o.quiet = true;
      return true;
    case Id::System:
      if (value == "625-50") {
        o.system = DvSystem::Dv625_50;
      } else if (value == "525-60") {
        o.system = DvSystem::Dv525_60;
      } else {
        result.error = "--system takes 625-50 or 525-60, not '" + value + "'";
        return false;
      }
      return true;
    case Id::Report:
      if (value.empty()) {
        result.error = "the report file name is empty";
        return false;
      }
      o.reportPath = value;
      return true;
    case Id::Progress:
      if (value == "auto") {
        o.progress = Progress::Auto;
      } else if (value == "always") {
        o.progress = Progress::Always;
      } else if (value == "never") {
        o.progress = Progress::Never;
      } else {
        result.error = "--progress takes auto, always or never, not '" + value + "'";
        return false;
      }
      return true;
    case Id::Split:
      // Checked before the assignment below, which would take any word other than "recording" for
      // "source".
      if (value != "source" && value != "recording") {
        result.error = "--split takes source or recording, not '" + value + "'";
        return false;
      }
      o.splitRecordings = value == "recording";
      return true;
    case Id::List:
      o.list = true;
      return true;
    case Id::Mapfile:
      // ParseArguments reads an empty mapfilePath as no mapfile given, so an empty value has to be
      // refused here rather than silently ignored.
      if (value.empty()) {
        result.error = "the mapfile name is empty";
        return false;
      }
      o.mapfilePath = value;
      return true;
    case Id::Salvage:
      o.salvage = true;
      return true;
    case Id::Picture:
      if (value.empty()) {
        result.error = "the picture's file name is empty";
        return false;
      }
      o.picturePath = value;
      return true;
    case Id::Merge:
      // BaseName drops folders and trailing separators, so a value that differs from its result
      // held a separator: "out/tape" comes back as "tape" and is refused. An empty mergeName means
      // no merge, hence the first test.
      if (value.empty() || value == "." || value == ".." || BaseName(value) != value) {
        result.error = "--merge takes a file name without a folder, not '" + value + "'";
        return false;
      }
      o.mergeName = value;
      return true;
    case Id::Help:
      // Only marks the request; ParseArguments returns it once the current word is done.
      result.action = ParsedArguments::Action::Help;
      return true;
    case Id::Version:
      result.action = ParsedArguments::Action::Version;
      return true;
  }
  return true;
}

// Starts from a fresh result, so options and sources gathered before the error are not handed on.
ParsedArguments UsageError(std::string error) {
  ParsedArguments result;
  result.action = ParsedArguments::Action::UsageError;
  result.error = std::move(error);
  return result;
}

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& arguments) {
  ParsedArguments result;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" and an empty word count as sources, as does everything after "--", which lets a
    // source's name begin with a dash. Sources may stand between options and keep their order.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      result.options.sources.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument[1] == '-') {
      const std::string_view body = std::string_view(argument).substr(2);
      const std::size_t equals = body.find('=');
      // Without an "=", equals is npos and the whole body is the name. With several, the first one
      // splits: --report=a=b has the value "a=b".
      const std::string_view name = body.substr(0, equals);
      const OptionSpec* option = FindLong(name);
      if (option == nullptr) return UsageError("unknown option '--" + std::string(name) + "'");
      std::string value;
      if (option->takesValue) {
        // An attached value counts even when empty, so --mapfile= does not take the next word but
        // reaches Apply as an empty string.
        if (equals != std::string_view::npos) {
          value = std::string(body.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
          // The next word is taken whatever it looks like: --report -q names a file "-q".
          // Advancing i keeps it from being parsed again.
          value = arguments[++i];
        } else {
          return UsageError("option '--" + std::string(name) + "' needs a value");
        }
      } else if (equals != std::string_view::npos) {
        return UsageError("option '--" + std::string(name) + "' takes no value");
      }
      if (!Apply(*option, value, result)) return UsageError(result.error);
    } else {
      // Letters may be run together: in "-nfo out", n and f are flags and o takes "out". The first
      // letter that takes a value claims the rest of the word, so "-oout" means the same folder.
      for (std::size_t k = 1; k < argument.size(); ++k) {
        const OptionSpec* option = FindShort(argument[k]);
        if (option == nullptr) return UsageError("unknown option '-" + argument.substr(k, 1) + "'");
        std::string value;
        if (option->takesValue) {
          if (k + 1 < argument.size()) {
            value = argument.substr(k + 1);
          } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
          } else {
            return UsageError("option '-" + argument.substr(k, 1) + "' needs a value");
          }
          // Ends the loop, since what followed the letter was its value and must not be read as
          // more options.
          k = argument.size();
        }
        if (!Apply(*option, value, result)) return UsageError(result.error);
      }
    }
    // Tested after each whole word, so --help wins over mistakes in later words but not over
    // earlier ones. Returning here also lets --help work without a SOURCE.
    if (result.action != ParsedArguments::Action::Run) return result;
  }
  if (result.options.sources.empty()) return UsageError("no SOURCE given");
  if (!result.options.mapfilePath.empty() && result.options.sources.size() > 1) {
    return UsageError("--mapfile goes with one SOURCE, the image it maps");
  }
  if (result.options.list && result.options.reportPath == "-") {
    return UsageError("--list and --report - would both write standard output");
  }
  // --list together with --report - was refused above, so at most one of the two holds here and
  // the message names the right one.
  if (result.options.picturePath == "-" &&
      (result.options.list || result.options.reportPath == "-")) {
    return UsageError(std::string(result.options.list ? "--list" : "--report -") +
                      " and --picture - would both write standard output");
  }
  // Reached with a single SOURCE only, as several with a mapfile were refused above.
  if (!result.options.mergeName.empty() && !result.options.mapfilePath.empty()) {
    return UsageError("--merge takes no --mapfile: image each transfer apart");
  }
  return result;
}

std::string UsageText() {
  // A raw string, shown with its line breaks and spacing as typed; a closing parenthesis directly
  // followed by a double quote would end it. The defaults are written out by hand and have to be
  // kept in step with those of Options.
  return R"(Usage: kelmarin-cli [OPTION]... SOURCE...
Restore the DV frames of each SOURCE (a file, or on Linux a block device) into
a raw NAME.dv, NAME being the source's file name without its extension.

  -o, --output-dir DIR     where NAME.dv goes (default: the current folder)
  -f, --force              replace an existing NAME.dv
  -n, --dry-run            scan and report, write nothing
      --system 625-50|525-60   which DV system to restore (default 625-50)
      --report FILE        JSON Lines, one object per source, written as each
                           source ends ("-": standard output)
      --progress auto|always|never   auto: a status line only when standard
                           error is a terminal
      --split source|recording   one NAME.dv per source (the default), or one
                           file per recording: NAME.YYYY-MM-DD_HH-MM-SS.dv
                           after its recording time, else NAME.NNN.dv
  -l, --list               list the recordings of each source on standard
                           output
      --mapfile FILE       GNU ddrescue's mapfile of the SOURCE image: what it
                           did not read is taken as unreadable
      --salvage            also write the frames that lost blocks to unreadable
                           sectors, those blocks rebuilt and marked as concealed
      --merge NAME         every SOURCE is a transfer of one tape: merge them,
                           frame by frame and block by block, into NAME.dv
      --picture FILE       one HTML page of each source's damage: its bytes as
                           a grid of cells, its frames' damage over time, its
                           recordings ("-": standard output)
  -q, --quiet              no summary line per source
  -h, --help               show this help and exit
  -V, --version            show the version and exit

Exit status: 0 every source read whole and restored; 3 some source held no
frame; 1 some source failed; 2 wrong usage; 130 interrupted.
)";
}

// Gives the spellings that --system accepts, so the two must change together. A value other than
// Dv525_60 yields "625-50".
const char* SystemName(DvSystem system) {
  return system == DvSystem::Dv525_60 ? "525-60" : "625-50";
}

}  // namespace kelmarin::cli
