// The identification that every DIF block of a 625/50 frame must carry.
// Internal to core/.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/recover.h"

namespace kelmarin {

// Only these bits of the three identification bytes are tested: the section
// type (ID0 bits 7-5), the DIF sequence number (ID1 bits 7-4) and the whole
// block number (ID2).
inline constexpr std::uint8_t kId0Mask = 0xE0;
inline constexpr std::uint8_t kId1Mask = 0xF0;

enum SectionType : std::uint8_t {
  kHeader = 0,
  kSubcode = 1,
  kVaux = 2,
  kAudio = 3,
  kVideo = 4,
};

// The three identification bytes as they must read after masking.
struct BlockId {
  std::uint8_t id0;
  std::uint8_t id1;
  std::uint8_t id2;
};

struct SectionAndNumber {
  std::uint8_t sct;
  std::uint8_t dbn;
};

// Section type and block number of block k (0..149) of every sequence.
constexpr SectionAndNumber ExpectedBlock(int k) {
  if (k == 0) return {kHeader, 0};
  if (k <= 2) return {kSubcode, static_cast<std::uint8_t>(k - 1)};
  if (k <= 5) return {kVaux, static_cast<std::uint8_t>(k - 3)};
  const int t = k - 6;
  const int q = t / 16;
  const int r = t % 16;
  if (r == 0) return {kAudio, static_cast<std::uint8_t>(q)};
  return {kVideo, static_cast<std::uint8_t>(15 * q + r - 1)};
}

struct FrameLayout {
  std::array<BlockId, BlocksPerFrame> ids{};
};

constexpr FrameLayout MakeFrameLayout() {
  FrameLayout layout;
  for (int s = 0; s < SequencesPerFrame; ++s) {
    for (int k = 0; k < BlocksPerSequence; ++k) {
      const SectionAndNumber e = ExpectedBlock(k);
      layout.ids[static_cast<std::size_t>(s * BlocksPerSequence + k)] = {
          static_cast<std::uint8_t>(e.sct << 5), static_cast<std::uint8_t>(s << 4), e.dbn};
    }
  }
  return layout;
}

inline constexpr FrameLayout kFrameLayout = MakeFrameLayout();

// The identification bytes and the byte after them, loaded as one word in the
// machine's byte order: one load and one comparison test a block.
constexpr std::uint32_t IdWord(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint32_t>(b0 | b1 << 8 | b2 << 16);
  } else {
    return static_cast<std::uint32_t>(b0 << 24 | b1 << 16 | b2 << 8);
  }
}

inline constexpr std::uint32_t kIdWordMask = IdWord(kId0Mask, kId1Mask, 0xFF);

inline constexpr auto kFrameIdWords = [] {
  std::array<std::uint32_t, BlocksPerFrame> words{};
  for (std::size_t j = 0; j < words.size(); ++j) {
    const BlockId id = kFrameLayout.ids[j];
    words[j] = IdWord(id.id0, id.id1, id.id2);
  }
  return words;
}();

inline bool BlockMatches(const std::uint8_t* block, std::size_t j) {
  std::uint32_t word;
  std::memcpy(&word, block, sizeof word);
  return (word & kIdWordMask) == kFrameIdWords[j];
}

// The DSF bit: the first payload byte of a sequence's header block, bit 7.
inline constexpr int kDsfByte = 3;
inline constexpr std::uint8_t kDsfBit = 0x80;

// The frame test of one system, with the system fixed at compile time so that
// the 625/50 test stays the plain loop over its blocks.
template <DvSystem System>
inline bool FrameAt(const std::uint8_t* frame) {
  constexpr std::size_t kBlocks =
      static_cast<std::size_t>(BlocksPerSequence * SequencesPerFrameOf(System));
  const std::uint8_t* block = frame;
  for (std::size_t j = 0; j < kBlocks; ++j, block += DifBlockSize) {
    if (!BlockMatches(block, j)) return false;
  }
  if constexpr (System == DvSystem::k525_60) {
    for (int s = 0; s < SequencesPerFrameOf(System); ++s) {
      if (frame[s * BlocksPerSequence * DifBlockSize + kDsfByte] & kDsfBit) return false;
    }
  }
  return true;
}

}  // namespace kelmarin
