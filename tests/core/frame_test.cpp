#include <gtest/gtest.h>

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
      byte ^= field.flip;
    }
  }
  EXPECT_TRUE(IsFrameAt(frame.data(), 0));
}

TEST(IsFrameAt, RejectsUniformBuffers) {
  for (const int fill : {0x00, 0xFF, 0x20}) {
    const Bytes buffer(FrameSize, static_cast<std::uint8_t>(fill));
    EXPECT_FALSE(IsFrameAt(buffer.data(), 0)) << fill;
  }
}

TEST(IsFrameAt, Rejects525LineMaterial) {
  Bytes stream;
  for (std::uint32_t i = 0; i < 3; ++i) test::Append(stream, test::MakeFrame525(i));
  for (const std::int64_t offset : {0, 120000}) {
    EXPECT_FALSE(IsFrameAt(stream.data(), offset)) << offset;
  }
}

}  // namespace
}  // namespace kelmarin
