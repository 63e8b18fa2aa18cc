// The fast scan against the window-by-window reference, on inputs built to
// hit its edges: frames around the candidate limits and the read buffer's
// edges, near misses that only the last block gives away, unreadable
// stretches; for both systems, with the frames' offsets and the unreadable
// windows the scan hands out.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "core/frame_layout.h"
#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"
#include "tests/core/memory_lender.h"
#include "tests/core/reference_scan.h"

namespace kelmarin::test {
namespace {

// The two makers yield frames of different lengths, so callers take sizes from FrameSizeOf(system)
// and not from FrameSize, which is the 625/50 length of 144000 bytes.
Bytes Frame(DvSystem system, std::uint32_t seed) {
  return system == DvSystem::Dv525_60 ? MakeFrame525(seed) : MakeFrame(seed);
}

DvSystem Other(DvSystem system) {
  return system == DvSystem::Dv525_60 ? DvSystem::Dv625_50 : DvSystem::Dv525_60;
}

const char* Name(DvSystem system) { return system == DvSystem::Dv525_60 ? "525/60" : "625/50"; }

// A frame that passes every check but the identification of its last block.
Bytes NearMiss(DvSystem system, std::uint32_t seed, int byte) {
  Bytes frame = Frame(system, seed);
  // The byte must be 0, 1 or 2, the three that identify a block; the top bit of each is a tested
  // one. In a 625/50 frame the flip lands at 144000 - 80 + byte, so 143920 for byte 0, and every
  // block before it still matches.
  frame[static_cast<std::size_t>(FrameSizeOf(system) - DifBlockSize + byte)] ^= 0x80;
  return frame;
}

// The count n may not exceed the size of b, since the end iterator is formed without a check.
Bytes Cut(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// The bad ranges are half-open pairs of byte offsets into data, and capacity is how many bytes the
// output takes before it is full; the default amounts to no limit.
struct Case {
  std::string name;
  Bytes data;
  BadRanges bad;
  std::int64_t capacity = INT64_MAX;
};

std::vector<Case> AdversarialCases(DvSystem system) {
  const std::size_t frameSize = static_cast<std::size_t>(FrameSizeOf(system));
  const int sequences = SequencesPerFrameOf(system);
  std::vector<Case> cases;
  // Each case is the plain concatenation of its parts, so an offset into the data is the sum of
  // the lengths before it. An empty list gives the empty source.
  auto add = [&](std::string name, std::initializer_list<Bytes> parts, BadRanges bad = {},
                 std::int64_t capacity = INT64_MAX) {
    Bytes data;
    for (const Bytes& part : parts) Append(data, part);
    cases.push_back({std::move(name), std::move(data), std::move(bad), capacity});
  };
  const Bytes f1 = Frame(system, 1), f2 = Frame(system, 2), f3 = Frame(system, 3);
  // The leads sit one byte to either side of a whole frame as well as on it, so the first frame
  // falls just inside, on and just past a limit that is counted in frame lengths.
  for (const std::size_t lead : {std::size_t{0}, std::size_t{1}, frameSize - 1, frameSize,
                                 frameSize + 1, std::size_t{200000}, 2 * frameSize}) {
    add("frame after " + std::to_string(lead) + " foreign bytes", {RandomBytes(lead, 5), f1, f2});
  }
  add("contiguous frames", {f1, f2, f3, f1, f2, f3, f1, f2, f3, f1});
  add("frames with odd gaps",
      {RandomBytes(17, 1), f1, RandomBytes(80, 2), f2, RandomBytes(frameSize - 1, 3), f3,
       RandomBytes(1, 4), f1, RandomBytes(100003, 5), f2});
  {
    // Both frames are valid and share bytes. The second starts at 50010, which is 625 blocks and
    // 10 bytes in, so its identifications fall on payload bytes 10 to 12 of the first frame's
    // blocks and spoil none of them. The 70000 random bytes make room for its tail: 50010 + 144000
    // = 194010 fits in 214000. With 70 bytes in front, the first frame starts at residue 70 of the
    // block size and the second at 50080, residue 0.
    Bytes overlapping = f1;
    Append(overlapping, RandomBytes(70000, 6));
    LayFrameIds(overlapping.data() + 50010, sequences);
    // A 525/60 frame passes only with the flag clear in every sequence, and the header bytes here
    // are leftover payload, so the flag has to be set to suit the system.
    SetDsf(overlapping.data() + 50010, sequences, system == DvSystem::Dv625_50);
    add("overlapping frames", {overlapping, f2});
    // The later frame's block lies earlier in the search's stripe.
    add("overlapping frames found out of order", {RandomBytes(70, 10), overlapping, f2});
  }
  add("near misses failing in the last block",
      {NearMiss(system, 7, 0), RandomBytes(3, 8), NearMiss(system, 8, 1), NearMiss(system, 9, 2),
       f1});
  {
    // Near misses at every residue of the block size, then a real frame.
    Bytes tiled;
    // A frame is a whole number of blocks, so only the random gaps shift the residue, and they add
    // up: 1, 8, 15 and 22 bytes put the first four decoys at residues 1, 9, 24 and 46. The
    // remainder r % 3 takes turns among the three identification bytes for the broken one.
    for (int r = 0; r < DifBlockSize; r += 7) {
      Append(tiled, RandomBytes(static_cast<std::size_t>(r) + 1, static_cast<std::uint32_t>(r)));
      Append(tiled, NearMiss(system, static_cast<std::uint32_t>(100 + r), r % 3));
    }
    add("decoys tiled at many residues", {tiled, f2});
  }
  {
    // 525/60 frames whose header blocks say 625/50 in one sequence only.
    Bytes wrongFlag;
    // The flagged sequence is 0, 3, 6 and 9 in turn, so a test that looks at the first header
    // alone would let three of the four frames through. A sequence is 12000 bytes, and the flag is
    // the top bit of byte 3 of its header block.
    for (int s = 0; s < 10; s += 3) {
      Bytes frame = MakeFrame525(static_cast<std::uint32_t>(s));
      frame[static_cast<std::size_t>(s) * 12000 + 3] |= 0x80;
      Append(wrongFlag, frame);
    }
    add("525/60 frames with one sequence flagged 625/50", {wrongFlag, f3});
  }
  add("all zeros", {Bytes(700001, 0)});
  add("all 0xFF", {Bytes(700001, 0xFF)});
  // Cutting one byte off f2 takes payload only: all its identifications survive, and its frame
  // length reaches one byte into f3. The 1000 bytes at the end hold twelve whole blocks and end
  // the data long before a frame could be complete.
  add("truncated frames", {f1, Cut(f2, frameSize - 1), f3, Cut(f1, 1000)});
  const DvSystem other = Other(system);
  add(std::string("material of the other system only"),
      {Frame(other, 1), Frame(other, 2), Frame(other, 3), Frame(other, 4)});
  add("both systems mixed",
      {Frame(other, 1), f1, Frame(other, 2), RandomBytes(9, 9), f2, Frame(other, 3), f3, f1});
  add("empty source", {});
  add("a few bytes", {RandomBytes(99, 1)});
  // The gaps run 0, 37001, 74002 and so on, wrapped at 200000, so the frames start at changing
  // residues and the first one starts at 0. At 625/50 the third frame spans 399003 to 543003,
  // which puts the stretch at 500000 within it.
  const Bytes many = [&] {
    Bytes b;
    for (std::uint32_t i = 0; i < 12; ++i) {
      Append(b, RandomBytes(i * 37001 % 200000, i));
      Append(b, Frame(system, i));
    }
    return b;
  }();
  add("unreadable stretch inside a frame", {many}, {{500000, 500512}});
  add("unreadable stretches at the start and the end", {many},
      {{0, 4096},
       {static_cast<std::int64_t>(many.size()) - 100, static_cast<std::int64_t>(many.size())}});
  add("unreadable long stretch", {many}, {{300000, 900000}});
  add("unreadable stretches across window edges", {many},
      {{FrameSize - 8, FrameSize + 8}, {3 * FrameSize - 1, 3 * FrameSize + 1}});
  // There is room for five whole frames and 77 bytes of the sixth, so the write fails partway
  // through a frame and not between two.
  add("disk full in the middle", {many}, {}, 5 * static_cast<std::int64_t>(frameSize) + 77);
  return cases;
}

constexpr DvSystem Systems[] = {DvSystem::Dv625_50, DvSystem::Dv525_60};

TEST(FastScan, MatchesTheReferenceForEveryBufferSize) {
  // Every size exceeds one window, the smallest by a single byte, which leaves next to nothing to
  // read ahead. The uneven sizes move the buffer's edges to different places relative to the
  // frames.
  const std::int64_t bufferSizes[] = {WindowSize + 1, WindowSize + 16, WindowSize + 144001,
                                      3 * WindowSize + 5, WindowSize + (1 << 20)};
  for (const DvSystem system : Systems) {
    for (const Case& c : AdversarialCases(system)) {
      // The reference takes no buffer, so one run per case serves as the expected outcome for all
      // the buffer sizes.
      const Outcome expected = RunScan(
          c.data, c.bad, c.capacity, system,
          [](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
             const ScanOptions& options) { return ReferenceCopyFrames(s, o, n, r, options); });
      for (const std::int64_t bufferSize : bufferSizes) {
        SCOPED_TRACE(std::string(Name(system)) + ", " + c.name + ", buffer " +
                     std::to_string(bufferSize));
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize));
        const Outcome fast = RunScan(c.data, c.bad, c.capacity, system,
                                     [&](ScanSource& s, ScanOutput& o, std::int64_t n,
                                         const ScanReport& r, const ScanOptions& options) {
                                       return detail::CopyFramesWith(buffer, s, o, n, r, options);
                                     });
        EXPECT_EQ(fast.reports, expected.reports);
        EXPECT_TRUE(fast.output == expected.output);
        EXPECT_EQ(fast.result.frames, expected.result.frames);
        EXPECT_EQ(fast.result.readFailed, expected.result.readFailed);
        EXPECT_EQ(fast.result.writeFailed, expected.result.writeFailed);
        EXPECT_EQ(fast.frameOffsets, expected.frameOffsets);
        EXPECT_EQ(fast.unreadable, expected.unreadable);
      }
    }
  }
}

// Each offset handed out must point at the frame's bytes in the source, in
// the order they went out.
TEST(FastScan, FrameOffsetsPointAtTheBytesWritten) {
  for (const DvSystem system : Systems) {
    for (const Case& c : AdversarialCases(system)) {
      SCOPED_TRACE(std::string(Name(system)) + ", " + c.name);
      const Outcome o =
          RunScan(c.data, c.bad, c.capacity, system,
                  [](ScanSource& s, ScanOutput& out, std::int64_t n, const ScanReport& r,
                     const ScanOptions& options) { return CopyFrames(s, out, n, r, options); });
      const auto frameSize = static_cast<std::size_t>(FrameSizeOf(system));
      // A full disk leaves part of one more frame behind, not announced.
      ASSERT_EQ(o.frameOffsets.size(), static_cast<std::size_t>(o.result.frames));
      // These two checks are fatal because the loop below relies on them: frames lie back to back
      // in the output, frame i at i * frameSize, and a shorter output would be read past its end.
      ASSERT_LE(o.frameOffsets.size() * frameSize, o.output.size());
      for (std::size_t i = 0; i < o.frameOffsets.size(); ++i) {
        const auto at = static_cast<std::size_t>(o.frameOffsets[i]);
        EXPECT_TRUE(std::equal(o.output.begin() + static_cast<long>(i * frameSize),
                               o.output.begin() + static_cast<long>((i + 1) * frameSize),
                               c.data.begin() + static_cast<long>(at)))
            << "frame " << i;
      }
    }
  }
}

TEST(FastScan, StopsAfterTheWindowThatAskedAndKeepsWholeFrames) {
  Bytes data;
  for (std::uint32_t i = 0; i < 6; ++i) Append(data, MakeFrame(i));
  MemorySource source(data);
  MemoryOutput output;
  int reports = 0;
  ScanOptions options;
  // The condition holds only while the count is exactly 3, so the scan must ask between the third
  // report and the fourth. If it asked later, the count would have moved on and the scan would run
  // to the end.
  options.stop = [&] { return reports == 3; };
  const ScanOutcome result = CopyFrames(
      source, output, source.Size(), [&](std::int64_t, std::int64_t) { ++reports; }, options);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.frames, 3);
  EXPECT_TRUE(output.bytes == Bytes(data.begin(), data.begin() + 3 * FrameSize));
}

