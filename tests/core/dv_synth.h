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

// A 625/50 frame over random payload and random untested bits.
Bytes MakeFrame(std::uint32_t seed);
// A 525/60 frame: 10 sequences, 120,000 bytes.
Bytes MakeFrame525(std::uint32_t seed);
Bytes RandomBytes(std::size_t count, std::uint32_t seed);

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace kelmarin::test
