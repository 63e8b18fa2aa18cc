// Frames of the DV family: what a channel says it is, and frames of two or
// four channels found, written and lost whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/recordings.h"
#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"
#include "tests/core/memory_lender.h"

namespace kelmarin {
namespace {

using test::Bytes;

constexpr int ChannelBytes = 144000;
constexpr int SequenceBytes = 12000;

// The low nibble of the second identification byte: FSC, FSP and two ones.
constexpr std::uint8_t ChannelNibble[] = {0x7, 0xF, 0x3, 0xB};

struct Said {
  int stype = 0x00;  // VAUX source pack; -1: none
  int apt = 0;       // header
  int channel = 0;
  int packSequences = 12;  // how many sequences carry the source pack
  int copies = 6;          // and how many copies each, two to a VAUX block
};

// A channel over random payload with empty pack blocks, whose blocks and
// packs say what said says.
Bytes Channel(const Said& said, std::uint32_t seed) {
  Bytes c = test::MakeFrame(seed);
  for (int s = 0; s < 12; ++s) {
    std::uint8_t* sequence = c.data() + s * SequenceBytes;
    for (int b = 0; b < 150; ++b) {
      sequence[b * 80 + 1] =
          static_cast<std::uint8_t>((sequence[b * 80 + 1] & 0xF0) | ChannelNibble[said.channel]);
    }
    sequence[4] = static_cast<std::uint8_t>((sequence[4] & 0xF8) | said.apt);
    for (int b = 1; b <= 5; ++b) std::fill(sequence + b * 80 + 3, sequence + b * 80 + 80, 0xFF);
    if (said.stype >= 0 && s < said.packSequences) {
      for (int copy = 0; copy < said.copies; ++copy) {
        std::uint8_t* pack = sequence + (3 + copy / 2) * 80 + 3 + 5 * (copy % 2 * 9);
        pack[0] = 0x60;
        pack[3] = static_cast<std::uint8_t>(0xC0 | said.stype);
      }
    }
  }
  return c;
}

// A frame of channels first to first + count - 1 of a kind.
Bytes Frame(int stype, int channels, std::uint32_t seed, int first = 0) {
  Bytes f;
  for (int c = 0; c < channels; ++c) {
    test::Append(f, Channel({stype, 1, first + c}, seed * 8 + static_cast<std::uint32_t>(c)));
  }
  return f;
}

TEST(ReadFrameInfo, TellsKindAndChannelByMostCopies) {
  struct Case {
    const char* name;
    Said said;
    FrameKind kind;
  };
  const Case cases[] = {
      {"DV: STYPE 0, APT 0", {0x00, 0, 0}, FrameKind::Dv},
      {"DVCPRO: STYPE 0, APT 1", {0x00, 1, 0}, FrameKind::Dvcpro},
      {"DVCPRO50", {0x04, 1, 1}, FrameKind::Dvcpro50},
      {"DVCPRO HD 1080", {0x14, 1, 3}, FrameKind::DvcproHd1080},
      {"DVCPRO HD 720p", {0x18, 1, 2}, FrameKind::DvcproHd720},
      {"a type of no member", {0x1F, 1, 0}, FrameKind::Unknown},
      {"no source pack", {-1, 1, 0}, FrameKind::Unknown},
      // Half as many copies as sequences tell the kind; noise has hardly any.
      {"five copies", {0x04, 1, 0, 5, 1}, FrameKind::Unknown},
      {"six copies", {0x04, 1, 0, 6, 1}, FrameKind::Dvcpro50},
      {"the copies of one sequence", {0x04, 1, 0, 1}, FrameKind::Dvcpro50},
  };
  for (const Case& c : cases) {
    const Bytes channel = Channel(c.said, 7);
    for (const detail::ReadPath path : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", path " << static_cast<int>(path));
      const FrameInfo info = detail::ReadFrameInfo(channel.data(), DvSystem::Dv625_50, path);
      EXPECT_EQ(info.kind, c.kind);
      EXPECT_EQ(info.channel, c.said.channel);
    }
  }
}

// One header or pack that says otherwise is outvoted: a damaged header once
// made another tool read DV as 4:2:2.
TEST(ReadFrameInfo, OneCopyThatDisagreesDoesNotDecide) {
  Bytes c = Channel({0x00, 0, 0}, 9);
  c[3 * 80 + 3 + 3] = 0xC4;                             // one source pack says DVCPRO50
  c[4] = static_cast<std::uint8_t>((c[4] & 0xF8) | 1);  // one header says SMPTE
  c[1] = static_cast<std::uint8_t>((c[1] & 0xF0) | ChannelNibble[1]);
  const FrameInfo info = ReadFrameInfo(c.data(), DvSystem::Dv625_50);
  EXPECT_EQ(info.kind, FrameKind::Dv);
  EXPECT_EQ(info.channel, 0);
}

struct FamilyScan {
  test::Outcome outcome;
  std::vector<std::int64_t> lost;
  std::vector<FrameInfo> infos;
  std::vector<std::int64_t> salvaged;
  int takenAhead = 0;  // channels taken as found ahead of the scan
};

// With ahead, the scan takes the source in lent pieces and the channels found
// in them ahead of it.
FamilyScan ScanFamily(const Bytes& data, bool family = true,
                      std::vector<ByteStretch> unreadable = {}, bool salvage = false,
                      bool ahead = false) {
  FamilyScan scan;
  scan.outcome = test::RunScan(
      data, {}, INT64_MAX, DvSystem::Dv625_50,
      [&](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r, ScanOptions options) {
        options.family = family;
        options.frameLost = [&](std::int64_t at) { scan.lost.push_back(at); };
        options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) {
          scan.infos.push_back(info);
        };
        if (!unreadable.empty()) {
          options.unreadableIn = [&](std::int64_t begin, std::int64_t end,
                                     std::vector<ByteStretch>& into) {
            for (const ByteStretch& u : unreadable) {
              if (u.offset < end && begin < u.offset + u.length) into.push_back(u);
            }
          };
          options.salvage = salvage;
          options.frameSalvaged = [&](std::int64_t at, std::int64_t, int) {
            scan.salvaged.push_back(at);
          };
        }
        if (ahead) {
          test::MemoryLender lender(data, {4 << 20}, DvSystem::Dv625_50);
          const ScanOutcome outcome = CopyFrames(lender, o, n, r, options);
          scan.takenAhead = lender.taken;
          return outcome;
        }
        return CopyFrames(s, o, n, r, options);
      });
  return scan;
}

