// Synthetic DV material for the tests, laid out from the DIF block order of
// the format itself (header, 2 subcode, 3 VAUX, then 9 groups of one audio and
// 15 video blocks) rather than from the core's own table.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kelmarin::test {

using Bytes = std::vector<std::uint8_t>;

// Writes the identification of every DIF block of a frame of `sequences`
// sequences at p. The untested bits (ID0 4-0, ID1 3-0) and the payload are
// left as they are.
void LayFrameIds(std::uint8_t* p, int sequences = 12);

// Sets the DSF bit (first payload byte of each sequence's header block, bit 7)
// of a frame of `sequences` sequences at p: 1 says 625/50, 0 says 525/60.
void SetDsf(std::uint8_t* p, int sequences, bool is625);

// A 625/50 frame over random payload and random untested bits, its DSF bit set.
Bytes MakeFrame(std::uint32_t seed);
// A 525/60 frame: 10 sequences, 120,000 bytes, its DSF bit clear.
Bytes MakeFrame525(std::uint32_t seed);
Bytes RandomBytes(std::size_t count, std::uint32_t seed);

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace kelmarin::test
