#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <span>

#include "core/recordings.h"
#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"

namespace kelmarin {
namespace {

using test::Bytes;
using Pack = std::array<std::uint8_t, 5>;

// Block positions within a sequence, written out from the block order of the
// format: header, two subcode, three VAUX, then nine groups of an audio block
// and fifteen video blocks.
constexpr int SequenceBytes = 150 * 80;
std::uint8_t* Block(Bytes& f, int sequence, int block) {
  return f.data() + sequence * SequenceBytes + block * 80;
}
std::uint8_t* SubcodePack(Bytes& f, int s, int n) { return Block(f, s, 1 + n / 6) + 6 + 8 * (n % 6); }
std::uint8_t* VauxPack(Bytes& f, int s, int n) { return Block(f, s, 3 + n / 15) + 3 + 5 * (n % 15); }
std::uint8_t* AudioBlock(Bytes& f, int s, int j) { return Block(f, s, 6 + 16 * j); }
std::uint8_t* AudioPack(Bytes& f, int s, int n) { return AudioBlock(f, s, n) + 3; }
std::uint8_t* VideoBlock(Bytes& f, int s, int k) { return Block(f, s, 7 + k + k / 15); }

void Put(std::uint8_t* at, const Pack& pack) { std::copy(pack.begin(), pack.end(), at); }

// A frame with every pack slot empty, no STA mark and silent audio: random
// payload would carry packs and marks by chance. Like a camera's, its
// subcode and VAUX blocks are alike in every sequence until a test writes
// packs that differ.
Bytes CleanFrame(int sequences) {
  Bytes f = sequences == 12 ? test::MakeFrame(3) : test::MakeFrame525(3);
  for (int s = 0; s < sequences; ++s) {
    for (int k = 1; k <= 5; ++k) std::fill(Block(f, s, k) + 3, Block(f, s, k) + 80, 0xFF);
    for (int j = 0; j < 9; ++j) {
      std::uint8_t* a = AudioBlock(f, s, j);
      std::fill(a + 3, a + 80, 0);
      Put(a + 3, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    for (int k = 0; k < 135; ++k) VideoBlock(f, s, k)[3] &= 0x0F;
  }
  return f;
}

// 2003-07-19 21:04:05, timecode 09:59:58:07, as an ffmpeg-made frame lays
// them out: timecode in every subcode slot, date and time in VAUX and AAUX.
const Pack TimecodeP = {0x13, 0x07, 0x58, 0x59, 0x09};
const Pack DateP = {0x62, 0xFF, 0x19, 0x07, 0x03};
const Pack TimeP = {0x63, 0xFF, 0x05, 0x04, 0x21};
const Pack AudioDateP = {0x52, 0xFF, 0x19, 0x07, 0x03};
const Pack AudioTimeP = {0x53, 0xFF, 0x05, 0x04, 0x21};
const Pack ControlP = {0x51, 0x00, 0xCF, 0xA0, 0xFF};

void LayPacks(Bytes& f, int s) {
  for (int n = 0; n < 12; ++n) Put(SubcodePack(f, s, n), TimecodeP);
  Put(VauxPack(f, s, 2), DateP);
  Put(VauxPack(f, s, 3), TimeP);
  Put(VauxPack(f, s, 11), DateP);
  Put(VauxPack(f, s, 12), TimeP);
  Put(AudioBlock(f, s, 0) + 3, ControlP);
}

const Timecode Expected625{9, 59, 58, 7, false};
const RecordedAt Recorded{2003, 7, 19, 21, 4, 5};

TEST(ReadFrameInfo, VotesOverEveryCopySoLostAndGarbledPacksDoNotCount) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::optional<Timecode> timecode;
    std::optional<RecordedAt> recorded;
  };
  const Case cases[] = {
      {"every sequence", [](Bytes& f) { for (int s = 0; s < 12; ++s) LayPacks(f, s); },
       Expected625, Recorded},
      {"only the last sequence", [](Bytes& f) { LayPacks(f, 11); }, Expected625, Recorded},
      {"garbled in most sequences",
       [](Bytes& f) {
         for (int s = 0; s < 12; ++s) LayPacks(f, s);
         // Seven sequences each say something else; the five that agree win.
         for (int s = 0; s < 7; ++s) {
           const auto g = static_cast<std::uint8_t>(s);
           for (int n = 0; n < 12; ++n) Put(SubcodePack(f, s, n), {0x13, g, 0x11, 0x22, 0x01});
           Put(VauxPack(f, s, 2), {0x62, 0xFF, g, 0x01, 0x99});
           Put(VauxPack(f, s, 11), {0x62, 0xFF, 0x01, g, 0x98});
           Put(VauxPack(f, s, 3), {0x63, 0xFF, g, 0x01, 0x01});
           Put(VauxPack(f, s, 12), {0x63, 0xFF, g, 0x02, 0x02});
         }
       },
       Expected625, Recorded},
      {"a garbled majority that does not decode",
       [](Bytes& f) {
         LayPacks(f, 11);
         for (int s = 0; s < 11; ++s) Put(SubcodePack(f, s, 0), {0x13, 0xFF, 0xFF, 0xFF, 0xFF});
       },
       Expected625, Recorded},
      {"no pack", [](Bytes&) {}, std::nullopt, std::nullopt},
      {"date and time only in AAUX",
       [](Bytes& f) {
         Put(AudioBlock(f, 4, 3) + 3, AudioDateP);
         Put(AudioBlock(f, 4, 4) + 3, AudioTimeP);
       },
       std::nullopt, Recorded},
      {"AAUX outvoted by VAUX",
       [](Bytes& f) {
         LayPacks(f, 0);
         for (int s = 0; s < 12; ++s) Put(AudioBlock(f, s, 3) + 3, {0x52, 0xFF, 0x01, 0x01, 0x01});
       },
       Expected625, Recorded},
      {"a date without a time",
       [](Bytes& f) {
         Put(VauxPack(f, 0, 2), DateP);
         Put(VauxPack(f, 0, 3), {0x63, 0xFF, 0xFF, 0xFF, 0xFF});
       },
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = CleanFrame(12);
    c.edit(f);
    const FrameInfo info = ReadFrameInfo(f.data(), DvSystem::Dv625_50);
    EXPECT_EQ(info.timecode, c.timecode);
    EXPECT_EQ(info.recorded, c.recorded);
    EXPECT_FALSE(info.Damaged());
  }
}

// The vector reader looks at sixteen bytes at a time: a pack must be found in
// every VAUX slot, and a pack type anywhere else in a slot is no pack.
TEST(ReadFrameInfo, EveryReaderFindsVauxPacksInEverySlotAndNowhereElse) {
  for (int n = 0; n < 45; ++n) {
    for (int shift = 0; shift < 5; ++shift) {
      Bytes f = CleanFrame(12);
      Put(AudioBlock(f, 0, 4) + 3, AudioTimeP);
      // The date only in VAUX, in the last sequence, where it differs from
      // the sequence before.
      std::uint8_t* slot = VauxPack(f, 11, n);
      Put(slot + shift, DateP);
      for (const detail::ReadPath scan : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
        SCOPED_TRACE(testing::Message() << "reader " << static_cast<int>(scan) << ", slot " << n
                                        << ", shift " << shift);
        const FrameInfo info = detail::ReadFrameInfo(f.data(), DvSystem::Dv625_50, scan);
        if (shift == 0) {
          EXPECT_EQ(info.recorded, Recorded);
        } else {
          EXPECT_EQ(info.recorded, std::nullopt);
        }
      }
    }
  }
}

// A sequence whose subcode and VAUX blocks repeat those of the sequence
// before is counted without being read: one byte of a pack that differs
// must be seen. The last seven sequences change one byte of the pack that
// all twelve carry, and so outvote the first five, in every slot.
TEST(ReadFrameInfo, EveryReaderSeesASequenceDifferInOneByteOfAPack) {
  struct Case {
    std::uint8_t* (*at)(Bytes&, int, int);
    int slots;
    Pack pack;
    int byte;  // its lowest bit changes
    std::optional<Timecode> timecode;
    std::optional<RecordedAt> recorded;
  };
  const Case cases[] = {
      {SubcodePack, 12, TimecodeP, 1, Timecode{9, 59, 58, 6, false}, Recorded},
      {SubcodePack, 12, TimecodeP, 2, Timecode{9, 59, 59, 7, false}, Recorded},
      {SubcodePack, 12, TimecodeP, 3, Timecode{9, 58, 58, 7, false}, Recorded},
      {SubcodePack, 12, TimecodeP, 4, Timecode{8, 59, 58, 7, false}, Recorded},
      {VauxPack, 45, DateP, 2, std::nullopt, RecordedAt{2003, 7, 18, 21, 4, 5}},
      {VauxPack, 45, DateP, 3, std::nullopt, RecordedAt{2003, 6, 19, 21, 4, 5}},
      {VauxPack, 45, DateP, 4, std::nullopt, RecordedAt{2002, 7, 19, 21, 4, 5}},
      {AudioPack, 9, AudioDateP, 2, std::nullopt, RecordedAt{2003, 7, 18, 21, 4, 5}},
      {AudioPack, 9, AudioDateP, 4, std::nullopt, RecordedAt{2002, 7, 19, 21, 4, 5}},
  };
  for (const Case& c : cases) {
    for (int n = 0; n < c.slots; ++n) {
      Bytes f = CleanFrame(12);
      for (int s = 0; s < 12; ++s) Put(c.at(f, s, n), c.pack);
      for (int s = 5; s < 12; ++s) c.at(f, s, n)[c.byte] ^= 0x01;
      // The date and time that the other cases expect, in AAUX: in the
      // AAUX cases, seven of the eleven or twelve copies left still differ.
      Put(AudioBlock(f, 0, 3) + 3, AudioDateP);
      Put(AudioBlock(f, 0, 4) + 3, AudioTimeP);
      for (const detail::ReadPath path : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
        SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", slot " << n
                                        << ", byte " << c.byte);
        const FrameInfo info = detail::ReadFrameInfo(f.data(), DvSystem::Dv625_50, path);
        EXPECT_EQ(info.timecode, c.timecode);
        EXPECT_EQ(info.recorded, c.recorded);
      }
    }
  }
}

// A tens digit above 9 is no year.
TEST(ReadFrameInfo, TwoDigitYears) {
  // As POSIX has it: 69-99 are 19xx, 00-68 20xx (a writer's 70 is 1970).
  for (const auto& [bcd, year] : {std::pair<int, std::optional<int>>{0x68, 2068},
                                  {0x69, 1969},
                                  {0x70, 1970},
                                  {0x00, 2000},
                                  {0x99, 1999},
                                  {0xA5, std::nullopt}}) {
    Bytes f = CleanFrame(12);
    Put(VauxPack(f, 0, 2), {0x62, 0xFF, 0x01, 0x01, static_cast<std::uint8_t>(bcd)});
    Put(VauxPack(f, 0, 3), {0x63, 0xFF, 0x00, 0x00, 0x00});
    const FrameInfo info = ReadFrameInfo(f.data(), DvSystem::Dv625_50);
    EXPECT_EQ(info.recorded ? std::optional<int>(info.recorded->year) : std::nullopt, year) << bcd;
  }
}

TEST(ReadFrameInfo, RecMarksActiveWhenClear) {
  for (const auto& [pc2, start, end] :
       {std::tuple{0xCF, false, false}, {0x4F, true, false}, {0x8F, false, true}, {0x0F, true, true}}) {
    Bytes f = CleanFrame(12);
    for (int s = 0; s < 12; ++s) {
      for (int j = 0; j < 9; ++j) {
        Put(AudioBlock(f, s, j) + 3, {0x51, 0x00, static_cast<std::uint8_t>(pc2), 0xA0, 0xFF});
      }
    }
    // A minority saying otherwise is outvoted.
    for (int j = 0; j < 9; ++j) {
      Put(AudioBlock(f, 5, j) + 3, {0x51, 0x00, static_cast<std::uint8_t>(pc2 ^ 0xC0), 0xA0, 0xFF});
    }
    const FrameInfo info = ReadFrameInfo(f.data(), DvSystem::Dv625_50);
    EXPECT_EQ(info.recStart, start) << pc2;
    EXPECT_EQ(info.recEnd, end) << pc2;
  }
}

TEST(ReadFrameInfo, CountsMarkedVideoBlocksByClassAndSilencedAudioBlocks) {
  Bytes f = CleanFrame(12);
  int concealed = 0, errors = 0;
  for (int sta = 1; sta < 16; ++sta) {
    // STA n on n blocks, to tell every value apart.
    for (int k = 0; k < sta; ++k) {
      VideoBlock(f, sta % 12, k * 8 + sta / 12)[3] = static_cast<std::uint8_t>(sta << 4 | 0x5);
    }
    const bool isConcealed = sta % 2 == 0 && sta != 8;
    (isConcealed ? concealed : errors) += sta;
  }
  // Three 16-bit error blocks; a block with one good sample is not one.
  for (int s : {0, 6, 11}) {
    std::uint8_t* a = AudioBlock(f, s, 2);
    for (int i = 8; i < 80; i += 2) a[i] = 0x80, a[i + 1] = 0x00;
  }
  std::uint8_t* almost = AudioBlock(f, 3, 3);
  for (int i = 8; i < 80; i += 2) almost[i] = 0x80, almost[i + 1] = 0x00;
  almost[79] = 0x01;
  FrameInfo info = ReadFrameInfo(f.data(), DvSystem::Dv625_50);
  EXPECT_EQ(info.videoConcealed, concealed);
  EXPECT_EQ(info.videoErrors, errors);
  EXPECT_EQ(info.audioErrors, 3);

  // With 12-bit samples declared, only the 12-bit error pattern counts.
  for (int s = 0; s < 12; ++s) Put(AudioBlock(f, s, 0) + 3, {0x50, 0xD0, 0x80, 0xC0, 0x01});
  std::uint8_t* twelve = AudioBlock(f, 7, 8);
  for (int i = 8; i < 80; i += 3) twelve[i] = 0x80, twelve[i + 1] = 0x80, twelve[i + 2] = 0x00;
  info = ReadFrameInfo(f.data(), DvSystem::Dv625_50);
  EXPECT_EQ(info.audioErrors, 1);
}

// The scan reads each frame as its frame test passes it, a sequence at a
// time: what it gives must be what the frame says when read by itself, and a
// candidate that fails late must leave nothing behind. Random payload marks
// blocks of every class, and puts any byte where the header, subcode, VAUX
// and audio blocks keep theirs.
TEST(ReadFrameInfo, TheScanReadsWhatEachFrameSays) {
  for (const DvSystem system : {DvSystem::Dv625_50, DvSystem::Dv525_60}) {
    SCOPED_TRACE(system == DvSystem::Dv625_50 ? "625/50" : "525/60");
    const int sequences = SequencesPerFrameOf(system);
    std::vector<Bytes> frames;
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
      frames.push_back(system == DvSystem::Dv625_50 ? test::MakeFrame(seed)
                                                    : test::MakeFrame525(seed));
    }
    // Without marks, and with a mark in one block only.
    frames.push_back(CleanFrame(sequences));
    frames.push_back(CleanFrame(sequences));
    VideoBlock(frames.back(), sequences - 1, 134)[3] |= 0xA0;
    frames.push_back(CleanFrame(sequences));
    VideoBlock(frames.back(), 0, 0)[3] |= 0x10;
    // Marks in some sequences only, of each class, so that the frame test
    // goes from noting marks to summing them as it goes, and back.
    frames.push_back(CleanFrame(sequences));
    for (const int s : {0, 1, 3, 4, 5, sequences - 1}) {
      VideoBlock(frames.back(), s, 10 * s + 4)[3] |= static_cast<std::uint8_t>((s + 1) << 4);
      VideoBlock(frames.back(), s, 134 - s)[3] |= 0x80;
    }
    // Packs alike in every sequence, and in all but one.
    frames.push_back(CleanFrame(sequences));
    for (int s = 0; s < sequences; ++s) LayPacks(frames.back(), s);
    frames.push_back(frames.back());
    Put(VauxPack(frames.back(), sequences / 2, 2), {0x62, 0xFF, 0x01, 0x01, 0x01});

    // Right before the last frame, in the same window, one with other packs
    // and marks and a broken block near its end: it passes every sequence
    // but the last.
    Bytes broken = CleanFrame(sequences);
    for (int s = 0; s < sequences; ++s) {
      for (int n = 0; n < 12; ++n) Put(SubcodePack(broken, s, n), {0x13, 0x01, 0x02, 0x03, 0x04});
      VideoBlock(broken, s, 7)[3] |= 0x30;
    }
    broken[broken.size() - 10 * 80] ^= 0xE0;

    Bytes source = test::RandomBytes(777, 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      test::Append(source, frames[i]);
      if (i + 2 == frames.size()) {
        test::Append(source, broken);
      } else {
        test::Append(source, test::RandomBytes(i * 13, 5));
      }
    }
    test::MemorySource in(source);
    test::MemoryOutput out;
    std::vector<FrameInfo> given;
    ScanOptions options;
    options.system = system;
    options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) { given.push_back(info); };
    CopyFrames(in, out, in.Size(), [](std::int64_t, std::int64_t) {}, options);
    ASSERT_EQ(given.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const FrameInfo alone = ReadFrameInfo(frames[i].data(), system);
      EXPECT_EQ(alone.videoConcealed + alone.videoErrors > 0, i < 4 || (i >= 5 && i <= 7)) << i;
      EXPECT_EQ(given[i], alone) << i;
    }
  }
}

