// A lending source over bytes in memory, for the scans of lent pieces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/recordings.h"
#include "core/recover.h"
#include "tests/core/dv_synth.h"

namespace kelmarin::test {

// Lends data in pieces of the sizes given in turn, over and over, each in a
// buffer of its own that holds no more than the piece and its room in front;
// what the scan did not ask to keep there is garbage.
// With framesOf, each piece is looked through for frames ahead of the scan,
// as a reading thread does with what it reads.
class MemoryLender final : public LendingSource {
 public:
  MemoryLender(const Bytes& data, std::vector<std::int64_t> sizes,
               std::optional<DvSystem> framesOf = std::nullopt)
      : data_(data), sizes_(std::move(sizes)), framesOf_(framesOf) {}

  Piece Next(std::int64_t keep) override {
    EXPECT_FALSE(done) << "lent after Done";
    EXPECT_FALSE(ended_) << "lent past the end";
    EXPECT_GE(keep, 0);
    EXPECT_LT(keep, Headroom);
    const std::int64_t size = static_cast<std::int64_t>(data_.size());
    const std::int64_t want = sizes_[pieces++ % sizes_.size()];
    const std::int64_t count = std::clamp<std::int64_t>(size - offset_, 0, want);
    std::vector<std::uint8_t> next(static_cast<std::size_t>(Headroom + count), 0xA5);
    std::copy(current_.end() - keep, current_.end(), next.begin() + (Headroom - keep));
    std::copy_n(data_.begin() + offset_, count, next.begin() + Headroom);
    current_ = std::move(next);
    if (framesOf_) {
      FramesAhead(current_.data() + Headroom, count, count, *framesOf_,
                  [&](std::int64_t at, const FrameInfo& info) { ahead_[offset_ + at] = info; });
    }
    offset_ += count;
    ended_ = count < want || offset_ == size;
    return {current_.data() + Headroom, count, ended_};
  }
  void Done() override {
    EXPECT_FALSE(done) << "Done twice";
    done = true;
  }
  const FrameInfo* FrameAheadAt(std::int64_t offset) const override {
    const auto frame = ahead_.find(offset);
    if (frame == ahead_.end()) return nullptr;
    ++taken;
    return &frame->second;
  }

  std::size_t pieces = 0;
  bool done = false;
  mutable int taken = 0;  // frames the scan took as found ahead

 private:
  const Bytes& data_;
  std::vector<std::int64_t> sizes_;
  std::vector<std::uint8_t> current_ = std::vector<std::uint8_t>(Headroom);
  std::int64_t offset_ = 0;
  bool ended_ = false;
  std::optional<DvSystem> framesOf_;
  std::map<std::int64_t, FrameInfo> ahead_;
};

}  // namespace kelmarin::test
