/*
 * Runs CopyFrames over sources put together from synthetic frames and random bytes, and checks the
 * frames written, the progress reports and the failure flags. Most tests go through RunPlainScan,
 * which gives back all three in an Outcome; the last two call CopyFrames directly because they
 * need callbacks of their own. Expected positions follow one rule: a frame found moves the scan to
 * that frame's end, and a search without one moves it on by FrameSize.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/recover.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"

namespace kelmarin::test {

// GoogleTest finds this by the namespace of its argument, a lookup that would not see into the
// unnamed namespace below. Failed comparisons then show positions and counts.
void PrintTo(const Report& r, std::ostream* os) {
  *os << "(" << r.position << ", " << r.frames << ")";
}

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) Append(all, part);
  return all;
}

Bytes Foreign(std::size_t n, std::uint32_t seed = 99) { return RandomBytes(n, seed); }

struct ReportCase {
  const char* name;
  Bytes source;
  Bytes expectedOutput;
  std::vector<Report> expectedReports;
};

TEST(CopyFrames, ReportsAndOutputOfTypicalSources) {
  const Bytes f1 = MakeFrame(1), f2 = MakeFrame(2), f3 = MakeFrame(3);
  // One search tries offsets 0 to 144000 from where it stands, both included. A frame at 144000 is
  // therefore found at once and reported at its end, 288000; one at 144001 takes a second search
  // after the report (144000, 0). The last position may lie beyond the source: five bytes left at
  // 432100 still give 576100. Even an empty source gets one report.
  const ReportCase cases[] = {
      {"contiguous frames from offset 0",
       Concat({f1, f2, f3}),
       Concat({f1, f2, f3}),
       {{144000, 1}, {288000, 2}, {432000, 3}}},
      {"100 foreign bytes, 3 frames, 5 bytes",
       Concat({Foreign(100), f1, f2, f3, Foreign(5)}),
       Concat({f1, f2, f3}),
       {{144100, 1}, {288100, 2}, {432100, 3}, {576100, 3}}},
      {"chunk headers and an index",
       Concat({Foreign(8), f1, Foreign(8), f2, Foreign(16000)}),
       Concat({f1, f2}),
       {{144008, 1}, {288016, 2}, {432016, 2}}},
      {"frame at the last candidate", Concat({Foreign(144000), f1}), f1, {{288000, 1}}},
      {"frame just past the last candidate",
       Concat({Foreign(144001), f1}),
       f1,
       {{144000, 0}, {288001, 1}}},
      {"no frame at all",
       Foreign(500000),
       {},
       {{144000, 0}, {288000, 0}, {432000, 0}, {576000, 0}}},
      {"empty source", {}, {}, {{144000, 0}}},
      {"truncated last frame",
       Concat({f1, f2, Bytes(f3.begin(), f3.begin() + 100000)}),
       Concat({f1, f2}),
       {{144000, 1}, {288000, 2}, {432000, 2}}},
      {"one frame and one byte", Concat({f1, Foreign(1)}), f1, {{144000, 1}, {288000, 1}}},
      {"525/60 material",
       Concat({MakeFrame525(1), MakeFrame525(2), MakeFrame525(3)}),
       {},
       {{144000, 0}, {288000, 0}, {432000, 0}}},
      {"all zeros", Bytes(300000, 0), {}, {{144000, 0}, {288000, 0}, {432000, 0}}},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunPlainScan(c.source);
    EXPECT_EQ(run.reports, c.expectedReports);
    EXPECT_TRUE(run.output == c.expectedOutput);
    EXPECT_EQ(run.result.frames, static_cast<std::int64_t>(c.expectedOutput.size() / FrameSize));
    EXPECT_FALSE(run.result.readFailed);
    EXPECT_FALSE(run.result.writeFailed);
  }
}

TEST(CopyFrames, OverlappingFramesYieldOnlyTheFirst) {
  // The second frame's identification sits in the first one's payload.
  Bytes source = Concat({MakeFrame(1), Foreign(60000)});
  // A frame from 50010 would end at 194010, inside the 204000 bytes, so it is passed over for its
  // overlap and not for want of data.
  LayFrameIds(source.data() + 50010);
  // Taken after the identifications are laid, because they change bytes of the first frame too.
  const Bytes first(source.begin(), source.begin() + FrameSize);
  const Outcome run = RunPlainScan(source);
  EXPECT_TRUE(run.output == first);
  EXPECT_EQ(run.result.frames, 1);
}

TEST(CopyFrames, ShortSourceAfterLongOneGetsNoStaleBytes) {
  const Bytes frame = MakeFrame(4);
  EXPECT_EQ(RunPlainScan(Concat({frame, frame})).result.frames, 2);
  // The same bytes less the last ten: the window's old tail would complete it.
  const Outcome run = RunPlainScan(Bytes(frame.begin(), frame.end() - 10));
  EXPECT_EQ(run.result.frames, 0);
  EXPECT_TRUE(run.output.empty());
}

TEST(CopyFrames, FailedWriteStopsTheScanAndIsReported) {
  const Bytes source = Concat({MakeFrame(1), MakeFrame(2), MakeFrame(3)});
  // The limit of 216000 bytes has room for the first frame but not for the second, which is
  // neither counted nor reported.
  const Outcome run = RunPlainScan(source, {}, FrameSize + FrameSize / 2);
  EXPECT_TRUE(run.result.writeFailed);
  EXPECT_EQ(run.result.frames, 1);
  EXPECT_EQ(run.reports, (std::vector<Report>{{144000, 1}}));
}

TEST(CopyFrames, UnreadableStretchIsReportedAndTheScanGoesOn) {
  const Bytes f1 = MakeFrame(1), f2 = MakeFrame(2);
  const Bytes source = Concat({f1, Foreign(600000), f2});
  // The stretch lies among the foreign bytes between 144000 and 744000, so both frames can still
  // be had whole.
  const Outcome run = RunPlainScan(source, {{300000, 300512}});
  EXPECT_TRUE(run.result.readFailed);
  EXPECT_FALSE(run.result.writeFailed);
  EXPECT_TRUE(run.output == Concat({f1, f2}));
}

TEST(CopyFrames, NestedScanFromAReportLeavesTheOuterScanIntact) {
  const Bytes outerData = Concat({Foreign(1000), MakeFrame(1), Foreign(7), MakeFrame(2)});
  const Bytes innerData = Concat({MakeFrame(3), Foreign(3), MakeFrame(4)});
  MemorySource outer(outerData);
  MemoryOutput outerOut;
  bool nested = false;
  const ScanResult result =
      CopyFrames(outer, outerOut, outer.Size(), [&](std::int64_t, std::int64_t) {
        // Only the first report starts the inner scan. By then the outer one is under way and has
        // a second frame to find, which it would miss if the two shared their buffer.
        if (std::exchange(nested, true)) return;
        EXPECT_EQ(RunPlainScan(innerData).result.frames, 2);
      });
  EXPECT_EQ(result.frames, 2);
  EXPECT_TRUE(outerOut.bytes == Concat({Bytes(outerData.begin() + 1000, outerData.begin() + 145000),
                                        Bytes(outerData.end() - FrameSize, outerData.end())}));
}

// Stretches of blocks are told only in the bytes that no frame takes: a
// look into the bytes in front of a frame, whatever their length, that
// finds the frame's own first blocks tells nothing (a clean AVI's sound
// between frames would make the rejoin read it all again), and another
// frame's blocks there are told.
TEST(CopyFrames, TellsOfBlocksOnlyOutsideTheFramesWritten) {
  const Bytes frame = CameraFrame(0, 0x00, 1, 0x03, 5);
  auto blocksAt = [](const Bytes& source) {
    MemorySource in(source);
    MemoryOutput out;
    ScanOptions options;
    options.family = true;
    std::vector<std::int64_t> at;
    options.blocksAt = [&](std::int64_t offset) { at.push_back(offset); };
    CopyFrames(
        in, out, in.Size(), [](std::int64_t, std::int64_t) {}, options);
    return at;
  };
  // Steps of half a block shift the following frame against the places where the scan looks, over
  // a full PieceReach.
  for (std::size_t gap = 7600; gap < 7600 + PieceReach; gap += 40) {
    SCOPED_TRACE(gap);
    EXPECT_TRUE(blocksAt(Concat({frame, Foreign(gap), frame, frame})).empty());
  }
  // Offset 40000 is the start of block 500, so the piece consists of whole blocks but is too short
  // for a frame.
  const Bytes piece(frame.begin() + 40000, frame.begin() + 40000 + 2 * PieceReach);
  const std::vector<std::int64_t> told =
      blocksAt(Concat({frame, Foreign(7000), piece, Foreign(700), frame}));
  ASSERT_EQ(told.size(), 1u);
  // The told offset may be anywhere in the piece, not just at its start.
  EXPECT_GE(told[0], FrameSize + 7000);
  EXPECT_LT(told[0], FrameSize + 7000 + 2 * PieceReach);
}

}  // namespace
}  // namespace kelmarin::test
