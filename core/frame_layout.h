// The identification that every DIF block of a 625/50 frame must carry.
// Internal to core/.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/recover.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The channel that the FSC and FSP bits (bits 3 and 2 of the second
// identification byte) name, indexed by FSC * 2 + FSP.
inline constexpr std::array<std::uint8_t, 4> ChannelOfId1 = {2, 0, 3, 1};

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
// byte, the one byte of the word that the frame test loads and does not
// test. Marks are summed in one register: concealed (STA 2, 4, 6, A, C, E) in
// the low half, errors (every other mark) in the high half. The table is
// indexed by the whole byte, which spares masking off the low nibble.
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

constexpr unsigned MarkByteOf(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return word >> 24;
  } else {
    return word & 0xFF;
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

// The bits of a video block's word that hold its damage mark.
inline constexpr std::uint32_t StaBits =
    std::endian::native == std::endian::little ? 0xF0000000u : 0x000000F0u;

// What the frame test does with the damage marks of the video blocks it
// passes: nothing; sum them, taking a block without a mark for the rule (one
// comparison tests the identification and the absence of a mark, and a block
// that fails it is looked at again); or sum the mark of every block.
enum class Marks { None, SumRare, Sum };

// Tests the nine groups of a sequence, the first at block j of the frame,
// and asks for the block ahead bytes after each block it tests.
template <Marks Gather>
inline bool GroupsMatch(const std::uint8_t* block, std::size_t j, std::size_t ahead,
                        std::uint32_t& marks) {
  for (int g = 0; g < AudioGroups; ++g) {
    __builtin_prefetch(block + ahead);
    if (!BlockMatches(block, j)) return false;
    block += DifBlockSize, ++j;
    for (int v = 0; v < VideoPerGroup; ++v, ++j, block += DifBlockSize) {
      __builtin_prefetch(block + ahead);
      // The expected word leaves the fourth byte as it is.
      std::uint32_t word;
      std::memcpy(&word, block, sizeof word);
      word ^= FrameIdWords[j];
      if constexpr (Gather == Marks::SumRare) {
        if ((word & (IdWordMask | StaBits)) != 0) {
          if ((word & IdWordMask) != 0) return false;
          marks += MarkSum[MarkByteOf(word)];
        }
      } else {
        if ((word & IdWordMask) != 0) return false;
        if constexpr (Gather == Marks::Sum) marks += MarkSum[MarkByteOf(word)];
      }
    }
  }
  return true;
}

#if defined(__SSE2__)
// GroupsMatch<Marks::Sum> with the words of four blocks in one vector: a
// group is its audio block and fifteen video blocks, four vectors, and the
// marks of its sixteen blocks one byte each.
inline bool GroupsMatchSumSse2(const std::uint8_t* block, std::size_t j, std::size_t ahead,
                               std::uint32_t& marks) {
  static_assert(std::endian::native == std::endian::little && 1 + VideoPerGroup == 16);
  const __m128i idMask = _mm_set1_epi32(static_cast<int>(IdWordMask));
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1), eight = _mm_set1_epi8(8);
  // The fourth byte of an audio block is no mark.
  const __m128i videoLanes =
      _mm_setr_epi8(0, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF);
  auto word = [](const std::uint8_t* at) {
    std::uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return _mm_cvtsi32_si128(static_cast<int>(w));
  };
  // Per block of a group, counted over the groups: the errors (odd STA, or
  // 8) and the blocks without a mark; nine at most, so bytes hold them.
  __m128i errors = zero, unmarked = zero;
  for (int g = 0; g < AudioGroups; ++g) {
    __m128i x[4];
    for (int q = 0; q < 4; ++q, block += 4 * DifBlockSize, j += 4) {
      for (int i = 0; i < 4; ++i) __builtin_prefetch(block + i * DifBlockSize + ahead);
      const __m128i words = _mm_unpacklo_epi64(
          _mm_unpacklo_epi32(word(block), word(block + DifBlockSize)),
          _mm_unpacklo_epi32(word(block + 2 * DifBlockSize), word(block + 3 * DifBlockSize)));
      x[q] =
          _mm_xor_si128(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&FrameIdWords[j])));
    }
    const __m128i wrong =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(x[0], x[1]), _mm_or_si128(x[2], x[3])), idMask);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(wrong, zero)) != 0xFFFF) return false;
    const __m128i sta = _mm_and_si128(
        _mm_packus_epi16(_mm_packs_epi32(_mm_srli_epi32(x[0], 28), _mm_srli_epi32(x[1], 28)),
                         _mm_packs_epi32(_mm_srli_epi32(x[2], 28), _mm_srli_epi32(x[3], 28))),
        videoLanes);
    errors =
        _mm_sub_epi8(_mm_add_epi8(errors, _mm_and_si128(sta, one)), _mm_cmpeq_epi8(sta, eight));
    unmarked = _mm_sub_epi8(unmarked, _mm_cmpeq_epi8(sta, zero));
  }
  auto total = [&](__m128i v) {
    v = _mm_sad_epu8(v, zero);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v) +
                                      _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
  };
  const std::uint32_t error = total(errors);
  const std::uint32_t marked = AudioGroups * (1 + VideoPerGroup) - total(unmarked);
  marks += (marked - error) * MarkConcealed + error * MarkError;
  return true;
}
#endif