TEST(FastScan, ReadsEveryByteOnce) {
  Bytes data = RandomBytes(5'000'000, 3);
  // Identifications alone make these frames, as the 625/50 test ignores both payload and flag. The
  // offsets lie more than 144000 bytes apart and the last frame ends at 4944000, so none overlap
  // and all four must be copied.
  for (const std::size_t at : {1000u, 1'234'567u, 2'000'000u, 4'800'000u}) {
    LayFrameIds(data.data() + at);
  }
  MemorySource source(data);
  MemoryOutput output;
  const ScanResult result =
      CopyFrames(source, output, source.Size(), [](std::int64_t, std::int64_t) {});
  EXPECT_EQ(result.frames, 4);
  // The count would exceed the size if the scan went back to read a frame again after finding it.
  EXPECT_EQ(source.bytesRead, source.Size());
}

// A source that reads its bad stretches as zeros lends them as such and
// names them through unreadableIn: the scan of lent pieces must give what
// reading the same bytes gives, wherever the pieces end, salvaging or not,
// and whether the source looked for frames ahead of the scan or not, down to
// what each frame says about itself.
TEST(FastScan, LentPiecesGiveWhatReadingGives) {
  // Adds up the frames the scan took from the lender's own search over all runs. Without the check
  // at the end, the runs with frames found ahead could pass while the scan ignored what was found.
  int taken = 0;
  // The lender goes through each list over and over. The sizes put piece ends just short of a
  // window, exactly on one and just short of a frame, and the last list mixes in pieces of 97
  // bytes, so that a frame may span several pieces.
  const std::vector<std::vector<std::int64_t>> pieceSizes = {
      {std::int64_t{4} << 20},
      {WindowSize - 1},
      {WindowSize},
      {FrameSize - 1},
      {97, FrameSize + 7, 1 << 20, WindowSize + 1}};
  for (const DvSystem system : Systems) {
    // The case is taken by value because its bad stretches are overwritten with zeros here. The
    // runs below then pass no bad ranges, so no read fails and the stretches are known through
    // unreadableIn alone.
    for (Case c : AdversarialCases(system)) {
      for (const auto& [begin, end] : c.bad) {
        const auto stop = std::min<std::int64_t>(end, static_cast<std::int64_t>(c.data.size()));
        std::fill(c.data.begin() + begin, c.data.begin() + stop, 0);
      }
      for (const bool salvage : {false, true}) {
        // Collects what the callbacks say during one run, in the order they say it, so that
        // comparing two of these also compares the order.
        struct Told {
          std::vector<std::int64_t> lost;
          std::vector<std::array<std::int64_t, 3>> salvaged;
          std::vector<FrameInfo> infos;
        };
        // The options arrive by value so that the callbacks can be added to what RunScan supplies.
        // They refer to told and to the case, which therefore have to outlive the scan.
        auto run = [&](Told& told, auto scan) {
          return RunScan(c.data, {}, c.capacity, system,
                         [&](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
                             ScanOptions options) {
                           options.salvage = salvage;
                           options.unreadableIn = [&](std::int64_t b, std::int64_t e,
                                                      std::vector<ByteStretch>& into) {
                             for (const auto& [bb, be] : c.bad) {
                               // Both ranges are half-open, so a stretch that starts where the
                               // asked range ends is not reported. One that overlaps is handed
                               // over whole, not clipped: {500000, 500512} becomes offset 500000,
                               // length 512.
                               if (bb < e && b < be) into.push_back({bb, be - bb});
                             }
                           };
                           options.frameLost = [&](std::int64_t at) { told.lost.push_back(at); };
                           options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) {
                             told.infos.push_back(info);
                           };
                           options.frameSalvaged = [&](std::int64_t at, std::int64_t frame,
                                                       int blocks) {
                             told.salvaged.push_back({at, frame, blocks});
                           };
                           return scan(s, o, n, r, options);
                         });
        };
        Told read;
        const Outcome expected =
            run(read, [](ScanSource& s, ScanOutput& o, std::int64_t n, const ScanReport& r,
                         const ScanOptions& options) { return CopyFrames(s, o, n, r, options); });
        for (const std::vector<std::int64_t>& sizes : pieceSizes) {
          for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(Name(system)) + ", " + c.name + ", pieces of " +
                         std::to_string(sizes[0]) + (salvage ? ", salvaging" : "") +
                         (ahead ? ", frames found ahead" : ""));
            Told lent;
            // A lender is used up by one scan, so each run gets a fresh one. It keeps a reference
            // to the data, and it replaces the source that RunScan passes in, which is left
            // unused.
            MemoryLender lender(c.data, sizes, ahead ? std::optional(system) : std::nullopt);
            const Outcome o = run(lent, [&](ScanSource&, ScanOutput& out, std::int64_t n,
                                            const ScanReport& r, const ScanOptions& options) {
              return CopyFrames(lender, out, n, r, options);
            });
            EXPECT_TRUE(lender.done);
            EXPECT_EQ(o.reports, expected.reports);
            EXPECT_TRUE(o.output == expected.output);
            EXPECT_EQ(o.result.frames, expected.result.frames);
            EXPECT_EQ(o.result.writeFailed, expected.result.writeFailed);
            EXPECT_FALSE(o.result.readFailed);
            EXPECT_EQ(o.frameOffsets, expected.frameOffsets);
            EXPECT_EQ(lent.lost, read.lost);
            EXPECT_EQ(lent.salvaged, read.salvaged);
            EXPECT_TRUE(lent.infos == read.infos);
            taken += lender.taken;
          }
        }
      }
    }
  }
  EXPECT_GT(taken, 100);
}