// Frame n of a clip, as a camera writes it.
Bytes ClipFrame(int n, std::uint8_t year = 0x03) { return test::CameraFrame(n, 0x00, 1, year); }

// The first sequences of one frame and the rest of another.
Bytes Spliced(const Bytes& a, const Bytes& b, int sequences) {
  Bytes f = b;
  std::copy_n(a.begin(), sequences * SequenceBytes, f.begin());
  return f;
}

// Where a fragment of one file on a disk is followed by one of another that
// resumes at the same byte of a frame, every identification fits across the
// cut: the packs of each part agree among themselves and not with the
// other's. One copy misread, or a sequence misread among agreeing ones, is
// damage and parts nothing.
TEST(ReadFrameInfo, TellsWhereAFrameOfTwoClipsParts) {
  struct Case {
    const char* name;
    Bytes frame;
    int splicedAt;
  };
  Bytes oneMisread = ClipFrame(3);
  Put(SubcodePack(oneMisread, 11, 4), {0x13, 0x09, 0x00, 0x00, 0x10});
  Bytes sequenceMisread = ClipFrame(3);
  for (int k = 0; k < 12; ++k) Put(SubcodePack(sequenceMisread, 5, k), {0x13, 0x09, 0, 0, 0x10});
  Bytes twoCopies = ClipFrame(3);
  for (int k = 2; k < 12; ++k) Put(SubcodePack(twoCopies, 11, k), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Put(SubcodePack(twoCopies, 11, 1), {0x13, 0x09, 0x00, 0x00, 0x10});
  const Case cases[] = {
      {"one frame", ClipFrame(3), 0},
      {"sequence 0 of another timecode", Spliced(ClipFrame(9), ClipFrame(3), 1), 1},
      {"from sequence 7 on another timecode", Spliced(ClipFrame(3), ClipFrame(9), 7), 7},
      {"the last sequence of another timecode", Spliced(ClipFrame(3), ClipFrame(9), 11), 11},
      {"the same timecode, another date", Spliced(ClipFrame(3), ClipFrame(3, 0x04), 4), 4},
      {"one copy misread", oneMisread, 0},
      {"a sequence misread between agreeing ones", sequenceMisread, 0},
      {"a sequence whose two copies disagree", twoCopies, 0},
  };
  for (const Case& c : cases) {
    for (const detail::ReadPath path : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", path " << static_cast<int>(path));
      EXPECT_EQ(detail::ReadFrameInfo(c.frame.data(), DvSystem::Dv625_50, path).splicedAt,
                c.splicedAt);
    }
  }
}

