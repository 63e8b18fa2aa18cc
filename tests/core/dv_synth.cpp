/*
 * Builds DV frames in memory from seeded random bytes, so that equal arguments give equal frames.
 * Block identifications are laid over the random payload first and the DSF bit is set after them.
 * Camera frames start from such a 625/50 frame per channel and then overwrite chosen bits and
 * packs, leaving the remaining payload random.
 */
#include "tests/core/dv_synth.h"

#include <algorithm>

namespace kelmarin::test {

namespace {

// Moves the caller's pointer on by one 80-byte block, so successive calls must follow the block
// order. Only the tested bits change: sct 4 puts 0x80 in the top three bits of byte 0.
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
    // Runs on through the nine groups, 0 to 134, while audio blocks are numbered by group.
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

Bytes CameraFrame(int n, int stype, int channels, std::uint8_t year, std::uint32_t seed) {
  // Packs two decimal digits into a byte, so 37 becomes 0x37; v must be 0 to 99.
  auto bcd = [](int v) { return static_cast<std::uint8_t>(v / 10 << 4 | v % 10); };
  constexpr std::uint8_t ChannelNibble[] = {0x7, 0xF, 0x3, 0xB};
  const int second = n / 25 % 60;
  // Frame 1525 gives frames 0, seconds 1, minutes 1: 10:01:01:00.
  const std::uint8_t timecode[] = {0x13, bcd(n % 25), bcd(second), bcd(n / 1500 % 60), 0x10};
  const std::uint8_t date[] = {0x62, 0xFF, 0x19, 0x07, year};
  const std::uint8_t time[] = {0x63, 0xFF, bcd(second), 0x04, 0x21};
  const std::uint8_t source[] = {0x60, 0xFF, 0xFF, static_cast<std::uint8_t>(0xC0 | stype), 0xFF};
  Bytes frame;
  for (int c = 0; c < channels; ++c) {
    // Multiplying by 8 keeps the channels' seeds apart from those of neighbouring frame seeds: 1
    // gives 8 to 11, 2 gives 16 to 19.
    Bytes channel = MakeFrame(seed * 8 + static_cast<std::uint32_t>(c));
    for (int s = 0; s < 12; ++s) {
      std::uint8_t* sequence = channel.data() + s * 12000;
      for (int b = 0; b < 150; ++b) {
        std::uint8_t* block = sequence + b * 80;
        block[1] = static_cast<std::uint8_t>((block[1] & 0xF0) | ChannelNibble[c]);
        if (b >= 6 && (b - 6) % 16 != 0) block[3] &= 0x0F;  // video: STA 0
      }
      sequence[4] = static_cast<std::uint8_t>((sequence[4] & 0xF8) | (stype != 0 ? 1 : 0));
      // Empties the subcode and VAUX payload; this must come before the packs are written, or it
      // would erase them.
      for (int b = 1; b <= 5; ++b) std::fill(sequence + b * 80 + 3, sequence + b * 80 + 80, 0xFF);
      for (int k = 0; k < 12; ++k) {
        // Six slots of 8 bytes to a block: k = 7 lands in block 2, at byte 14.
        std::uint8_t* slot = sequence + (1 + k / 6) * 80 + 6 + 8 * (k % 6);
        std::copy(std::begin(timecode), std::end(timecode), slot);
      }
      std::uint8_t* vaux = sequence + 3 * 80 + 3;
      std::copy(std::begin(source), std::end(source), vaux);
      std::copy(std::begin(date), std::end(date), vaux + 2 * 5);
      std::copy(std::begin(time), std::end(time), vaux + 3 * 5);
      std::copy(std::begin(date), std::end(date), vaux + 80 + 2 * 5);
      std::copy(std::begin(time), std::end(time), vaux + 80 + 3 * 5);
      for (int g = 0; g < 9; ++g) {
        std::uint8_t* audio = sequence + (6 + 16 * g) * 80;
        std::fill(audio + 3, audio + 8, 0xFF);
      }
    }
    Append(frame, channel);
  }
  return frame;
}

Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(count);
  std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  return bytes;
}

}  // namespace kelmarin::test
