#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/recover.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"

namespace kelmarin::test {
namespace {

using Stretches = std::vector<ByteStretch>;

// The bytes a sector-exact source delivers: zeros where it could not read.
Bytes Zeroed(Bytes data, const Stretches& unreadable, std::int64_t base = 0) {
  for (const ByteStretch& s : unreadable) {
    std::fill_n(data.begin() + (s.offset - base), s.length, 0);
  }
  return data;
}

int SequenceBlock(int j) { return j % BlocksPerSequence; }
bool IsVideo(int j) { return SequenceBlock(j) >= 6 && (SequenceBlock(j) - 6) % 16 != 0; }
bool IsAudio(int j) { return SequenceBlock(j) >= 6 && (SequenceBlock(j) - 6) % 16 == 0; }

TEST(IsDamagedFrameAt, AcceptsOnlyFramesThatFailWhereBytesWereLost) {
  struct Case {
    const char* name;
    Stretches unreadable;
    std::int64_t brokenReadableByte;  // -1: none
    bool damaged;
    std::size_t lost;
  };
  const Case cases[] = {
      {"one sector inside", {{7000, 512}}, -1, true, 7},
      {"two stretches, one block each", {{80, 1}, {160 * 80 + 79, 1}}, -1, true, 2},
      {"nothing lost is a whole frame, not a damaged one", {}, -1, false, 0},
      {"a broken block outside what was lost", {{7000, 512}}, 20 * 80, false, 0},
      {"a broken block inside what was lost", {{7000, 512}}, 88 * 80 + 1, true, 7},
      {"half the blocks lost", {{0, FrameSize / 2}}, -1, true, 900},
      {"more than half lost", {{0, FrameSize / 2 + 1}}, -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = Zeroed(MakeFrame(1), c.unreadable);
    if (c.brokenReadableByte >= 0) frame[static_cast<std::size_t>(c.brokenReadableByte)] ^= 0xFF;
    BlockSet lost;
    EXPECT_EQ(IsDamagedFrameAt(frame.data(), 0, DvSystem::Dv625_50, c.unreadable, lost), c.damaged);
    if (c.damaged) {
      EXPECT_EQ(lost.count(), c.lost);
    }
  }
}

TEST(IsDamagedFrameAt, A525FrameStillNeedsItsSystemWhereTheHeaderWasRead) {
  const Stretches unreadable{{5000, 512}};
  BlockSet lost;
  Bytes frame = Zeroed(MakeFrame525(3), unreadable);
  EXPECT_TRUE(IsDamagedFrameAt(frame.data(), 0, DvSystem::Dv525_60, unreadable, lost));
  frame[12000 + 3] |= 0x80;  // the header of sequence 1 says 625/50
  EXPECT_FALSE(IsDamagedFrameAt(frame.data(), 0, DvSystem::Dv525_60, unreadable, lost));
}

TEST(RebuildFrame, LostBlocksTakeThePreviousFramesVideoAndTheWholeFramesPacks) {
  const Bytes previous = MakeFrame(10), whole = MakeFrame(11), source = MakeFrame(12);
  const Stretches unreadable{{0, 6 * 80}, {7 * 80 + 5, 80}};  // blocks 0-5, 7 and 8
  Bytes frame = Zeroed(source, unreadable);
  BlockSet lost;
  ASSERT_TRUE(IsDamagedFrameAt(frame.data(), 0, DvSystem::Dv625_50, unreadable, lost));
  for (const bool withPrevious : {true, false}) {
    SCOPED_TRACE(withPrevious ? "with a frame before" : "first in the output");
    Bytes rebuilt = frame;
    RebuildFrame(rebuilt.data(), DvSystem::Dv625_50, lost, withPrevious ? previous.data() : nullptr,
                 whole.data());
    EXPECT_TRUE(IsFrameAt(rebuilt.data(), 0));
    for (int j = 0; j < BlocksPerFrame; ++j) {
      const auto at = static_cast<std::size_t>(j) * DifBlockSize;
      const std::uint8_t* b = rebuilt.data() + at;
      if (!lost.test(static_cast<std::size_t>(j))) {
        ASSERT_TRUE(std::equal(b, b + DifBlockSize, source.data() + at)) << j;
      } else if (IsVideo(j) && withPrevious) {
        EXPECT_TRUE(std::equal(b + 4, b + DifBlockSize, previous.data() + at + 4)) << j;
        EXPECT_EQ(b[3], 0x20 | (previous[at + 3] & 0x0F)) << j;
      } else if (IsVideo(j)) {
        EXPECT_EQ(b[3] >> 4, 0xF) << j;
      } else if (IsAudio(j)) {
        EXPECT_TRUE(std::equal(b, b + 8, whole.data() + at)) << j;
        for (int i = 8; i < DifBlockSize; i += 2) EXPECT_EQ((b[i] << 8) | b[i + 1], 0x8000);
      } else {
        EXPECT_TRUE(std::equal(b, b + DifBlockSize, whole.data() + at)) << j;
      }
    }
  }
}

// A source whose unreadable bytes read as zeros, and the scan told of them.
struct DamagedScan {
  std::vector<std::int64_t> lost;
  std::vector<std::pair<std::int64_t, std::int64_t>> salvaged;  // source offset, output frame
  std::vector<std::int64_t> whole;
  Bytes output;
  ScanOutcome result;
};

DamagedScan Scan(const Bytes& data, const Stretches& unreadable, bool salvage) {
  MemorySource source(Zeroed(data, unreadable));
  MemoryOutput output;
  DamagedScan s;
  ScanOptions options;
  options.salvage = salvage;
  options.unreadableIn = [&](std::int64_t begin, std::int64_t end, Stretches& into) {
    for (const ByteStretch& u : unreadable) {
      if (u.offset < end && begin < u.offset + u.length) into.push_back(u);
    }
  };
  options.frameLost = [&](std::int64_t at) { s.lost.push_back(at); };
  options.frameSalvaged = [&](std::int64_t at, std::int64_t frame, int) {
    s.salvaged.emplace_back(at, frame);
  };
  options.frameWritten = [&](std::int64_t at) { s.whole.push_back(at); };
  s.result = CopyFrames(source, output, source.Size(), [](std::int64_t, std::int64_t) {}, options);
  s.output = std::move(output.bytes);
  return s;
}

TEST(CopyFrames, DamagedFramesAreToldOfOrRebuiltInTheirPlace) {
  // A damaged frame before any whole one, a whole one, noise, two damaged
  // back to back, a whole one.
  const Bytes noise = RandomBytes(5000, 7);
  Bytes data;
  for (const Bytes& part : {MakeFrame(1), MakeFrame(2), noise, MakeFrame(3), MakeFrame(4),
                            MakeFrame(5)}) {
    Append(data, part);
  }
  const std::int64_t a = 0, b = FrameSize, c = 2 * FrameSize + 5000, d = c + FrameSize,
                     e = d + FrameSize;
  const Stretches unreadable{{a + 12000, 480}, {d - 256, 512}};

  const DamagedScan told = Scan(data, unreadable, false);
  EXPECT_EQ(told.lost, (std::vector<std::int64_t>{a, c, d}));
  EXPECT_EQ(told.whole, (std::vector<std::int64_t>{b, e}));
  EXPECT_EQ(told.result.frames, 2);

  const DamagedScan salvaged = Scan(data, unreadable, true);
  EXPECT_EQ(salvaged.lost, std::vector<std::int64_t>{});
  EXPECT_EQ(salvaged.salvaged,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{a, 0}, {c, 2}, {d, 3}}));
  EXPECT_EQ(salvaged.whole, (std::vector<std::int64_t>{b, e}));
  ASSERT_EQ(salvaged.result.frames, 5);
  ASSERT_EQ(salvaged.output.size(), 5u * FrameSize);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(IsFrameAt(salvaged.output.data(), i * FrameSize)) << i;
  // The first frame had no whole frame before it: its header, subcode and
  // VAUX blocks come from the one behind it.
  const auto header = static_cast<std::ptrdiff_t>(12000);
  EXPECT_TRUE(std::equal(salvaged.output.begin() + header, salvaged.output.begin() + header + 480,
                         data.begin() + b + header));
}

}  // namespace
}  // namespace kelmarin::test