// A scan that stops early hands the source back, and asks for no piece more
// than it needed.
TEST(FastScan, LentScanThatStopsEndsTheLending) {
  Bytes data;
  for (std::uint32_t i = 0; i < 60; ++i) Append(data, MakeFrame(i));
  // A piece of 1048576 bytes holds seven whole frames of 144000, so the three frames copied before
  // the stop all come from the first piece, and a second request would be one too many.
  MemoryLender lender(data, {1 << 20});
  MemoryOutput output;
  int reports = 0;
  ScanOptions options;
  options.stop = [&] { return reports == 3; };
  const ScanOutcome result = CopyFrames(
      lender, output, static_cast<std::int64_t>(data.size()),
      [&](std::int64_t, std::int64_t) { ++reports; }, options);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.frames, 3);
  EXPECT_TRUE(lender.done);
  EXPECT_EQ(lender.pieces, 1u);
}

TEST(FindFrame, VectorAndScalarSearchesAgree) {
  for (const DvSystem system : Systems) {
    const std::int64_t frameSize = FrameSizeOf(system);
    for (const Case& c : AdversarialCases(system)) {
      const auto size = static_cast<std::int64_t>(c.data.size());
      // The step is 625 blocks and 21 bytes, so the start moves through the residues of the block
      // size. Data shorter than a frame is skipped, as no position in it can be tested.
      for (std::int64_t start = 0; start + frameSize <= size; start += 50021) {
        // The limit is inclusive, and a candidate at last needs a whole frame after it. With
        // 150000 bytes left at 625/50, last is 6000 and the final candidate ends exactly at the
        // end of the data.
        const std::int64_t last = std::min<std::int64_t>(frameSize, size - start - frameSize);
        const std::uint8_t* window = c.data.data() + start;
        const std::int64_t scalar = detail::FindFrameScalar(window, last, system);
#if defined(__SSE2__)
        EXPECT_EQ(detail::FindFrameSse2(window, last, system), scalar)
            << Name(system) << ", " << c.name << " at " << start;
#endif
        // Testing each position in turn gives an answer that shares no search code with the other
        // two, so an error common to both fast paths still shows.
        std::int64_t literal = -1;
        for (std::int64_t k = 0; k <= last && literal < 0; ++k) {
          if (IsFrameAt(window, k, system)) literal = k;
        }
        EXPECT_EQ(scalar, literal) << Name(system) << ", " << c.name << " at " << start;
      }
    }
  }
}

