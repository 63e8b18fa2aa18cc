/*
 * Checks how frames with unreadable bytes are recognised, repaired and put in their place in the
 * output. The damage is made by zeroing chosen stretches of synthetic frames, while the untouched
 * originals are kept to compare with. The first tests take the chain apart: IsDamagedFrameAt fills
 * a BlockSet with the blocks that were lost, and RebuildFrame works from that set. The later ones
 * run CopyFrames over several frames and name the stretches through unreadableIn, because zeros
 * alone do not tell a failed read from real data. The 625/50 offsets rest on 80-byte blocks, 150
 * to a sequence, and 12 sequences or 144000 bytes to a frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/recordings.h"
#include "core/recover.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"
#include "tests/core/memory_lender.h"

namespace kelmarin::test {
namespace {

using Stretches = std::vector<ByteStretch>;

// The bytes a sector-exact source delivers: zeros where it could not read.
Bytes Zeroed(Bytes data, const Stretches& unreadable, std::int64_t base = 0) {
  // The data comes in by value, so the caller's original stays whole for later comparison. Each
  // stretch, less base, must lie inside the data, as fill_n checks no bounds.
  for (const ByteStretch& s : unreadable) {
    std::fill_n(data.begin() + (s.offset - base), s.length, 0);
  }
  return data;
}

// Blocks 0 to 5 of a sequence carry no picture or sound. From block 6 on they run in nine groups
// of 16, an audio block and then 15 video blocks. Block 172 of a frame is block 22 of its
// sequence, and (22 - 6) % 16 is 0, so it is audio.
int SequenceBlock(int j) { return j % BlocksPerSequence; }
bool IsVideo(int j) { return SequenceBlock(j) >= 6 && (SequenceBlock(j) - 6) % 16 != 0; }
bool IsAudio(int j) { return SequenceBlock(j) >= 6 && (SequenceBlock(j) - 6) % 16 == 0; }

// The lost set is filled from the unreadable stretches: one lost byte costs its whole block. A
// block that looks wrong although it was read speaks against a frame, and so does the loss of more
// than 900 of the 1800 blocks.
TEST(IsDamagedFrameAt, AcceptsOnlyFramesThatFailWhereBytesWereLost) {
  struct Case {
    const char* name;
    Stretches unreadable;
    std::int64_t brokenReadableByte;  // -1: none
    bool damaged;
    std::size_t lost;
  };
  // Bytes 7000 to 7511 touch blocks 87 (from 6960) to 93 (up to 7519), which makes 7. In the
  // second case the last byte of block 160 is enough to lose that block. Half a frame is exactly
  // 900 blocks and still accepted; one byte more touches block 900, the 901st, and is refused.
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
    // This runs after the zeroing, so a byte inside a lost stretch becomes 0xFF instead of 0. That
    // shows that the contents of lost blocks are not judged, whatever they hold.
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
  // Byte 12003 lies outside the lost bytes 5000 to 5511, so this header counts as read and its
  // contradiction must be heeded.
  frame[12000 + 3] |= 0x80;  // the header of sequence 1 says 625/50
  EXPECT_FALSE(IsDamagedFrameAt(frame.data(), 0, DvSystem::Dv525_60, unreadable, lost));
}

// Whether block j of rebuilt holds, after its identification, the bytes of
// the same block of another sequence of original: the frame's own copy of
// its packs.
bool FromOwnSequence(const Bytes& rebuilt, const Bytes& original, int j, std::size_t length) {
  // The first three bytes of a block are its identification, which differs between sequences and
  // would spoil the comparison. The length counts from the start of the block, so those three come
  // off it again below.
  const auto at = rebuilt.begin() + static_cast<std::ptrdiff_t>(j) * DifBlockSize + 3;
  for (int s = 0; s < SequencesPerFrame; ++s) {
    const auto other =
        original.begin() +
        static_cast<std::ptrdiff_t>(s * BlocksPerSequence + j % BlocksPerSequence) * DifBlockSize +
        3;
    // The block's own sequence is left out: original still holds the bytes that were lost, and a
    // match there would not show that a copy from another sequence was used.
    if (s != j / BlocksPerSequence &&
        std::equal(at, at + static_cast<std::ptrdiff_t>(length) - 3, other)) {
      return true;
    }
  }
  return false;
}

// Three different frames go in, so that the bytes of a rebuilt block show which frame they came
// from. Each case runs with and without a previous frame, since the first frame of an output has
// none to borrow from.
TEST(RebuildFrame, LostBlocksTakeThePreviousFramesVideoAndTheFramesOwnPacks) {
  const Bytes previous = MakeFrame(10), whole = MakeFrame(11), source = MakeFrame(12);
  struct Case {
    const char* name;
    Stretches unreadable;
    bool packsFromWhole;  // the slot lost in every sequence
  };
  // The second stretch of the first case begins five bytes into block 6, which is lost all the
  // same: bytes 485 to 644 touch blocks 6, 7 and 8. The second case loses sequences 6 to 11
  // entire, so their packs must come from sequences 0 to 5. In the last case no sequence has the
  // slot left, and only the whole frame passed last can supply it.
  const Case cases[] = {
      // Blocks 0-5 (header, subcode, VAUX), 6 (audio), 7 and 8 (video).
      {"one sequence's pack blocks", {{0, 6 * 80}, {6 * 80 + 5, 2 * 80}}, false},
      {"the second half", {{FrameSize / 2, FrameSize / 2}}, false},
      {"the first subcode block of every sequence",
       [] {
         Stretches all;
         for (int s = 0; s < SequencesPerFrame; ++s) all.push_back({s * 12000 + 80, 80});
         return all;
       }(),
       true},
  };
  for (const Case& c : cases) {
    for (const bool withPrevious : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << (withPrevious ? ", with a frame before" : ", first in the output"));
      Bytes rebuilt = Zeroed(source, c.unreadable);
      BlockSet lost;
      // This call also fills lost, which RebuildFrame needs to know what to replace, so it must
      // come first.
      ASSERT_TRUE(IsDamagedFrameAt(rebuilt.data(), 0, DvSystem::Dv625_50, c.unreadable, lost));
      RebuildFrame(rebuilt.data(), DvSystem::Dv625_50, lost,
                   withPrevious ? previous.data() : nullptr, whole.data());
      EXPECT_TRUE(IsFrameAt(rebuilt.data(), 0));
      for (int j = 0; j < BlocksPerFrame; ++j) {
        const auto at = static_cast<std::size_t>(j) * DifBlockSize;
        const std::uint8_t* b = rebuilt.data() + at;
        if (!lost.test(static_cast<std::size_t>(j))) {
          ASSERT_TRUE(std::equal(b, b + DifBlockSize, source.data() + at)) << j;
        } else if (IsVideo(j) && withPrevious) {
          // Byte 3 is checked apart from the picture data: its low four bits come along from the
          // previous frame, while the high four are set to 2. A 0x05 there becomes 0x25.
          EXPECT_TRUE(std::equal(b + 4, b + DifBlockSize, previous.data() + at + 4)) << j;
          EXPECT_EQ(b[3], 0x20 | (previous[at + 3] & 0x0F)) << j;
        } else if (IsVideo(j)) {
          // With no picture to borrow, the block's high four bits are 0xF; the rest of its data is
          // left unchecked here.
          EXPECT_EQ(b[3] >> 4, 0xF) << j;
        } else {
          // Of an audio block only the identification and the five-byte pack after it, 3 + 5 = 8
          // bytes, are copied from elsewhere. The remaining 72 bytes must be 36 big-endian samples
          // of 0x8000, not sound from another place.
          const std::size_t length = IsAudio(j) ? 8 : DifBlockSize;
          if (c.packsFromWhole) {
            EXPECT_TRUE(std::equal(b, b + length, whole.data() + at)) << j;
          } else {
            EXPECT_TRUE(FromOwnSequence(rebuilt, source, j, length)) << j;
          }
          if (IsAudio(j)) {
            for (int i = 8; i < DifBlockSize; i += 2) EXPECT_EQ((b[i] << 8) | b[i + 1], 0x8000);
          }
        }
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
    // Ranges are half open, so a stretch that merely touches begin or end is not told. One that
    // overlaps is handed over entire, even where it reaches beyond the range asked for.
    for (const ByteStretch& u : unreadable) {
      if (u.offset < end && begin < u.offset + u.length) into.push_back(u);
    }
  };
  options.frameLost = [&](std::int64_t at) { s.lost.push_back(at); };
  options.frameSalvaged = [&](std::int64_t at, std::int64_t frame, int) {
    s.salvaged.emplace_back(at, frame);
  };
  options.frameWritten = [&](std::int64_t at) { s.whole.push_back(at); };
  s.result = CopyFrames(
      source, output, source.Size(), [](std::int64_t, std::int64_t) {}, options);
  s.output = std::move(output.bytes);
  return s;
}

// The same source is scanned twice. Without salvage the damaged frames are only told of by their
// offsets; with it they are written between the whole ones, in source order.
TEST(CopyFrames, DamagedFramesAreToldOfOrRebuiltInTheirPlace) {
  // A damaged frame before any whole one, a whole one, noise, two damaged
  // back to back, a whole one.
  const Bytes noise = RandomBytes(5000, 7);
  Bytes data;
  for (const Bytes& part :
       {MakeFrame(1), MakeFrame(2), noise, MakeFrame(3), MakeFrame(4), MakeFrame(5)}) {
    Append(data, part);
  }
  // The offsets are 0, 144000, 293000, 437000 and 581000. The first stretch covers blocks 150 to
  // 155 of frame a. The second straddles the border of c and d, so a single failed read costs c
  // its last four blocks and d its first four.
  const std::int64_t a = 0, b = FrameSize, c = 2 * FrameSize + 5000, d = c + FrameSize,
                     e = d + FrameSize;
  const Stretches unreadable{{a + 12000, 480}, {d - 256, 512}};

  const DamagedScan told = Scan(data, unreadable, false);
  EXPECT_EQ(told.lost, (std::vector<std::int64_t>{a, c, d}));
  EXPECT_EQ(told.whole, (std::vector<std::int64_t>{b, e}));
  EXPECT_EQ(told.result.frames, 2);

  const DamagedScan salvaged = Scan(data, unreadable, true);
  EXPECT_EQ(salvaged.lost, std::vector<std::int64_t>{});
  // The second number counts frames in the output and not places in the source: the noise before c
  // leaves no gap, and the whole frame at b takes number 1.
  EXPECT_EQ(salvaged.salvaged,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{a, 0}, {c, 2}, {d, 3}}));
  EXPECT_EQ(salvaged.whole, (std::vector<std::int64_t>{b, e}));
  ASSERT_EQ(salvaged.result.frames, 5);
  ASSERT_EQ(salvaged.output.size(), 5u * FrameSize);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(IsFrameAt(salvaged.output.data(), i * FrameSize)) << i;
  // The first frame lost the header, subcode and VAUX blocks of one
  // sequence: the other sequences have them.
  for (int j = 150; j < 156; ++j) EXPECT_TRUE(FromOwnSequence(salvaged.output, data, j, 80)) << j;
}

// A frame of a recording, over random payload, its packs alike in every
// sequence: the timecode in every subcode slot, date and time in VAUX, the
// REC marks in AAUX. Recording 0 runs from 10:00:00:00 on 2003-07-19 21:04:05,
// recording 1 from 01:00:00:00 on 2005-01-02 10:00:00.
Bytes RecordingFrame(int recording, int n, bool dated, bool recStart) {
  // The seed differs for every frame as long as n stays below 100, so no two frames share their
  // picture by accident. The timecode is tighter: n goes into its frame field alone and never
  // carries into the seconds.
  Bytes f = MakeFrame(static_cast<std::uint32_t>(100 * recording + n + 1000));
  auto bcd = [](int v) { return static_cast<std::uint8_t>(v / 10 << 4 | v % 10); };
  const std::uint8_t hours = recording == 0 ? 0x10 : 0x01;
  for (int s = 0; s < SequencesPerFrame; ++s) {
    std::uint8_t* sequence = f.data() + s * 12000;
    // Clears the random payload of the subcode and VAUX blocks, 77 bytes behind each
    // identification. Otherwise chance bytes could read as packs, and the frames of a recording
    // without dates might seem to have some.
    for (int b = 1; b <= 5; ++b) std::fill_n(sequence + b * 80 + 3, 77, 0xFF);
    for (int k = 0; k < 12; ++k) {
      // Six slots to a block, eight bytes apart, in blocks 1 and 2. Slot 7 lies at 2 * 80 + 6 + 8
      // = 174.
      std::uint8_t* pack = sequence + (1 + k / 6) * 80 + 6 + 8 * (k % 6);
      const std::uint8_t timecode[] = {0x13, bcd(n), 0x00, 0x00, hours};
      std::copy(std::begin(timecode), std::end(timecode), pack);
    }
    if (dated) {
      const std::uint8_t date[] = {0x62, 0xFF, bcd(recording == 0 ? 19 : 2),
                                   bcd(recording == 0 ? 7 : 1), bcd(recording == 0 ? 3 : 5)};
      const std::uint8_t time[] = {0x63, 0xFF, bcd(recording == 0 ? 5 : 0),
                                   bcd(recording == 0 ? 4 : 0), bcd(recording == 0 ? 21 : 10)};
      std::copy(std::begin(date), std::end(date), sequence + 3 * 80 + 3 + 5 * 2);
      std::copy(std::begin(time), std::end(time), sequence + 3 * 80 + 3 + 5 * 3);
    }
    for (int g = 0; g < 9; ++g) {
      std::uint8_t* pack = sequence + (6 + 16 * g) * 80 + 3;
      // Only the top bit of the third byte tells the two apart: it is clear in 0x4F, where
      // recording starts, and set in 0xCF.
      const std::uint8_t control[] = {0x51, 0x00, static_cast<std::uint8_t>(recStart ? 0x4F : 0xCF),
                                      0xA0, 0xFF};
      if (g == 0) {
        std::copy(std::begin(control), std::end(control), pack);
      } else {
        std::fill_n(pack, 5, 0xFF);
      }
    }
  }
  return f;
}

// Frames of two recordings back to back, some of them damaged, salvaged:
// each frame written must say what it said in the source and hold nothing
// of the other recording's frames, and the frames must group as they were
// recorded, whatever the salvage took from where.
TEST(CopyFrames, ASalvagedFrameIsItsOwnFrame) {
  constexpr std::int64_t Half = FrameSize / 2;
  struct Case {
    const char* name;
    std::vector<int> recordings;                       // of each frame in the source
    std::vector<std::pair<int, std::int64_t>> damage;  // frame, where in it half is lost
    bool dated = true;
    int recStartAt = -1;
  };
  // Half a frame is six whole sequences, the most that may be lost, and the other six still have
  // the packs. Where every frame of A is damaged, the lost halves alternate, so each half survives
  // in some frame. Frame 0 has none before it and must borrow from a later one. Where recordings
  // take turns, the neighbouring frame is always the wrong lender.
  const Case cases[] = {
      {"A's last frame, first half", {0, 0, 0, 0, 1, 1, 1, 1}, {{3, 0}}},
      {"A's last frame, second half", {0, 0, 0, 0, 1, 1, 1, 1}, {{3, Half}}},
      {"B's first frame, first half", {0, 0, 0, 0, 1, 1, 1, 1}, {{4, 0}}},
      {"B's first frame, second half", {0, 0, 0, 0, 1, 1, 1, 1}, {{4, Half}}},
      {"both, the halves that meet", {0, 0, 0, 0, 1, 1, 1, 1}, {{3, Half}, {4, 0}}},
      {"both, the other halves", {0, 0, 0, 0, 1, 1, 1, 1}, {{3, 0}, {4, Half}}},
      {"B's first two frames", {0, 0, 0, 0, 1, 1, 1, 1}, {{4, Half}, {5, 0}}},
      {"every frame of A", {0, 0, 0, 0, 1, 1, 1, 1}, {{0, 0}, {1, Half}, {2, 0}, {3, Half}}},
      {"every frame of A, and B's first", {0, 0, 0, 1, 1}, {{0, Half}, {1, 0}, {2, 0}, {3, Half}}},
      {"two frames of a recording without dates",
       {0, 0, 0, 0, 0, 0, 0},
       {{2, 0}, {4, Half}},
       false},
      {"the frame after REC START", {0, 0, 0, 0, 0, 0}, {{1, 0}, {2, Half}}, true, 0},
      {"recordings taking turns", {0, 1, 0, 1, 0, 1, 0, 1}, {{4, Half}, {5, 0}, {6, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames;
    std::vector<FrameInfo> truth;
    Bytes data;
    int ordinal[2] = {0, 0};
    for (std::size_t k = 0; k < c.recordings.size(); ++k) {
      const int r = c.recordings[k];
      frames.push_back(
          RecordingFrame(r, ordinal[r]++, c.dated, static_cast<int>(k) == c.recStartAt));
      truth.push_back(ReadFrameInfo(frames.back().data(), DvSystem::Dv625_50));
      Append(data, frames.back());
    }
    Stretches unreadable;
    for (const auto& [frame, at] : c.damage) unreadable.push_back({frame * FrameSize + at, Half});

    MemorySource source(Zeroed(data, unreadable));
    MemoryOutput output;
    std::vector<FrameMarks> marks;
    ScanOptions options;
    options.salvage = true;
    options.unreadableIn = [&](std::int64_t begin, std::int64_t end, Stretches& into) {
      for (const ByteStretch& u : unreadable) {
        if (u.offset < end && begin < u.offset + u.length) into.push_back(u);
      }
    };
    options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) {
      marks.push_back({info, 0});
    };
    CopyFrames(
        source, output, source.Size(), [](std::int64_t, std::int64_t) {}, options);
    // Nothing may be dropped or added, since the checks below find frame k of the source at k *
    // FrameSize in the output and at marks[k].
    ASSERT_EQ(output.bytes.size(), data.size());
    ASSERT_EQ(marks.size(), frames.size());
    // Lent in pieces whose bytes are gone once the next is lent, the frames
    // that lend their picture lie pieces before the frame they lend it to.
    {
      const Bytes zeroed = Zeroed(data, unreadable);
      MemoryLender lender(zeroed, {FrameSize + 4000, 50000, 2 * FrameSize});
      MemoryOutput lent;
      // A second run through this callback would append to marks again and upset the grouping
      // below.
      options.frameInfo = nullptr;
      CopyFrames(
          lender, lent, static_cast<std::int64_t>(zeroed.size()),
          [](std::int64_t, std::int64_t) {}, options);
      EXPECT_TRUE(lent.bytes == output.bytes);
    }

    const RecordingsOfFrames grouped = GroupRecordings(marks, DvSystem::Dv625_50);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "frame " << k);
      const std::uint8_t* written = output.bytes.data() + k * FrameSize;
      EXPECT_EQ(static_cast<int>(grouped.recording[k]), c.recordings[k]);
      // What the scan reported and what the written bytes say are both held against the undamaged
      // frame, so the two cannot drift apart unnoticed.
      for (const FrameInfo& said : {marks[k].info, ReadFrameInfo(written, DvSystem::Dv625_50)}) {
        EXPECT_EQ(said.timecode, truth[k].timecode);
        EXPECT_EQ(said.recorded, truth[k].recorded);
        EXPECT_EQ(said.recStart, truth[k].recStart);
      }
      // Every lost video block is that of another frame of its recording.
      for (int j = 0; j < BlocksPerFrame; ++j) {
        const std::int64_t at = static_cast<std::int64_t>(k) * FrameSize + j * DifBlockSize;
        const bool lost = std::any_of(unreadable.begin(), unreadable.end(), [&](const auto& u) {
          return u.offset < at + DifBlockSize && at < u.offset + u.length;
        });
        if (!lost || !IsVideo(j)) continue;
        const std::uint8_t* mine = written + j * DifBlockSize;
        bool found = false;
        for (std::size_t o = 0; o < frames.size(); ++o) {
          // Frame k itself does not count, as its lost bytes could not be read. The comparison
          // starts at byte 4 because salvage changes byte 3, whose high four bits must then be 2
          // or 4.
          found |=
              o != k && c.recordings[o] == c.recordings[k] &&
              std::equal(mine + 4, mine + DifBlockSize, frames[o].data() + j * DifBlockSize + 4);
        }
        ASSERT_TRUE(found && (mine[3] >> 4 == 2 || mine[3] >> 4 == 4)) << "block " << j;
      }
      // No block of the other recording's frames: picture, subcode, or the VAUX
      // block with the date.
      for (std::size_t o = 0; o < frames.size(); ++o) {
        if (c.recordings[o] == c.recordings[k]) continue;
        for (int j = 0; j < BlocksPerFrame; ++j) {
          // Blocks 4 and 5 are left out because RecordingFrame fills them with 0xFF in every
          // frame, so finding them equal would say nothing.
          if (!IsVideo(j) && !(SequenceBlock(j) >= 1 && SequenceBlock(j) <= 3)) continue;
          const std::uint8_t* mine = written + j * DifBlockSize + 4;
          ASSERT_FALSE(
              std::equal(mine, mine + DifBlockSize - 4, frames[o].data() + j * DifBlockSize + 4))
              << "block " << j << " of frame " << o;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelmarin::test
