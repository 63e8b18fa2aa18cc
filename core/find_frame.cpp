// The search for the first frame in a window. Testing every candidate would
// read the window 144,001 times over; instead the search looks at one stripe
// of 81 bytes. A frame at candidate c has a block at every c + 80 j
// (j < the frame's blocks), and for every c in [0, last] one of those lies in
// the stripe [first, first + 80] with first = min(last, frame size - 80). The
// block's identification names j, and so c = p - 80 j: each stripe position
// yields at most one candidate, and every real frame is among them. Only those
// few get the full test, so every path returns exactly what testing each
// candidate in turn would. The 525/60 frame has the blocks of the first ten
// 625/50 sequences, so one table of identifications serves both systems.
#include <algorithm>
#include <array>
#include <cassert>
#include <functional>

#include "core/frame_layout.h"
#include "core/scan_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelmarin::detail {

namespace {

constexpr int Stripe = DifBlockSize + 1;
constexpr int Lanes = 16;

// The tested bits of an identification as one index: section type, sequence
// number, block number.
constexpr int TestedBits(std::uint8_t id0, std::uint8_t id1, std::uint8_t id2) {
  return (id0 >> 5) << 12 | (id1 >> 4) << 8 | id2;
}

// The inverse of the frame layout: the block that each identification names,
// or -1.
constexpr auto BlockOfIdentification = [] {
  std::array<std::int16_t, 1 << 15> blocks{};
  blocks.fill(-1);
  for (std::size_t j = 0; j < FrameLayout625.ids.size(); ++j) {
    const BlockId id = FrameLayout625.ids[j];
    blocks[static_cast<std::size_t>(TestedBits(id.id0, id.id1, id.id2))] =
        static_cast<std::int16_t>(j);
  }
  return blocks;
}();

constexpr bool NamesEveryBlockOfTheLayout() {
  for (std::size_t j = 0; j < FrameLayout625.ids.size(); ++j) {
    const BlockId id = FrameLayout625.ids[j];
    if (BlockOfIdentification[static_cast<std::size_t>(TestedBits(id.id0, id.id1, id.id2))] !=
        static_cast<int>(j)) {
      return false;  // two blocks share an identification
    }
  }
  return true;
}
static_assert(NamesEveryBlockOfTheLayout());

#if defined(__SSE2__)
// The largest block number of each section type, for the vector test.
constexpr auto LastBlockNumber = [] {
  std::array<std::uint8_t, Video + 1> last{};
  for (const BlockId id : FrameLayout625.ids) {
    std::uint8_t& l = last[static_cast<std::size_t>(id.id0 >> 5)];
    l = std::max(l, id.id2);
  }
  return last;
}();
#endif

// Bit i: the three bytes at p + i name some block of a frame of the system.
template <DvSystem System>
std::uint32_t NamingLanesScalar(const std::uint8_t* p) {
  constexpr int Blocks = BlocksPerSequence * SequencesPerFrameOf(System);
  std::uint32_t lanes = 0;
  for (int i = 0; i < Lanes; ++i) {
    const int block = BlockNamedBy(p + i);
    if (block >= 0 && block < Blocks) lanes |= 1u << i;
  }
  return lanes;
}

#if defined(__SSE2__)
template <DvSystem System>
std::uint32_t NamingLanesSse2(const std::uint8_t* p) {
  const __m128i id0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i id1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i id2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  const __m128i sct = _mm_and_si128(id0, _mm_set1_epi8(static_cast<char>(Id0Mask)));
  const __m128i sequence = _mm_and_si128(id1, _mm_set1_epi8(static_cast<char>(Id1Mask)));
  constexpr auto LastSequence = static_cast<char>((SequencesPerFrameOf(System) - 1) << 4);
  const __m128i sequenceOk =
      _mm_cmpeq_epi8(_mm_min_epu8(sequence, _mm_set1_epi8(LastSequence)), sequence);
  __m128i numberOk = _mm_setzero_si128();
  for (std::size_t type = 0; type < LastBlockNumber.size(); ++type) {
    const __m128i isType = _mm_cmpeq_epi8(sct, _mm_set1_epi8(static_cast<char>(type << 5)));
    const __m128i inRange = _mm_cmpeq_epi8(
        _mm_min_epu8(id2, _mm_set1_epi8(static_cast<char>(LastBlockNumber[type]))), id2);
    numberOk = _mm_or_si128(numberOk, _mm_and_si128(isType, inRange));
  }
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(sequenceOk, numberOk)));
}
#endif

