// The identification that every DIF block of a 625/50 frame must carry.
// Internal to core/.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/recover.h"

namespace kelmarin {

// Only these bits of the three identification bytes are tested: the section
// type (ID0 bits 7-5), the DIF sequence number (ID1 bits 7-4) and the whole
// block number (ID2).
inline constexpr std::uint8_t Id0Mask = 0xE0;
inline constexpr std::uint8_t Id1Mask = 0xF0;

enum SectionType : std::uint8_t {
  Header = 0,
  Subcode = 1,
  Vaux = 2,
  Audio = 3,
  Video = 4,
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
  if (k == 0) return {Header, 0};
  if (k <= 2) return {Subcode, static_cast<std::uint8_t>(k - 1)};
  if (k <= 5) return {Vaux, static_cast<std::uint8_t>(k - 3)};
  const int t = k - 6;
  const int q = t / 16;
  const int r = t % 16;
  if (r == 0) return {Audio, static_cast<std::uint8_t>(q)};
  return {Video, static_cast<std::uint8_t>(15 * q + r - 1)};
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

inline constexpr FrameLayout FrameLayout625 = MakeFrameLayout();

// The identification bytes and the byte after them, loaded as one word in the
// machine's byte order: one load and one comparison test a block.
constexpr std::uint32_t IdWord(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint32_t>(b0 | b1 << 8 | b2 << 16);
  } else {
    return static_cast<std::uint32_t>(b0 << 24 | b1 << 16 | b2 << 8);
  }
}

inline constexpr std::uint32_t IdWordMask = IdWord(Id0Mask, Id1Mask, 0xFF);

inline constexpr auto FrameIdWords = [] {
  std::array<std::uint32_t, BlocksPerFrame> words{};
  for (std::size_t j = 0; j < words.size(); ++j) {
    const BlockId id = FrameLayout625.ids[j];
    words[j] = IdWord(id.id0, id.id1, id.id2);
  }
  return words;
}();

inline bool BlockMatches(const std::uint8_t* block, std::size_t j) {
  std::uint32_t word;
  std::memcpy(&word, block, sizeof word);
  return (word & IdWordMask) == FrameIdWords[j];
}

// The damage mark (STA) of a video block is the high nibble of its fourth
// byte, the one byte of the word that the frame test loads and leaves alone.
// Marks are summed in one register: concealed (STA 2, 4, 6, A, C, E) in the
// low half, errors (every other mark) in the high half. The table is indexed
// by the whole byte, which spares a shift per block.
inline constexpr std::uint32_t MarkConcealed = 1;
inline constexpr std::uint32_t MarkError = 1u << 16;
inline constexpr auto MarkSum = [] {
  std::array<std::uint32_t, 256> sum{};
  for (unsigned byte = 0x10; byte < 0x100; ++byte) {
    const unsigned sta = byte >> 4;
    sum[byte] = sta % 2 == 0 && sta != 8 ? MarkConcealed : MarkError;
  }
  return sum;
}();

constexpr unsigned StaOf(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return word >> 28;
  } else {
    return word >> 4 & 0xF;
  }
}

// After the header, subcode and VAUX blocks, each sequence is nine groups of
// an audio block and fifteen video blocks.
inline constexpr int FirstAudioBlock = 6;
inline constexpr int AudioGroups = 9;
inline constexpr int VideoPerGroup = 15;

constexpr bool GroupsFollowTheLayout() {
  for (int k = 0; k < BlocksPerSequence; ++k) {
    const bool grouped = k >= FirstAudioBlock;
    const int inGroup = (k - FirstAudioBlock) % (1 + VideoPerGroup);
    const std::uint8_t sct = ExpectedBlock(k).sct;
    if (grouped != (sct == Audio || sct == Video)) return false;
    if (grouped && (inGroup == 0) != (sct == Audio)) return false;
  }
  return FirstAudioBlock + AudioGroups * (1 + VideoPerGroup) == BlocksPerSequence;
}
static_assert(GroupsFollowTheLayout());

// The block that opens a group, its audio block; its video blocks follow.
constexpr int AudioBlockOf(int group) { return FirstAudioBlock + (1 + VideoPerGroup) * group; }

// The DSF bit: the first payload byte of a sequence's header block, bit 7.
inline constexpr int DsfByte = 3;
inline constexpr std::uint8_t DsfBit = 0x80;

// The sum of the damage marks of the video blocks of a sequence.
inline std::uint32_t SumOfMarks(const std::uint8_t* sequence) {
  std::uint32_t sum = 0;
  for (int g = 0; g < AudioGroups; ++g) {
    const std::uint8_t* video = sequence + (AudioBlockOf(g) + 1) * DifBlockSize;
    for (int v = 0; v < VideoPerGroup; ++v) sum += MarkSum[video[v * DifBlockSize + 3]];
  }
  return sum;
}

// The frame test of one system, with the system fixed at compile time so that
// the 625/50 test stays the plain loop over its blocks. With a Reader, each
// sequence of the frame goes to reader->Sequence as soon as its blocks have
// passed, while its bytes are in the nearest cache.
struct NoReader {};

template <DvSystem System, typename Reader = NoReader>
inline bool FrameAt(const std::uint8_t* frame, Reader* reader = nullptr) {
  constexpr int Sequences = SequencesPerFrameOf(System);
  constexpr std::size_t Blocks = static_cast<std::size_t>(BlocksPerSequence * Sequences);
  const std::uint8_t* block = frame;
  if constexpr (std::is_same_v<Reader, NoReader>) {
    for (std::size_t j = 0; j < Blocks; ++j, block += DifBlockSize) {
      if (!BlockMatches(block, j)) return false;
    }
  } else {
    // Each instruction added to this loop costs every frame found, so the
    // loop only gathers whether any video block of a sequence carries a
    // damage mark, for the reader to count the marks of the few sequences
    // that have any.
    reader->Begin();
    std::size_t j = 0;
    for (int s = 0; s < Sequences; ++s) {
      const std::uint8_t* sequence = block;
      for (int k = 0; k < FirstAudioBlock; ++k, ++j, block += DifBlockSize) {
        if (!BlockMatches(block, j)) return false;
      }
      std::uint32_t any = 0;
      for (int g = 0; g < AudioGroups; ++g) {
        if (!BlockMatches(block, j)) return false;
        ++j, block += DifBlockSize;
        for (int v = 0; v < VideoPerGroup; ++v, ++j, block += DifBlockSize) {
          std::uint32_t word;
          std::memcpy(&word, block, sizeof word);
          if ((word & IdWordMask) != FrameIdWords[j]) return false;
          any |= word;
        }
      }
      reader->Sequence(sequence, StaOf(any) != 0);
    }
  }
  if constexpr (System == DvSystem::Dv525_60) {
    for (int s = 0; s < Sequences; ++s) {
      if (frame[s * BlocksPerSequence * DifBlockSize + DsfByte] & DsfBit) return false;
    }
  }
  return true;
}

}  // namespace kelmarin
