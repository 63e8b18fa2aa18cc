// The search for the first frame in a window. A cheap necessary condition
// rejects almost every candidate, many at a time; the survivors get the full
// test. The condition must hold for every real frame, so every path returns
// exactly what testing each candidate in turn would.
#include <cstring>

#include "core/frame_layout.h"
#include "core/scan_internal.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kelmarin::detail {

namespace {

// Block 1 is the first subcode block: ID0 must carry section type 1, which
// rules out zero-filled data that block 0 alone would let through. The last
// block's number (134) rules out most other data, and the two sit at opposite
// ends of the frame, so a decoy has to reach across all of it.
constexpr int kFirstCheckOffset = 1 * DifBlockSize;  // ID0 of block 1
constexpr std::uint8_t kFirstCheckValue = kFrameLayout.ids[1].id0;
constexpr int kSecondCheckOffset =
    (BlocksPerFrame - 1) * DifBlockSize + 2;  // ID2 of the last block
constexpr std::uint8_t kSecondCheckValue = kFrameLayout.ids[BlocksPerFrame - 1].id2;

static_assert(kFirstCheckValue == 0x20 && kSecondCheckValue == 134);

inline bool MayBeFrame(const std::uint8_t* candidate) {
  return (candidate[kFirstCheckOffset] & kId0Mask) == kFirstCheckValue &&
         candidate[kSecondCheckOffset] == kSecondCheckValue;
}

}  // namespace

std::int64_t FindFrameScalar(const std::uint8_t* window, std::int64_t last) {
  for (std::int64_t c = 0; c <= last; ++c) {
    if (MayBeFrame(window + c) && IsFrameAt(window, c)) return c;
  }
  return -1;
}

#if defined(__SSE2__)
std::int64_t FindFrameSse2(const std::uint8_t* window, std::int64_t last) {
  const __m128i id0Mask = _mm_set1_epi8(static_cast<char>(kId0Mask));
  const __m128i first = _mm_set1_epi8(static_cast<char>(kFirstCheckValue));
  const __m128i second = _mm_set1_epi8(static_cast<char>(kSecondCheckValue));
  for (std::int64_t c = 0; c <= last; c += 16) {
    const std::uint8_t* p = window + c;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kFirstCheckOffset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kSecondCheckOffset));
    const __m128i hit =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(a, id0Mask), first), _mm_cmpeq_epi8(b, second));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const std::int64_t candidate = c + __builtin_ctz(mask);
      if (candidate > last) return -1;
      if (IsFrameAt(window, candidate)) return candidate;
      mask &= mask - 1;
    }
  }
  return -1;
}

__attribute__((target("avx2"))) std::int64_t FindFrameAvx2(const std::uint8_t* window,
                                                           std::int64_t last) {
  const __m256i id0Mask = _mm256_set1_epi8(static_cast<char>(kId0Mask));
  const __m256i first = _mm256_set1_epi8(static_cast<char>(kFirstCheckValue));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(kSecondCheckValue));
  for (std::int64_t c = 0; c <= last; c += 32) {
    const std::uint8_t* p = window + c;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kFirstCheckOffset));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kSecondCheckOffset));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(a, id0Mask), first),
                                         _mm256_cmpeq_epi8(b, second));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    while (mask != 0) {
      const std::int64_t candidate = c + __builtin_ctz(mask);
      if (candidate > last) return -1;
      if (IsFrameAt(window, candidate)) return candidate;
      mask &= mask - 1;
    }
  }
  return -1;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last) {
#if defined(__SSE2__) && !defined(KELMARIN_SCALAR_ONLY)
  return HasAvx2() ? FindFrameAvx2(window, last) : FindFrameSse2(window, last);
#else
  return FindFrameScalar(window, last);
#endif
}

}  // namespace kelmarin::detail
