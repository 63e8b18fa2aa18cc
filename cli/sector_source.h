// The layers a source is read through: one that reads around its bad sectors
// (what cannot be read comes as zeros, and every stretch that did not come is
// on record), and one that notices a source shrinking under the scan.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "cli/report.h"
#include "core/recover.h"

namespace kelmarin::cli {

// Disjoint stretches of bytes, in any order of adding.
class StretchSet {
 public:
  void Add(std::int64_t begin, std::int64_t end);
  void Remove(std::int64_t begin, std::int64_t end);
  // The first stretch that ends after at, or null.
  const std::pair<const std::int64_t, std::int64_t>* From(std::int64_t at) const;
  std::vector<Stretch> stretches() const;
  std::int64_t bytes() const { return bytes_; }
  bool empty() const { return ends_.empty(); }

 private:
  std::map<std::int64_t, std::int64_t> ends_;  // begin -> end
  std::int64_t bytes_ = 0;
};

// Reads the inner source in the pieces the scan asks for. When a read fails,
// its range is read again in clusters, and a cluster that fails sector by
// sector, to learn which sectors fail; those read as zeros. After SkipAfter
// failed sectors in a row it skips ahead at growing steps, as a drive that
// fails there will likely fail further on, and then seeks the end of the bad
// stretch from the first good sector found; what it skipped is untried.
// Bytes known to be unreadable beforehand (a mapfile's) are never read.
class SectorSource final : public ScanSource {
 public:
  static constexpr int SkipAfter = 4;
  static constexpr std::int64_t Cluster = 64 << 10;
  static constexpr std::int64_t FirstSkip = 64 << 10;
  static constexpr std::int64_t LastSkip = std::int64_t{1} << 30;

  SectorSource(ScanSource& inner, std::int64_t size, std::int64_t sectorSize,
               const std::vector<Stretch>& knownUnreadable = {});

  bool SetPosition(std::int64_t position) override;
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override;

  // The unreadable and untried stretches that overlap [begin, end), for
  // ScanOptions::unreadableIn.
  void UnreadableIn(std::int64_t begin, std::int64_t end, std::vector<ByteStretch>& into) const;

  const StretchSet& unreadable() const { return unreadable_; }
  const StretchSet& untried() const { return untried_; }

  // While *abandon holds, nothing more is read: a Read comes short and a
  // scrape ends where it is, recording nothing of what it did not try. For
  // a reader whose scan has stopped; null to read on.
  void AbandonOn(const std::atomic<bool>* abandon) { abandon_ = abandon; }

 private:
  // The first unreadable or untried stretch that ends after at, as
  // [begin, end); false when there is none.
  bool Known(std::int64_t at, std::int64_t& begin, std::int64_t& end) const;
  // Zeros at into the known stretch that holds at, up to end, and returns
  // where it stops; returns at itself when no known stretch holds it, with
  // next set to where the next one begins (end at the latest).
  std::int64_t ZeroKnown(std::int64_t at, std::int64_t end, std::uint8_t* into,
                         std::int64_t& next) const;
  bool ReadAt(std::int64_t at, std::uint8_t* into, std::int64_t count);
  bool Abandoned() const { return abandon_ != nullptr && *abandon_; }
  // Fills [begin, end) at into after a read of it failed.
  void Scrape(std::int64_t begin, std::int64_t end, std::uint8_t* into);
  void ScrapeSectors(std::int64_t begin, std::int64_t end, std::uint8_t* into);
  void Failed(std::int64_t sector);
  void Skip(std::int64_t from);
  bool SectorReads(std::int64_t sector);
  void Bad(std::int64_t sector);

  ScanSource& inner_;
  std::int64_t size_;
  std::int64_t sectorSize_;
  std::int64_t position_ = 0;
  StretchSet unreadable_;
  StretchSet untried_;
  std::vector<std::uint8_t> sector_;
  int streak_ = 0;
  std::int64_t streakEnd_ = -1;
  std::int64_t step_ = FirstSkip;
  const std::atomic<bool>* abandon_ = nullptr;
};

// The scan's view of a source that also notices when it ends before the size
// it had when the run began: a file truncated or a device shrunk under it.
class SizeCheckedSource final : public ScanSource {
 public:
  SizeCheckedSource(ScanSource& in, std::int64_t size) : in_(in), size_(size) {}
  bool SetPosition(std::int64_t position) override;
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override;
  // Where the source first ended before its size, or its size.
  std::int64_t end() const { return std::min(end_, size_); }

 private:
  ScanSource& in_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::int64_t end_ = INT64_MAX;
};

}  // namespace kelmarin::cli