// A frame cut short (the rest of a fragment's last frame lies elsewhere on
// the disk, or the capture stops) is a frame lost where it begins, and so is
// the parts of two frames, which is never written. What merely follows a
// frame (zeros, a container's chunk header) loses nothing.
TEST(CopyFrames, ACutFrameIsLostAndNoPartsOfTwoAreWritten) {
  const Bytes f0 = ClipFrame(0), f1 = ClipFrame(1), f2 = ClipFrame(2), f3 = ClipFrame(3);
  auto head = [](const Bytes& f, std::size_t bytes) { return Bytes(f.begin(), f.begin() + bytes); };
  const Bytes junk = test::RandomBytes(3001, 7);
  const Bytes chunk = {'0', '0', 'd', 'c', 0x80, 0x32, 0x02, 0x00};
  const Bytes type1 = {'0', '0', '_', '_', 0x80, 0x32, 0x02, 0x00};
  Bytes audio = {'0', '1', 'w', 'b', 0x00, 0x1E, 0x00, 0x00};  // 7,680 bytes of samples
  test::Append(audio, test::RandomBytes(7680, 8));
  const std::int64_t third = 2 * 144000;
  // In an AVI: two frames, each behind its chunk header and the first with
  // the audio chunk after it.
  const std::int64_t avi = 2 * (144000 + 8) + 7688 + 8;
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    std::vector<std::int64_t> lost;
    std::vector<Bytes> written;
  };
  const Case cases[] = {
      {"a frame cut mid-block by junk", {f0, f1, head(f2, 50021), junk, f3}, {third}, {f0, f1, f3}},
      {"a frame cut inside its header block",
       {f0, f1, head(f2, 41), junk, f3},
       {third},
       {f0, f1, f3}},
      {"the source ends inside a frame", {f0, f1, head(f2, 70000)}, {third}, {f0, f1}},
      {"the parts of two frames",
       {f0, f1, Spliced(f2, ClipFrame(20), 3), f3},
       {third},
       {f0, f1, f3}},
      {"zeros after a frame", {f0, f1, Bytes(150000, 0), f3}, {}, {f0, f1, f3}},
      {"chunk headers between frames", {f0, chunk, f1, chunk, f3}, {}, {f0, f1, f3}},
      {"a frame cut behind an AVI's chunks",
       {chunk, f0, audio, chunk, f1, chunk, head(f2, 50021), junk, chunk, f3},
       {avi},
       {f0, f1, f3}},
      {"a frame cut behind a type-1 AVI's chunk header",
       {type1, f0, type1, f1, type1, head(f2, 50021), junk, type1, f3},
       {3 * 8 + third},
       {f0, f1, f3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes source, written;
    for (const Bytes& part : c.parts) test::Append(source, part);
    for (const Bytes& frame : c.written) test::Append(written, frame);
    test::MemorySource in(source);
    test::MemoryOutput out;
    std::vector<std::int64_t> lost;
    ScanOptions options;
    options.frameInfo = [](const std::uint8_t*, const FrameInfo&) {};
    options.frameLost = [&](std::int64_t at) { lost.push_back(at); };
    CopyFrames(
        in, out, in.Size(), [](std::int64_t, std::int64_t) {}, options);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(out.bytes, written);
  }
}

// After a sequence with marks, the frame test sums the next one's block by
// block, or four blocks at a time: both must count what the frame carries,
// leave the audio blocks' fourth byte out, and still turn down a block that
// names the wrong place, wherever it stands among the four.
TEST(ReadFrameInfo, EveryFrameTestSumsMarksAndStillTestsEachBlock) {
  std::vector<Bytes> frames;
  for (std::uint32_t seed = 0; seed < 3; ++seed) frames.push_back(test::MakeFrame(seed));
  frames.push_back(CleanFrame(12));
  for (int s = 0; s < 12; ++s) {
    for (int j = 0; j < 9; ++j) {
      AudioPack(frames.back(), s, j)[0] = static_cast<std::uint8_t>(0x50 + j % 4);
    }
    for (int k = 0; k < 135; k += 7) {
      VideoBlock(frames.back(), s, k)[3] |= static_cast<std::uint8_t>((k + s) % 16 << 4);
    }
  }
  // Blocks of a group of the last sequence: its audio block, and a video
  // block in each place of a vector.
  const int wrongBlocks[] = {6 + 16 * 8, 7 + 16 * 8, 6 + 16 * 5 + 6, 6 + 16 * 2 + 11, 149};
  for (const detail::ReadPath path : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path));
    detail::FrameReading reading(DvSystem::Dv625_50, path);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(detail::FindFrame(frames[i].data(), 0, DvSystem::Dv625_50, reading), 0) << i;
        EXPECT_EQ(reading.End(), ReadFrameInfo(frames[i].data(), DvSystem::Dv625_50)) << i;
      }
    }
    for (const int block : wrongBlocks) {
      Bytes f = frames[0];
      Block(f, 11, block)[2] ^= 0x01;
      EXPECT_EQ(detail::FindFrame(f.data(), 0, DvSystem::Dv625_50, reading), -1) << block;
    }
  }
}

