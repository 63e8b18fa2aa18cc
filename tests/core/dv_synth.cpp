#include "tests/core/dv_synth.h"

#include <algorithm>

namespace kelmarin::test {

namespace {

void SetId(std::uint8_t*& block, int sct, int sequence, int dbn) {
  block[0] = static_cast<std::uint8_t>((sct << 5) | (block[0] & 0x1F));
  block[1] = static_cast<std::uint8_t>((sequence << 4) | (block[1] & 0x0F));
  block[2] = static_cast<std::uint8_t>(dbn);
  block += 80;
}

Bytes MakeFrameOf(int sequences, std::uint32_t seed) {
  Bytes frame = RandomBytes(static_cast<std::size_t>(sequences) * 12000, seed);
  LayFrameIds(frame.data(), sequences);
  SetDsf(frame.data(), sequences, sequences == 12);
  return frame;
}

}  // namespace

void LayFrameIds(std::uint8_t* p, int sequences) {
  for (int s = 0; s < sequences; ++s) {
    SetId(p, 0, s, 0);
    for (int i = 0; i < 2; ++i) SetId(p, 1, s, i);
    for (int i = 0; i < 3; ++i) SetId(p, 2, s, i);
    int video = 0;
    for (int group = 0; group < 9; ++group) {
      SetId(p, 3, s, group);
      for (int i = 0; i < 15; ++i) SetId(p, 4, s, video++);
    }
  }
}

void SetDsf(std::uint8_t* p, int sequences, bool is625) {
  for (int s = 0; s < sequences; ++s) {
    std::uint8_t& dsf = p[s * 12000 + 3];
    dsf = static_cast<std::uint8_t>(is625 ? dsf | 0x80 : dsf & 0x7F);
  }
}

Bytes MakeFrame(std::uint32_t seed) { return MakeFrameOf(12, seed); }
Bytes MakeFrame525(std::uint32_t seed) { return MakeFrameOf(10, seed); }

Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(count);
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  return bytes;
}

}  // namespace kelmarin::test