// The look for blocks outside frames: the first stripe position whose block
// and the two after it name blocks one after another, the same on both paths.
TEST(FindBlockRun, VectorAndScalarLooksAgree) {
  for (const DvSystem system : Systems) {
    // This is 1800 blocks for 625/50 and 1500 for 525/60. BlockNamedBy takes no system, so a name
    // from the two sequences that 525/60 lacks has to be turned down by this bound.
    const int blocks = BlocksPerSequence * SequencesPerFrameOf(system);
    for (const Case& c : AdversarialCases(system)) {
      const auto size = static_cast<std::int64_t>(c.data.size());
      for (std::int64_t at = 0; at + detail::BlockRunReach <= size; at += 1237) {
        const std::uint8_t* p = c.data.data() + at;
        const std::int64_t scalar = detail::FindBlockRunScalar(p, system);
#if defined(__SSE2__)
        EXPECT_EQ(detail::FindBlockRunSse2(p, system), scalar)
            << Name(system) << ", " << c.name << " at " << at;
#endif
        std::int64_t literal = -1;
        for (std::int64_t i = 0; i <= DifBlockSize && literal < 0; ++i) {
          const int block = detail::BlockNamedBy(p + i);
          // The two lowest bits of the second identification byte must be set in all three blocks.
          // BlockNamedBy ignores them, so they are checked separately.
          const bool reserved = (p[i + 1] & 3) == 3 && (p[i + DifBlockSize + 1] & 3) == 3 &&
                                (p[i + 2 * DifBlockSize + 1] & 3) == 3;
          // A negative block means that the triplet names none, and it must be ruled out before
          // the casts to an unsigned type. The remainder lets a run cross from one frame into the
          // next: after block 1799 come 0 and 1.
          if (reserved && block >= 0 && block < blocks &&
              BlockMatches(p + i + DifBlockSize,
                           static_cast<std::size_t>((block + 1) % blocks)) &&
              BlockMatches(p + i + 2 * DifBlockSize,
                           static_cast<std::size_t>((block + 2) % blocks))) {
            literal = i;
          }
        }
        EXPECT_EQ(scalar, literal) << Name(system) << ", " << c.name << " at " << at;
      }
    }
  }
}