// The sum of the damage marks of the video blocks of a sequence.
inline std::uint32_t SumOfMarks(const std::uint8_t* sequence) {
  std::uint32_t sum = 0;
  for (int g = 0; g < AudioGroups; ++g) {
    const std::uint8_t* video = sequence + (AudioBlockOf(g) + 1) * DifBlockSize;
    for (int v = 0; v < VideoPerGroup; ++v) sum += MarkSum[video[v * DifBlockSize + 3]];
  }
  return sum;
}

// The frame test of one system, with the system fixed at compile time. With a
// Reader, each sequence of the frame goes to reader->Sequence, with the sum of
// its marks, as soon as its blocks have passed, while its bytes are in the
// nearest cache.
struct NoReader {};

template <DvSystem System, typename Reader = NoReader>
inline bool FrameAt(const std::uint8_t* frame, Reader* reader = nullptr) {
  constexpr int Sequences = SequencesPerFrameOf(System);
  constexpr bool Reading = !std::is_same_v<Reader, NoReader>;
  constexpr std::size_t SequenceSize = static_cast<std::size_t>(BlocksPerSequence) * DifBlockSize;
  // Camera material hardly ever has a mark and a frame of noise has them
  // nearly everywhere, so that a sequence almost always has marks when the
  // one before had: then every block's mark is summed, otherwise each
  // block costs what it costs without reading.
  bool summing = false;
  if constexpr (Reading) {
    reader->Begin();
    summing = reader->MarksBefore();
  }
  for (int s = 0; s < Sequences; ++s) {
    const std::uint8_t* sequence = frame + static_cast<std::size_t>(s) * SequenceSize;
    const std::size_t j = static_cast<std::size_t>(s * BlocksPerSequence);
    for (int k = 0; k < FirstAudioBlock; ++k) {
      if (!BlockMatches(sequence + k * DifBlockSize, j + static_cast<std::size_t>(k))) return false;
    }
    // The frame's bytes come from memory block by block at a stride that the
    // processor does not foresee: each block of the next sequence is asked
    // for while the same block of this one is tested, so that they keep
    // coming at an even pace whatever the work between the tests. Not before
    // the first blocks have passed, which few candidates that are no frame do.
    const std::size_t ahead = s + 1 < Sequences ? SequenceSize : 0;
    for (int k = 0; k < FirstAudioBlock; ++k) {
      __builtin_prefetch(sequence + ahead + static_cast<std::size_t>(k) * DifBlockSize);
    }
    const std::uint8_t* groups = sequence + FirstAudioBlock * DifBlockSize;
    std::uint32_t marks = 0;
    if constexpr (!Reading) {
      if (!GroupsMatch<Marks::None>(groups, j + FirstAudioBlock, ahead, marks)) return false;
    } else {
      if (summing) {
#if defined(__SSE2__)
        if (reader->Sse2()) {
          if (!GroupsMatchSumSse2(groups, j + FirstAudioBlock, ahead, marks)) return false;
        } else if (!GroupsMatch<Marks::Sum>(groups, j + FirstAudioBlock, ahead, marks)) {
          return false;
        }
#else
        if (!GroupsMatch<Marks::Sum>(groups, j + FirstAudioBlock, ahead, marks)) return false;
#endif
      } else {
        if (!GroupsMatch<Marks::SumRare>(groups, j + FirstAudioBlock, ahead, marks)) return false;
      }
      summing = marks != 0;
      reader->Sequence(sequence, marks);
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