// The scan that takes channels found ahead finds what the one that tests
// them all does, down to what each frame says; it returns how many it took.
int ExpectSameAhead(const Bytes& source, const FamilyScan& tested) {
  const FamilyScan ahead = ScanFamily(source, true, {}, false, true);
  EXPECT_EQ(ahead.outcome.output, tested.outcome.output);
  EXPECT_EQ(ahead.outcome.frameOffsets, tested.outcome.frameOffsets);
  EXPECT_EQ(ahead.outcome.reports, tested.outcome.reports);
  EXPECT_EQ(ahead.lost, tested.lost);
  EXPECT_TRUE(ahead.infos == tested.infos);
  return ahead.takenAhead;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) test::Append(all, p);
  return all;
}

TEST(CopyFrames, FindsFramesOfTwoAndFourChannelsWhole) {
  struct Case {
    const char* name;
    int stype;
    int channels;
    int first;
  };
  const Case cases[] = {{"DVCPRO50", 0x04, 2, 0},
                        {"DVCPRO HD 1080", 0x14, 4, 0},
                        {"DVCPRO HD 720p on channels 0-1", 0x18, 2, 0},
                        {"DVCPRO HD 720p on channels 2-3", 0x18, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = Frame(c.stype, c.channels, 1, c.first),
                b = Frame(c.stype, c.channels, 2, c.first);
    const Bytes source = Join({test::RandomBytes(5001, 1), a, test::RandomBytes(777, 2), b, a});
    const FamilyScan scan = ScanFamily(source);
    EXPECT_EQ(scan.outcome.output, Join({a, b, a}));
    EXPECT_EQ(scan.outcome.result.frames, 3);
    EXPECT_EQ(scan.outcome.result.bytes, 3 * c.channels * ChannelBytes);
    const std::int64_t second = 5001 + static_cast<std::int64_t>(a.size()) + 777;
    EXPECT_EQ(
        scan.outcome.frameOffsets,
        (std::vector<std::int64_t>{5001, second, second + static_cast<std::int64_t>(b.size())}));
    EXPECT_TRUE(scan.lost.empty());
    ASSERT_EQ(scan.infos.size(), 3u);
    EXPECT_EQ(scan.infos[0].channels, c.channels);
    // Every partner, and the whole frame right behind another.
    EXPECT_GE(ExpectSameAhead(source, scan), 3 * (c.channels - 1) + 1);
  }
}

// Whatever goes wrong with a channel, the frames around it come out whole and
// the frame it belongs to is lost once, with nothing of it written.
TEST(CopyFrames, AFrameMissingAChannelIsLostAndTheRestStayWhole) {
  const Bytes a = Frame(0x04, 2, 1), b = Frame(0x04, 2, 2), c = Frame(0x04, 2, 3);
  Bytes broken = b;
  broken[ChannelBytes + 3 * SequenceBytes + 40 * 80 + 2] ^= 0x55;  // a block ID of channel 1
  const Bytes firstOnly(b.begin(), b.begin() + ChannelBytes);
  const Bytes secondOnly(b.begin() + ChannelBytes, b.end());
  const std::int64_t frame = 2 * ChannelBytes;
  struct Case {
    const char* name;
    Bytes source;
    Bytes output;
    std::vector<std::int64_t> lost;
  };
  const Case cases[] = {
      {"a broken block ID in channel 1", Join({a, broken, c}), Join({a, c}), {frame}},
      {"channel 1 cut out", Join({a, firstOnly, c}), Join({a, c}), {frame}},
      {"channel 0 cut out", Join({a, secondOnly, c}), Join({a, c}), {frame}},
      {"the source ends after channel 0", Join({a, c, firstOnly}), Join({a, c}), {2 * frame}},
      {"two channels 0 in a row", Join({firstOnly, a}), a, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FamilyScan scan = ScanFamily(k.source);
    EXPECT_EQ(scan.outcome.output, k.output);
    EXPECT_EQ(scan.lost, k.lost);
    ExpectSameAhead(k.source, scan);
  }
}

// Every channel of frame f says timecode 10:00:00:ff in each subcode slot.
Bytes Coded(Bytes f, int ff) {
  for (std::size_t sequence = 0; sequence < f.size() / SequenceBytes; ++sequence) {
    for (int n = 0; n < 12; ++n) {
      std::uint8_t* pack = f.data() + sequence * SequenceBytes + (1 + n / 6) * 80 + 6 + 8 * (n % 6);
      const std::uint8_t timecode[] = {0x13, static_cast<std::uint8_t>(ff / 10 << 4 | ff % 10), 0,
                                       0, 0x10};
      std::copy(std::begin(timecode), std::end(timecode), pack);
    }
  }
  return f;
}

// A fragment's edge on a card leaves channel 0 of one frame before the other
// channels of another, every identification fitting: what the channels say
// tells that they are no frame. The frames around come out whole.
TEST(CopyFrames, ChannelsOfTwoFramesAreNoFrame) {
  struct Case {
    const char* name;
    int stype, channels, otherStype, otherTimecode;
  };
  const Case cases[] = {
      {"DVCPRO50, another timecode", 0x04, 2, 0x04, 7},
      {"DVCPRO HD 1080, another timecode", 0x14, 4, 0x14, 7},
      {"DVCPRO50 before DVCPRO HD 720p, the same timecode", 0x04, 2, 0x18, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes a = Coded(Frame(k.stype, k.channels, 1), 0);
    const Bytes b = Coded(Frame(k.stype, k.channels, 2), 1);
    const Bytes other = Coded(Frame(k.otherStype, k.channels, 3), k.otherTimecode);
    const Bytes c = Coded(Frame(k.stype, k.channels, 4), 2);
    const Bytes spliced = Join({Bytes(b.begin(), b.begin() + ChannelBytes),
                                Bytes(other.begin() + ChannelBytes, other.end())});
    const Bytes source = Join({a, spliced, c});
    const FamilyScan scan = ScanFamily(source);
    EXPECT_EQ(scan.outcome.output, Join({a, c}));
    EXPECT_EQ(scan.lost, (std::vector<std::int64_t>{static_cast<std::int64_t>(a.size())}));
    ExpectSameAhead(source, scan);
  }
}

// The window program knows one channel as a frame, and a DV25 source comes
// out the same either way.
TEST(CopyFrames, WithoutTheFamilyAChannelIsAFrameAndDv25IsTheSameEitherWay) {
  const Bytes fifty = Join({Frame(0x04, 2, 1), test::RandomBytes(999, 3), Frame(0x04, 2, 2)});
  const FamilyScan channels = ScanFamily(fifty, false);
  EXPECT_EQ(channels.outcome.result.frames, 4);
  EXPECT_EQ(channels.outcome.output.size(), 4u * ChannelBytes);

  Bytes dv25 = test::RandomBytes(3333, 4);
  for (std::uint32_t i = 0; i < 6; ++i) {
    test::Append(dv25, i % 2 ? Channel({0x00, 0, 0}, i) : test::MakeFrame(i));
    test::Append(dv25, test::RandomBytes(i * 100, i));
  }
  const FamilyScan with = ScanFamily(dv25, true), without = ScanFamily(dv25, false);
  EXPECT_EQ(with.outcome.output, without.outcome.output);
  EXPECT_EQ(with.outcome.reports, without.outcome.reports);
  EXPECT_EQ(with.outcome.frameOffsets, without.outcome.frameOffsets);
  EXPECT_EQ(with.outcome.result.frames, 6);
}

// Bytes lost in channel 1 of the second frame: without salvage the frame is
// lost once; with it, the frame is rebuilt from channel 1 of the frame
// before, and comes out with both channels.
TEST(CopyFrames, SalvageRebuildsTheChannelThatLostBytesFromTheSameChannelBefore) {
  const Bytes a = Frame(0x04, 2, 1), b = Frame(0x04, 2, 2), c = Frame(0x04, 2, 3);
  const std::int64_t frame = 2 * ChannelBytes;
  for (const int channel : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "channel " << channel);
    Bytes source = Join({a, b, c});
    const ByteStretch bad{frame + channel * ChannelBytes + 5 * SequenceBytes + 1000, 1024};
    std::fill_n(source.begin() + bad.offset, bad.length, 0);

    const FamilyScan lost = ScanFamily(source, true, {bad}, false);
    EXPECT_EQ(lost.outcome.output, Join({a, c}));
    EXPECT_EQ(lost.lost, std::vector<std::int64_t>{frame});

    const FamilyScan salvaged = ScanFamily(source, true, {bad}, true);
    ASSERT_EQ(salvaged.outcome.output.size(), 3u * frame);
    EXPECT_EQ(salvaged.salvaged, std::vector<std::int64_t>{frame});
    EXPECT_TRUE(salvaged.lost.empty());
    const auto out = salvaged.outcome.output.begin();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), out + 2 * frame));
    // The channel that kept its bytes is as it was; the other passes the
    // frame test again, with the blocks it lost taken from the frame before.
    const int whole = 1 - channel;
    EXPECT_TRUE(std::equal(b.begin() + whole * ChannelBytes, b.begin() + (whole + 1) * ChannelBytes,
                           out + frame + whole * ChannelBytes));
    EXPECT_TRUE(IsFrameAt(salvaged.outcome.output.data(), frame + channel * ChannelBytes));
    ASSERT_EQ(salvaged.infos.size(), 3u);
    EXPECT_EQ(salvaged.infos[1].channels, 2);
    EXPECT_GT(salvaged.infos[1].videoConcealed, 0);
  }
}