template <DvSystem System, std::uint32_t (*NamingLanes)(const std::uint8_t*),
          typename Reader = NoReader>
std::int64_t Search(const std::uint8_t* window, std::int64_t last, Reader* reader = nullptr) {
  constexpr std::int64_t SystemFrameSize = FrameSizeOf(System);
  assert(last >= 0 && last <= SystemFrameSize);
  // The stripe and the lanes read past it stay inside the frame of candidate
  // last, since first <= last.
  const std::int64_t first = std::min<std::int64_t>(last, SystemFrameSize - DifBlockSize);
  std::array<std::int64_t, Stripe> candidates;
  std::size_t count = 0;
  for (int group = 0; group < Stripe; group += Lanes) {
    for (std::uint32_t lanes = NamingLanes(window + first + group); lanes != 0;
         lanes &= lanes - 1) {
      const int offset = group + __builtin_ctz(lanes);
      if (offset >= Stripe) break;
      const std::int64_t p = first + offset;
      // The lanes only narrow the stripe down; the table has the last word.
      constexpr int Blocks = BlocksPerSequence * SequencesPerFrameOf(System);
      const int block = BlockNamedBy(window + p);
      if (block < 0 || block >= Blocks) continue;
      const std::int64_t candidate = p - static_cast<std::int64_t>(block) * DifBlockSize;
      if (candidate < 0 || candidate > last) continue;
      // A neighbouring block of the same frame lies next to the stripe, in
      // memory the search has just touched, while the candidate's first block
      // may be anywhere in the window: on foreign data that one test spares
      // nearly every full test its cache miss.
      const int neighbour = block + 1 < Blocks ? block + 1 : block - 1;
      if (!BlockMatches(window + p + (neighbour - block) * DifBlockSize,
                        static_cast<std::size_t>(neighbour))) {
        continue;
      }
      candidates[count++] = candidate;
    }
  }
  std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && candidates[i] == candidates[i - 1]) continue;
    if (FrameAt<System>(window + candidates[i], reader)) return candidates[i];
  }
  return -1;
}

// Bit i: the blocks at p + i, p + i + 80 and p + i + 160 may begin a run of
// blocks: each has its section type's place (0 to 4) and the two low bits
// of its second identification byte set, which a frame's blocks always
// have. About one lane in a hundred of other bytes passes; zeros and the
// FF of erased flash never do.
std::uint32_t RunLanesScalar(const std::uint8_t* p) {
  std::uint32_t lanes = 0;
  for (int i = 0; i < Lanes; ++i) {
    bool may = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* id = p + i + k * DifBlockSize;
      may = may && (id[0] & Id0Mask) <= (Video << 5) && (id[1] & 3) == 3;
    }
    if (may) lanes |= 1u << i;
  }
  return lanes;
}

#if defined(__SSE2__)
std::uint32_t RunLanesSse2(const std::uint8_t* p) {
  const __m128i low = _mm_set1_epi8(3);
  const __m128i type = _mm_set1_epi8(static_cast<char>(Id0Mask));
  const __m128i lastType = _mm_set1_epi8(static_cast<char>(Video << 5));
  __m128i may = _mm_set1_epi8(-1);
  for (int k = 0; k < 3; ++k) {
    const __m128i id0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * DifBlockSize));
    const __m128i id1 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * DifBlockSize + 1));
    const __m128i sct = _mm_and_si128(id0, type);
    may = _mm_and_si128(may, _mm_cmpeq_epi8(_mm_min_epu8(sct, lastType), sct));
    may = _mm_and_si128(may, _mm_cmpeq_epi8(_mm_and_si128(id1, low), low));
  }
  return static_cast<std::uint32_t>(_mm_movemask_epi8(may));
}
#endif

