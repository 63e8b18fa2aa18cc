/*
 * Checks that IsFrameAt accepts a frame by the identification bits of all its blocks and by
 * nothing else, first in the form without a system, which tests for 625/50, then with the system
 * given. Synthesized frames are placed at chosen offsets or altered in single bits, and the answer
 * must change only when a tested bit does. Several tests flip a bit, check and flip it back in one
 * shared buffer, so each step relies on the one before having restored the frame.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/recover.h"
#include "tests/core/dv_synth.h"

namespace kelmarin {
namespace {

using test::Bytes;
using test::MakeFrame;

TEST(IsFrameAt, FindsAFrameAtAnyOffsetWhateverItsPayload) {
  for (const std::int64_t offset : {0, 1, 79, 80, 12345, 143999}) {
    SCOPED_TRACE(offset);
    Bytes buffer = test::RandomBytes(static_cast<std::size_t>(offset), 7);
    test::Append(buffer, MakeFrame(static_cast<std::uint32_t>(offset)));
    // The extra byte keeps the test at offset + 1 inside the buffer, since a whole frame is read
    // from there.
    buffer.push_back(0);
    EXPECT_TRUE(IsFrameAt(buffer.data(), offset));
    // One byte off either way the identification no longer lines up.
    EXPECT_FALSE(IsFrameAt(buffer.data(), offset + 1));
    if (offset > 0) {
      EXPECT_FALSE(IsFrameAt(buffer.data(), offset - 1));
    }
  }
}

TEST(IsFrameAt, IgnoresUntestedBitsAndPayload) {
  Bytes frame = MakeFrame(1);
  for (int j = 0; j < BlocksPerFrame; ++j) {
    std::uint8_t* block = frame.data() + j * DifBlockSize;
    // The masks cover exactly the untested bits: the low five of byte 0 and the low four of byte
    // 1. Byte 2 is tested in full and stays as it is, while bytes 3 to 79 are all inverted.
    block[0] ^= 0x1F;
    block[1] ^= 0x0F;
    for (int i = 3; i < DifBlockSize; ++i) block[i] = static_cast<std::uint8_t>(~block[i]);
  }
  EXPECT_TRUE(IsFrameAt(frame.data(), 0));
}

TEST(IsFrameAt, OneWrongFieldInAnyBlockFailsTheFrame) {
  struct Field {
    const char* name;
    int byte;
    std::uint8_t flip;
  };
  // Each field is broken at its lowest and its highest tested bit, which catches a mask that is
  // too narrow at either end.
  const Field fields[] = {
      {"section type", 0, 0x20},    {"section type high bit", 0, 0x80},
      {"sequence number", 1, 0x10}, {"sequence number high bit", 1, 0x80},
      {"block number", 2, 0x01},    {"block number high bit", 2, 0x80},
  };
  Bytes frame = MakeFrame(2);
  ASSERT_TRUE(IsFrameAt(frame.data(), 0));
  for (const Field& field : fields) {
    for (int j = 0; j < BlocksPerFrame; ++j) {
      std::uint8_t& byte = frame[static_cast<std::size_t>(j * DifBlockSize + field.byte)];
      byte ^= field.flip;
      EXPECT_FALSE(IsFrameAt(frame.data(), 0)) << field.name << " of block " << j;
      // The second flip undoes the first, so exactly one block is wrong at a time and none can
      // hide behind an earlier error.
      byte ^= field.flip;
    }
  }
  EXPECT_TRUE(IsFrameAt(frame.data(), 0));
}

TEST(IsFrameAt, RejectsUniformBuffers) {
  // Equal bytes give every block the same identification, while the blocks of a frame each carry
  // their own.
  for (const int fill : {0x00, 0xFF, 0x20}) {
    const Bytes buffer(FrameSize, static_cast<std::uint8_t>(fill));
    EXPECT_FALSE(IsFrameAt(buffer.data(), 0)) << fill;
  }
}

TEST(IsFrameAt, Rejects525LineMaterial) {
  Bytes stream;
  // Three frames make 360000 bytes, so a full 144000 can be read from either offset. The
  // identifications match for ten sequences, then the next frame starts again at sequence 0 where
  // 10 is due.
  for (std::uint32_t i = 0; i < 3; ++i) test::Append(stream, test::MakeFrame525(i));
  for (const std::int64_t offset : {0, 120000}) {
    EXPECT_FALSE(IsFrameAt(stream.data(), offset)) << offset;
  }
}

}  // namespace
}  // namespace kelmarin

namespace kelmarin {
namespace {

using test::Bytes;

struct SystemCase {
  const char* name;
  DvSystem system;
  Bytes (*make)(std::uint32_t);
};

const SystemCase SystemCases[] = {
    {"625/50", DvSystem::Dv625_50, test::MakeFrame},
    {"525/60", DvSystem::Dv525_60, test::MakeFrame525},
};

TEST(IsFrameAtOfSystem, FindsItsFramesAtAnyOffsetAndNoWhereElse) {
  for (const SystemCase& c : SystemCases) {
    const std::int64_t frameSize = FrameSizeOf(c.system);
    for (const std::int64_t offset :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{79}, std::int64_t{12345}, frameSize - 1}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      Bytes buffer = test::RandomBytes(static_cast<std::size_t>(offset), 7);
      test::Append(buffer, c.make(static_cast<std::uint32_t>(offset)));
      buffer.push_back(0);
      EXPECT_TRUE(IsFrameAt(buffer.data(), offset, c.system));
      EXPECT_FALSE(IsFrameAt(buffer.data(), offset + 1, c.system));
      if (offset > 0) {
        EXPECT_FALSE(IsFrameAt(buffer.data(), offset - 1, c.system));
      }
    }
  }
}

TEST(IsFrameAtOfSystem, OneWrongIdentificationInAnyBlockFailsTheFrame) {
  for (const SystemCase& c : SystemCases) {
    Bytes frame = c.make(3);
    const int blocks = BlocksPerSequence * SequencesPerFrameOf(c.system);
    ASSERT_TRUE(IsFrameAt(frame.data(), 0, c.system)) << c.name;
    for (int j = 0; j < blocks; ++j) {
      // The top bit is a tested one in each of the three bytes, so a single mask serves them all.
      for (const int byte : {0, 1, 2}) {
        std::uint8_t& b = frame[static_cast<std::size_t>(j * DifBlockSize + byte)];
        b ^= 0x80;
        EXPECT_FALSE(IsFrameAt(frame.data(), 0, c.system)) << c.name << " block " << j;
        b ^= 0x80;
      }
    }
  }
}

// Without the DSF bit every 625/50 frame would begin with a 525/60 one.
TEST(IsFrameAtOfSystem, The525TestWantsTheFlagOfEverySequenceAndThe625TestIgnoresIt) {
  const Bytes pal = test::MakeFrame(4);
  EXPECT_FALSE(IsFrameAt(pal.data(), 0, DvSystem::Dv525_60));
  Bytes palFlaggedNtsc = pal;
  // With the flag cleared in all twelve sequences, the first ten are identified just like a 525/60
  // frame, so the same bytes pass as both systems.
  test::SetDsf(palFlaggedNtsc.data(), 12, false);
  EXPECT_TRUE(IsFrameAt(palFlaggedNtsc.data(), 0, DvSystem::Dv525_60));
  EXPECT_TRUE(IsFrameAt(palFlaggedNtsc.data(), 0, DvSystem::Dv625_50));
  EXPECT_TRUE(IsFrameAt(palFlaggedNtsc.data(), 0));

  Bytes ntsc = test::MakeFrame525(5);
  for (int s = 0; s < 10; ++s) {
    std::uint8_t& dsf = ntsc[static_cast<std::size_t>(s) * 12000 + 3];
    dsf |= 0x80;
    EXPECT_FALSE(IsFrameAt(ntsc.data(), 0, DvSystem::Dv525_60)) << "sequence " << s;
    // Clearing the flag again leaves only one sequence wrong on each pass, which shows that each
    // of the ten headers is looked at.
    dsf &= 0x7F;
  }
  // The other bits of that byte, and the same bit in other blocks, say nothing.
  for (int s = 0; s < 10; ++s) {
    // The flip changes the seven low bits and leaves the flag clear, and the next line sets the
    // same bit in the block after the header, where it must not count.
    ntsc[static_cast<std::size_t>(s) * 12000 + 3] ^= 0x7F;
    ntsc[static_cast<std::size_t>(s) * 12000 + 80 + 3] |= 0x80;
  }
  EXPECT_TRUE(IsFrameAt(ntsc.data(), 0, DvSystem::Dv525_60));
}

}  // namespace
}  // namespace kelmarin