TEST(RecordingStarts, AChangeOfKindStartsARecordingAndUnknownSplitsNothing) {
  std::vector<FrameMarks> frames(8);
  const FrameKind kinds[] = {FrameKind::Dv,       FrameKind::Unknown,     FrameKind::Dv,
                             FrameKind::Dvcpro50, FrameKind::Dvcpro50,    FrameKind::Unknown,
                             FrameKind::Dvcpro50, FrameKind::DvcproHd1080};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].info.timecode = Timecode{10, 0, 0, static_cast<std::uint8_t>(i)};
    frames[i].info.kind = kinds[i];
  }
  EXPECT_EQ(RecordingStarts(frames, DvSystem::Dv625_50), (std::vector<std::size_t>{0, 3, 7}));
}

// A single DV frame among the frames of a DVCPRO50 recording (one frame of
// another file on a disk image) is a recording of its own, whatever it says:
// filed into the DVCPRO50 one, it would misalign that recording's file.
TEST(GroupRecordings, AFrameOfAnotherKindBetweenARecordingsFramesStaysApart) {
  struct Case {
    const char* name;
    std::uint8_t second;  // of the DV frame's timecode
  };
  const Case cases[] = {{"the same timecode as its place", 5}, {"an unrelated timecode", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FrameMarks> frames(10);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      frames[i].info.timecode = Timecode{10, 0, 0, static_cast<std::uint8_t>(i)};
      frames[i].info.recorded = RecordedAt{2009, 5, 2, 14, 10, 7};
      frames[i].info.kind = FrameKind::Dvcpro50;
    }
    frames[5].info.kind = FrameKind::Dv;
    frames[5].info.timecode->frames = c.second;
    const RecordingsOfFrames grouped = GroupRecordings(frames, DvSystem::Dv625_50);
    EXPECT_EQ(grouped.count, 2u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(grouped.recording[i], i == 5 ? 1u : 0u) << i;
    }
    EXPECT_FALSE(grouped.lone[5]);
  }
}

// 720p pictures share a timecode two by two: that goes on, not back.
TEST(RecordingStarts, PicturesOf720pShareATimecode) {
  std::vector<FrameMarks> frames(10);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].info.timecode = Timecode{10, 0, 0, static_cast<std::uint8_t>(i / 2)};
    frames[i].info.kind = FrameKind::DvcproHd720;
  }
  EXPECT_EQ(RecordingStarts(frames, DvSystem::Dv625_50), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace kelmarin