// The first stripe position whose block and the two after it name blocks
// of a frame one after another; the frame's last block is followed by the
// next frame's first.
template <DvSystem System, std::uint32_t (*RunLanes)(const std::uint8_t*)>
std::int64_t BlockRunIn(const std::uint8_t* p) {
  constexpr int Blocks = BlocksPerSequence * SequencesPerFrameOf(System);
  for (int group = 0; group < Stripe; group += Lanes) {
    for (std::uint32_t lanes = RunLanes(p + group); lanes != 0; lanes &= lanes - 1) {
      const int offset = group + __builtin_ctz(lanes);
      if (offset >= Stripe) break;
      const int block = BlockNamedBy(p + offset);
      if (block < 0 || block >= Blocks) continue;
      if (BlockMatches(p + offset + DifBlockSize, static_cast<std::size_t>((block + 1) % Blocks)) &&
          BlockMatches(p + offset + 2 * DifBlockSize,
                       static_cast<std::size_t>((block + 2) % Blocks))) {
        return offset;
      }
    }
  }
  return -1;
}

}  // namespace

std::int64_t FindBlockRunScalar(const std::uint8_t* p, DvSystem system) {
  return system == DvSystem::Dv525_60
             ? BlockRunIn<DvSystem::Dv525_60, RunLanesScalar>(p)
             : BlockRunIn<DvSystem::Dv625_50, RunLanesScalar>(p);
}

#if defined(__SSE2__)
std::int64_t FindBlockRunSse2(const std::uint8_t* p, DvSystem system) {
  return system == DvSystem::Dv525_60
             ? BlockRunIn<DvSystem::Dv525_60, RunLanesSse2>(p)
             : BlockRunIn<DvSystem::Dv625_50, RunLanesSse2>(p);
}
#endif

std::int64_t FindBlockRun(const std::uint8_t* p, DvSystem system) {
#if defined(__SSE2__) && !defined(KELMARIN_SCALAR_ONLY)
  return FindBlockRunSse2(p, system);
#else
  return FindBlockRunScalar(p, system);
#endif
}

int BlockNamedBy(const std::uint8_t* id) {
  return BlockOfIdentification[static_cast<std::size_t>(TestedBits(id[0], id[1], id[2]))];
}

template <DvSystem System, typename Reader = NoReader>
std::int64_t FindFrameOf(const std::uint8_t* window, std::int64_t last, Reader* reader = nullptr) {
#if defined(__SSE2__) && !defined(KELMARIN_SCALAR_ONLY)
  return Search<System, NamingLanesSse2<System>>(window, last, reader);
#else
  return Search<System, NamingLanesScalar<System>>(window, last, reader);
#endif
}

std::int64_t FindFrameScalar(const std::uint8_t* window, std::int64_t last, DvSystem system) {
  return system == DvSystem::Dv525_60
             ? Search<DvSystem::Dv525_60, NamingLanesScalar<DvSystem::Dv525_60>>(window, last)
             : Search<DvSystem::Dv625_50, NamingLanesScalar<DvSystem::Dv625_50>>(window, last);
}

#if defined(__SSE2__)
std::int64_t FindFrameSse2(const std::uint8_t* window, std::int64_t last, DvSystem system) {
  return system == DvSystem::Dv525_60
             ? Search<DvSystem::Dv525_60, NamingLanesSse2<DvSystem::Dv525_60>>(window, last)
             : Search<DvSystem::Dv625_50, NamingLanesSse2<DvSystem::Dv625_50>>(window, last);
}
#endif

std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last, DvSystem system) {
  return system == DvSystem::Dv525_60 ? FindFrameOf<DvSystem::Dv525_60>(window, last)
                                      : FindFrameOf<DvSystem::Dv625_50>(window, last);
}

std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last, DvSystem system,
                       FrameReading& reading) {
  return system == DvSystem::Dv525_60 ? FindFrameOf<DvSystem::Dv525_60>(window, last, &reading)
                                      : FindFrameOf<DvSystem::Dv625_50>(window, last, &reading);
}

bool ChannelAt(const std::uint8_t* at, DvSystem system, FrameReading& reading) {
  return system == DvSystem::Dv525_60 ? FrameAt<DvSystem::Dv525_60>(at, &reading)
                                      : FrameAt<DvSystem::Dv625_50>(at, &reading);
}