TEST(ReadFrameInfo, DropFrameTimecodeOf525) {
  Bytes f = CleanFrame(10);
  for (int s = 0; s < 10; ++s) Put(SubcodePack(f, s, 1), {0x13, 0x40 | 0x29, 0x59, 0x09, 0x01});
  const FrameInfo info = ReadFrameInfo(f.data(), DvSystem::Dv525_60);
  const Timecode expected{1, 9, 59, 29, true};
  EXPECT_EQ(info.timecode, expected);
  // Numbers 0 and 1 are skipped at every minute but each tenth.
  EXPECT_EQ(FrameNumber({1, 10, 0, 0, true}, DvSystem::Dv525_60),
            FrameNumber(expected, DvSystem::Dv525_60) + 1);
  EXPECT_EQ(FrameNumber({1, 11, 0, 2, true}, DvSystem::Dv525_60),
            FrameNumber({1, 10, 59, 29, true}, DvSystem::Dv525_60) + 1);
  // The bit means nothing in 625/50.
  Bytes pal = CleanFrame(12);
  Put(SubcodePack(pal, 0, 0), {0x13, 0x40 | 0x07, 0x58, 0x59, 0x09});
  EXPECT_EQ(ReadFrameInfo(pal.data(), DvSystem::Dv625_50).timecode, Expected625);
}

