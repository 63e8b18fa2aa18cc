#include "cli/scan_record.h"

namespace kelmarin::cli {

ScanOptions ScanRecord::Wire(const SectorSource& in, bool salvage) {
  ScanOptions options;
  options.system = log_.system();
  log_.Attach(options);
  options.family = true;
  options.frameWritten = [this](std::int64_t at) {
    log_.Placed(at);
    runs_.Add(at, log_.LastSize());
  };
  options.unreadableIn = [&in](std::int64_t begin, std::int64_t end,
                               std::vector<ByteStretch>& into) {
    in.UnreadableIn(begin, end, into);
  };
  options.salvage = salvage;
  options.frameLost = [this](std::int64_t at) { lost_.push_back(at); };
  options.frameSalvaged = [this](std::int64_t at, std::int64_t frame, int blocks) {
    log_.Placed(at);
    runs_.Skip(log_.LastSize());
    salvaged_.push_back({frame, at, blocks});
  };
  return options;
}

}  // namespace kelmarin::cli