bool ChannelsAgree(const FrameInfo& first, const FrameInfo& partner) {
  auto differ = [](const auto& a, const auto& b) { return a && b && *a != *b; };
  const bool otherKind = first.kind != FrameKind::Unknown && partner.kind != FrameKind::Unknown &&
                         first.kind != partner.kind;
  return !otherKind && partner.splicedAt == 0 && !differ(first.timecode, partner.timecode) &&
         !differ(first.recorded, partner.recorded);
}

bool IsChunkId(const std::uint8_t* at) {
  // Four characters, digits, letters, '_' and ' ': "00dc", "01wb", "00__"
  // (a type-1 file's), "ix00", "JUNK".
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = at[i];
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '_' || c == ' ';
    if (!allowed) return false;
  }
  return true;
}

std::int64_t ChunkBytes(const std::uint8_t* at) {
  if (!IsChunkId(at)) return 0;
  const std::int64_t length = at[4] | at[5] << 8 | at[6] << 16 | std::int64_t{at[7]} << 24;
  if (length > ChunksAfterFrame) return 0;
  return ChunkHeaderSize + length + (length & 1);
}

bool CutFrameAt(const std::uint8_t* at, std::int64_t count, DvSystem system) {
  // Beyond the tested bits, the two low bits of the second identification
  // byte are always set and the header says the system: zeros, which pass
  // the test of a header block, are no frame's beginning.
  constexpr int Dsf = 3;
  if (count < Dsf + 1 || !BlockMatches(at, 0) || (at[1] & 0x03) != 0x03) return false;
  if ((at[Dsf] >> 7 == 1) != (system == DvSystem::Dv625_50)) return false;
  return count < FrameSizeOf(system) || !IsFrameAt(at, 0, system);
}

std::int64_t FamilyFrame(const std::uint8_t* channel, std::int64_t available, DvSystem system,
                         FrameReading& reading, FrameInfo& info, std::int64_t& resume,
                         const std::function<const FrameInfo*(std::int64_t at)>& ahead) {
  const std::int64_t size = FrameSizeOf(system);
  const int channels = ChannelsOf(info.kind);
  resume = size;
  if (channels == 1) return size;
  // 720p writes a picture on channels 0-1; one on 2-3 is a picture too.
  const bool first =
      info.channel == 0 || (info.kind == FrameKind::DvcproHd720 && info.channel == 2);
  if (!first) return 0;
  FrameInfo whole = info;
  for (int k = 1; k < channels; ++k) {
    const std::int64_t at = k * size;
    // A partner cut out leaves the next frame's channels here: the scan goes
    // on from the first that is not a partner.
    const FrameInfo* known = at + size <= available && ahead ? ahead(at) : nullptr;
    if (known == nullptr && (at + size > available || !ChannelAt(channel + at, system, reading))) {
      resume = at;
      return 0;
    }
    const FrameInfo partner = known != nullptr ? *known : reading.End();
    if (partner.channel != info.channel + k || !ChannelsAgree(info, partner)) {
      resume = at;
      return 0;
    }
    whole.AddDamage(partner);
  }
  whole.channels = static_cast<std::uint8_t>(channels);
  info = whole;
  return channels * size;
}

}  // namespace kelmarin::detail

namespace kelmarin {

void FramesAhead(const std::uint8_t* bytes, std::int64_t count, std::int64_t starts,
                 DvSystem system,
                 const std::function<void(std::int64_t offset, const FrameInfo& info)>& found) {
  const std::int64_t size = FrameSizeOf(system);
  detail::FrameReading reading(system);
  std::int64_t at = 0;
  while (at < starts && at + size <= count) {
    // In a run of frames each begins where the one before ended.
    if (detail::ChannelAt(bytes + at, system, reading)) {
      found(at, reading.End());
      at += size;
      continue;
    }
    // Elsewhere the search takes over, from the next candidate on.
    const std::int64_t from = at + 1;
    const std::int64_t last = std::min(size, count - from - size);
    if (last < 0) return;
    const std::int64_t frame = detail::FindFrame(bytes + from, last, system, reading);
    if (frame < 0) {
      at = from + last + 1;
      continue;
    }
    if (from + frame >= starts) return;
    found(from + frame, reading.End());
    at = from + frame + size;
  }
}

}  // namespace kelmarin
