#include "cli/scan_record.h"

#include <algorithm>

namespace kelmarin::cli {

ScanOptions ScanRecord::Wire(const SectorSource& in, bool salvage) {
  in_ = &in;
  ScanOptions options;
  options.system = log_.system();
  log_.Attach(options);
  options.family = true;
  options.frameWritten = [this](std::int64_t at) {
    Place(at);
    runs_.Add(at, log_.LastSize());
  };
  options.unreadableIn = [&in](std::int64_t begin, std::int64_t end,
                               std::vector<ByteStretch>& into) {
    in.UnreadableIn(begin, end, into);
  };
  options.salvage = salvage;
  options.frameLost = [this](std::int64_t at) { lost_.push_back(at); };
  options.frameSalvaged = [this](std::int64_t at, std::int64_t frame, int blocks) {
    Place(at);
    runs_.Skip(log_.LastSize());
    salvaged_.push_back({frame, at, blocks});
  };
  return options;
}

void ScanRecord::Place(std::int64_t sourceOffset) {
  log_.Placed(sourceOffset);
  begins_.push_back(sourceOffset);
  ends_.push_back(sourceOffset + log_.LastSize());
}

const std::vector<FrameMarks>& ScanRecord::frames() {
  if (!counted_) CountLost();
  counted_ = true;
  return log_.frames();
}

// Between two frames written, a frame was lost where one was told lost, and
// where bytes could not be read beyond those: readable bytes that are no DV
// (another file, a container's) lost nothing, however many there are.
void ScanRecord::CountLost() {
  std::vector<ByteStretch> unreadable;
  auto lost = lost_.begin();
  for (std::size_t i = 1; i < begins_.size(); ++i) {
    const std::int64_t from = ends_[i - 1], to = begins_[i];
    if (to <= from) continue;
    const std::int64_t frameSize = ends_[i] - begins_[i];
    std::int64_t frames = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> told;
    lost = std::lower_bound(lost, lost_.end(), from);
    for (; lost != lost_.end() && *lost < to; ++lost) {
      ++frames;
      told.emplace_back(*lost, *lost + frameSize);
    }
    unreadable.clear();
    if (in_ != nullptr) in_->UnreadableIn(from, to, unreadable);
    std::int64_t bytes = 0;
    for (const ByteStretch& s : unreadable) {
      const std::int64_t b = std::max(s.offset, from), e = std::min(s.offset + s.length, to);
      if (b >= e) continue;
      bytes += e - b;
      for (const auto& [tb, te] : told)
        bytes -= std::max<std::int64_t>(0, std::min(e, te) - std::max(b, tb));
    }
    frames += (std::max<std::int64_t>(bytes, 0) + frameSize / 2) / frameSize;
    log_.SetLostBefore(i, frames);
  }
}

std::vector<Salvaged> ScanRecord::SalvagedAsWritten(const RecordingsOfFrames& grouped,
                                                   bool split) const {
  const std::vector<std::int64_t> index = WrittenIndex(grouped, split);
  std::vector<Salvaged> salvaged = salvaged_;
  for (Salvaged& s : salvaged) s.frame = index[static_cast<std::size_t>(s.frame)];
  std::sort(salvaged.begin(), salvaged.end(),
            [](const auto& a, const auto& b) { return a.frame < b.frame; });
  return salvaged;
}

}  // namespace kelmarin::cli