// The search trusts BlockNamedBy to name the block that a triplet matches, and
// no other: a wrong name or a missing one loses frames.
TEST(FindFrame, EveryTripletNamesExactlyTheBlockItMatches) {
  // Tested bits of each block of a frame laid out by the synthesizer: section
  // type, sequence, block number.
  auto key = [](const std::uint8_t* id) { return (id[0] >> 5) << 12 | (id[1] >> 4) << 8 | id[2]; };
  Bytes frame(FrameSize, 0);
  LayFrameIds(frame.data());
  // The key has 3 + 4 + 8 = 15 bits, hence 32768 entries, and -1 stays in those that no block
  // carries. The bytes 3F 07 01 and 20 00 01 share the key 0x1001, as they differ in untested bits
  // only.
  std::vector<int> blockOfKey(1 << 15, -1);
  for (int j = 0; j < BlocksPerFrame; ++j) {
    int& block = blockOfKey[static_cast<std::size_t>(key(frame.data() + j * DifBlockSize))];
    ASSERT_EQ(block, -1) << "two blocks carry the same identification";
    block = j;
  }
  // Going through all 16777216 triplets meets each key 512 times, once for every setting of the
  // nine untested bits, and each time the name must be the same. The check is fatal so that one
  // wrong rule does not print millions of failures.
  for (int triplet = 0; triplet < 1 << 24; ++triplet) {
    const std::uint8_t id[3] = {static_cast<std::uint8_t>(triplet >> 16),
                                static_cast<std::uint8_t>(triplet >> 8),
                                static_cast<std::uint8_t>(triplet)};
    ASSERT_EQ(detail::BlockNamedBy(id), blockOfKey[static_cast<std::size_t>(key(id))])
        << std::hex << triplet;
  }
}

}  // namespace
}  // namespace kelmarin::test
