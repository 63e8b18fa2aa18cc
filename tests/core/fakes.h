// In-memory sources and outputs that fail on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/recover.h"
#include "tests/core/dv_synth.h"

namespace kelmarin::test {

// A source whose reads fail when they touch a bad stretch, as a read over a
// bad sector does.
class MemorySource final : public ScanSource {
 public:
  explicit MemorySource(Bytes data, std::vector<std::pair<std::int64_t, std::int64_t>> bad = {})
      : data_(std::move(data)), bad_(std::move(bad)) {}

  bool SetPosition(std::int64_t position) override {
    position_ = position;
    return position >= 0;
  }
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    ++reads;
    const std::int64_t size = static_cast<std::int64_t>(data_.size());
    const std::int64_t n = std::clamp<std::int64_t>(size - position_, 0, count);
    for (const auto& [begin, end] : bad_) {
      if (position_ < end && begin < position_ + std::max<std::int64_t>(n, 1)) return -1;
    }
    std::copy_n(data_.begin() + position_, n, into);
    position_ += n;
    bytesRead += n;
    return n;
  }
  std::int64_t Size() const { return static_cast<std::int64_t>(data_.size()); }

  std::int64_t reads = 0;
  std::int64_t bytesRead = 0;

 private:
  Bytes data_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bad_;
  std::int64_t position_ = 0;
};

// An output on a disk that holds `capacity` bytes: the write that reaches it
// comes up short, as on a full disk.
class MemoryOutput final : public ScanOutput {
 public:
  explicit MemoryOutput(std::int64_t capacity = INT64_MAX) : capacity_(capacity) {}
  std::int64_t Append(const std::uint8_t* from, std::int64_t count) override {
    const std::int64_t room = capacity_ - static_cast<std::int64_t>(bytes.size());
    const std::int64_t n = std::min(room, count);
    bytes.insert(bytes.end(), from, from + n);
    return n;
  }
  Bytes bytes;

 private:
  std::int64_t capacity_;
};

struct Report {
  std::int64_t position;
  std::int64_t frames;
  bool operator==(const Report&) const = default;
};

using BadRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// All that a scan tells: its result, its reports, the bytes it wrote, where
// each frame came from and which windows could not be read.
struct Outcome {
  ScanOutcome result;
  std::vector<Report> reports;
  Bytes output;
  std::vector<std::int64_t> frameOffsets;
  BadRanges unreadable;
};

// Runs scan (CopyFrames with options, or one of its stand-ins) over data, with
// the stretches bad unreadable and an output that holds capacity bytes.
template <typename Scan>
Outcome RunScan(const Bytes& data, const BadRanges& bad, std::int64_t capacity, DvSystem system,
                Scan scan) {
  MemorySource source(data, bad);
  MemoryOutput output(capacity);
  Outcome o;
  ScanOptions options;
  options.system = system;
  options.frameWritten = [&](std::int64_t at) { o.frameOffsets.push_back(at); };
  options.windowUnreadable = [&](std::int64_t at, std::int64_t n) {
    o.unreadable.emplace_back(at, n);
  };
  o.result = scan(
      source, output, source.Size(),
      [&](std::int64_t p, std::int64_t n) {
        o.reports.push_back({p, n});
      },
      options);
  o.output = std::move(output.bytes);
  return o;
}

// The window program's scan: 625/50, no options.
inline Outcome RunPlainScan(const Bytes& data, const BadRanges& bad = {},
                            std::int64_t capacity = INT64_MAX) {
  return RunScan(data, bad, capacity, DvSystem::Dv625_50,
                 [](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
                    const ScanOptions&) { return ScanOutcome{CopyFrames(s, o, n, r)}; });
}

}  // namespace kelmarin::test
