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

// Frame n of a recording as a camera writes it, over random picture bytes
// without damage marks: each of its channels (1, 2 or 4) carries its channel
// bits, the two reserved bits of every second identification byte, the VAUX
// source pack of stype (0 DV, 0x04 DVCPRO50, 0x14 DVCPRO HD 1080, 0x18 720p),
// timecode 10:MM:SS:FF of frame n in every subcode slot, and the recording
// date 20YY-07-19 with time 21:04:SS in VAUX; year is 03 unless given.
Bytes CameraFrame(int n, int stype = 0x00, int channels = 1, std::uint8_t year = 0x03,
                  std::uint32_t seed = 1);

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace kelmarin::test