TEST(SecondsSinceEpoch, CountsCalendarDays) {
  EXPECT_EQ(SecondsSinceEpoch({1970, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(SecondsSinceEpoch({2000, 3, 1, 0, 0, 1}), 951868801);
  EXPECT_EQ(SecondsSinceEpoch({2024, 2, 29, 23, 59, 59}) + 1, SecondsSinceEpoch({2024, 3, 1, 0, 0, 0}));
}

// A clip of frames whose time and timecode advance together, 25 to a second.
struct Clip {
  std::vector<FrameMarks> frames;
  Clip& Add(int count, int startSecond, int startFrame, bool dated = true, bool coded = true) {
    for (int i = 0; i < count; ++i) {
      FrameMarks m;
      const int frame = startFrame + i;
      const int second = startSecond + frame / 25;
      if (dated) m.info.recorded = RecordedAt{2003, 7, 19, 21, static_cast<std::uint8_t>(second / 60),
                                              static_cast<std::uint8_t>(second % 60)};
      if (coded) {
        m.info.timecode = Timecode{10, static_cast<std::uint8_t>(frame / 1500),
                                   static_cast<std::uint8_t>(frame / 25 % 60),
                                   static_cast<std::uint8_t>(frame % 25), false};
      }
      frames.push_back(m);
    }
    return *this;
  }
  FrameMarks& operator[](std::size_t i) { return frames[i]; }
};

TEST(RecordingStarts, SplitsWhereTheRecordingDoesNotContinue) {
  struct Case {
    const char* name;
    std::function<void(Clip&)> make;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"one clip", [](Clip& c) { c.Add(60, 0, 0); }, {0}},
      {"a later date", [](Clip& c) { c.Add(30, 0, 0).Add(30, 600, 0); }, {0, 30}},
      {"an earlier date, the timecode going on", [](Clip& c) { c.Add(30, 600, 0).Add(30, 0, 30); },
       {0, 30}},
      {"a pause: two seconds ahead, the timecode going on",
       [](Clip& c) { c.Add(30, 0, 0).Add(30, 2, 30); }, {0, 30}},
      {"REC START in a continuous clip",
       [](Clip& c) {
         c.Add(60, 0, 0);
         c[17].info.recStart = true;
       },
       {0, 17}},
      {"no dates: by timecode", [](Clip& c) { c.Add(30, 0, 0, false).Add(30, 0, 200, false); },
       {0, 30}},
      {"no dates: timecode going back a little",
       [](Clip& c) { c.Add(30, 0, 0, false).Add(30, 0, 25, false); }, {0, 30}},
      {"no dates: a frame repeated",
       [](Clip& c) { c.Add(30, 0, 0, false).Add(30, 0, 29, false); }, {0}},
      {"dates, then none: by timecode", [](Clip& c) { c.Add(30, 0, 0).Add(30, 0, 31, false); },
       {0, 30}},
      {"ten frames cut out, by time", [](Clip& c) { c.Add(30, 0, 0).Add(30, 0, 40); }, {0}},
      {"ten frames lost between runs, by timecode",
       [](Clip& c) {
         c.Add(30, 0, 0, false).Add(30, 0, 40, false);
         c[30].lostBefore = 10;
       },
       {0}},
      {"a lone wrong date",
       [](Clip& c) {
         c.Add(60, 0, 0);
         c[20].info.recorded->year = 1999;
       },
       {0}},
      {"a lone wrong timecode",
       [](Clip& c) {
         c.Add(60, 0, 0, false);
         c[20].info.timecode->hours = 3;
       },
       {0}},
      {"a frame that says nothing",
       [](Clip& c) {
         c.Add(60, 0, 0);
         c[20].info = {};
       },
       {0}},
      {"a frame that says nothing at a join",
       [](Clip& c) {
         c.Add(30, 0, 0).Add(30, 900, 0);
         c[30].info = {};
       },
       {0, 31}},
      {"a one-frame recording between two", [](Clip& c) { c.Add(20, 0, 0).Add(1, 300, 0).Add(20, 900, 0); },
       {0, 20, 21}},
      {"timecode past midnight",
       [](Clip& c) {
         c.Add(2, 0, 0, false);
         c[0].info.timecode = Timecode{23, 59, 59, 24, false};
         c[1].info.timecode = Timecode{0, 0, 0, 0, false};
       },
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip clip;
    c.make(clip);
    EXPECT_EQ(RecordingStarts(clip.frames, DvSystem::Dv625_50), c.starts);
  }
  EXPECT_TRUE(RecordingStarts({}, DvSystem::Dv625_50).empty());
}

// Each frame's recording as a letter, A for the first; lone frames in lower
// case.
std::string Letters(const std::vector<FrameMarks>& frames, DvSystem system) {
  const RecordingsOfFrames grouped = GroupRecordings(frames, system);
  std::string letters;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const char letter = static_cast<char>('A' + grouped.recording[i]);
    letters += grouped.lone[i] ? static_cast<char>(letter - 'A' + 'a') : letter;
  }
  return letters;
}

// Frames of a and b, taking turns run by run.
std::vector<FrameMarks> Interleaved(const Clip& a, const Clip& b, std::size_t run) {
  std::vector<FrameMarks> frames;
  for (std::size_t at = 0; at < a.frames.size() || at < b.frames.size(); at += run) {
    for (const Clip* clip : {&a, &b}) {
      for (std::size_t i = at; i < std::min(at + run, clip->frames.size()); ++i) {
        frames.push_back(clip->frames[i]);
      }
    }
  }
  return frames;
}

std::string Repeat(const std::string& part, std::size_t times) {
  std::string all;
  while (times-- > 0) all += part;
  return all;
}

TEST(GroupRecordings, FramesThatContinueEachOtherAreOneRecordingWhereverTheyLie) {
  struct Case {
    const char* name;
    std::function<std::vector<FrameMarks>()> make;
    std::string expected;
  };
  // Two recordings ten minutes apart whose timecodes lie an hour apart,
  // with and without dates.
  auto two = [](bool dated) {
    Clip a, b;
    a.Add(49, 0, 0, dated);
    b.Add(49, 600, 90000, dated);
    return std::pair{a, b};
  };
  const Case cases[] = {
      {"alternating one by one",
       [&] {
         auto [a, b] = two(true);
         return Interleaved(a, b, 1);
       },
       Repeat("AB", 49)},
      {"alternating one by one, by timecode alone",
       [&] {
         auto [a, b] = two(false);
         return Interleaved(a, b, 1);
       },
       Repeat("AB", 49)},
      {"in runs of seven",
       [&] {
         auto [a, b] = two(true);
         return Interleaved(a, b, 7);
       },
       Repeat("AAAAAAABBBBBBB", 7)},
      {"a recording on both sides of another",
       [] {
         Clip c;
         c.Add(20, 0, 0).Add(10, 900, 9000).Add(20, 0, 20);
         return c.frames;
       },
       std::string(20, 'A') + std::string(10, 'B') + std::string(20, 'A')},
      {"two frames of another recording in one",
       [] {
         Clip c;
         c.Add(20, 0, 0).Add(2, 900, 9000).Add(20, 0, 20);
         return c.frames;
       },
       std::string(20, 'A') + "BB" + std::string(20, 'A')},
      {"a timecode that the frames of another recording would account for",
       [] {
         Clip c;
         c.Add(50, 0, 0, false).Add(500, 0, 450000, false).Add(50, 0, 300, false);
         return c.frames;
       },
       std::string(50, 'A') + std::string(500, 'B') + std::string(50, 'C')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Letters(c.make(), DvSystem::Dv625_50), c.expected);
  }
}

// Two runs of 25 frames, the second starting at second and frame of the
// clip, with lost frames between them: only every value going on over the
// frames lost joins them. Readable bytes that are no DV lose no frame.
TEST(GroupRecordings, ARecordingGoesOnOnlyWhereEveryValueGoesOnOverTheFramesLost) {
  struct Case {
    const char* name;
    int firstSecond, second, frame;
    std::int64_t lost;
    bool one;
  };
  const Case cases[] = {
      {"foreign data between two recordings whose timecode starts over", 0, 10, 0, 0, false},
      {"frames lost that the clock allows, the timecode starting over", 0, 10, 0, 278, false},
      {"frames lost that the timecode allows, the clock going back", 60, 0, 300, 278, false},
      {"frames lost that both allow", 0, 0, 300, 275, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip clip;
    clip.Add(25, c.firstSecond, 0).Add(25, c.second, c.frame);
    clip[25].lostBefore = c.lost;
    EXPECT_EQ(GroupRecordings(clip.frames, DvSystem::Dv625_50).count, c.one ? 1u : 2u);
  }
}

// One value of a frame made wrong; the first two of the recording time.
struct WrongValue {
  const char* name;
  void (*apply)(FrameInfo&);
};
constexpr WrongValue WrongValues[] = {
    {"a wrong year", [](FrameInfo& f) { f.recorded->year = 1999; }},
    {"a time a second ahead", [](FrameInfo& f) { ++f.recorded->second; }},
    {"a time a second behind", [](FrameInfo& f) { --f.recorded->second; }},
    {"a time an hour ahead", [](FrameInfo& f) { ++f.recorded->hour; }},
    {"a wrong timecode", [](FrameInfo& f) { f.timecode->hours = 3; }},
    {"a timecode a frame behind", [](FrameInfo& f) { --f.timecode->frames; }},
};

// One wrong value splits nothing, wherever the frame stands and however far
// off it is, while the frames around it run on.
TEST(GroupRecordings, ASingleFrameWithOneWrongValueSplitsNothing) {
  for (const WrongValue& edit : WrongValues) {
    for (const std::size_t at : {0, 1, 24, 37, 48, 49}) {
      SCOPED_TRACE(testing::Message() << edit.name << " at frame " << at);
      Clip c;
      // From 21:00:01 and 10:00:01:01 on, so that each edit stays a valid value.
      c.Add(50, 1, 26);
      edit.apply(c[at].info);
      EXPECT_EQ(GroupRecordings(c.frames, DvSystem::Dv625_50).count, 1u);
    }
  }
  // A run of such frames is a recording of its own.
  Clip c;
  c.Add(50, 1, 26);
  for (std::size_t at : {20, 21}) c[at].info.recorded->year = 1999;
  EXPECT_EQ(Letters(c.frames, DvSystem::Dv625_50),
            std::string(20, 'A') + "BB" + std::string(28, 'A'));
}

// Where one recording ends and the next begins, a frame with one wrong value
// belongs to the side whose values it shares most: a pause leaves the
// timecode running on and the clock ten minutes ahead, so that the
// timecode alone cannot tell.
TEST(GroupRecordings, AFrameWithOneWrongValueAtAnEdgeStaysWithItsOwnRecording) {
  for (const WrongValue& edit : std::span(WrongValues).first(2)) {
    for (const std::size_t at : {24, 25}) {
      SCOPED_TRACE(testing::Message() << edit.name << " at frame " << at);
      Clip c;
      c.Add(25, 1, 0).Add(25, 601, 25);
      edit.apply(c[at].info);
      // A last frame a second ahead is no fault: the clock may have ticked.
      std::string letters = Letters(c.frames, DvSystem::Dv625_50);
      letters[at] = static_cast<char>(std::toupper(letters[at]));
      EXPECT_EQ(letters, std::string(25, 'A') + std::string(25, 'B'));
    }
    SCOPED_TRACE(testing::Message() << edit.name << ", the recordings taking turns");
    Clip a, b;
    a.Add(25, 1, 0);
    b.Add(25, 601, 90000);
    edit.apply(b[0].info);
    EXPECT_EQ(Letters(Interleaved(a, b, 1), DvSystem::Dv625_50), "Ab" + Repeat("AB", 24));
  }
}

TEST(GroupRecordings, TimecodeOf525RunsThroughMidnight) {
  for (const bool dropFrame : {false, true}) {
    SCOPED_TRACE(dropFrame ? "drop-frame" : "non-drop-frame");
    std::vector<FrameMarks> frames;
    for (const Timecode t : {Timecode{23, 59, 59, 27}, Timecode{23, 59, 59, 28},
                             Timecode{23, 59, 59, 29}, Timecode{0, 0, 0, 0}, Timecode{0, 0, 0, 1}}) {
      frames.push_back({});
      frames.back().info.timecode = t;
      frames.back().info.timecode->dropFrame = dropFrame;
    }
    EXPECT_EQ(Letters(frames, DvSystem::Dv525_60), "AAAAA");
    // Going back across midnight is no continuation.
    std::swap(frames[0], frames[3]);
    frames.resize(2);
    EXPECT_EQ(Letters(frames, DvSystem::Dv525_60), "AB");
  }
}

}  // namespace
}  // namespace kelmarin
