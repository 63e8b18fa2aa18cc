// Frames cut where a fragment of a disk ends, joined again with their rest,
// and never with the rest of another frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/recordings.h"
#include "tests/core/dv_synth.h"
#include "tests/core/fakes.h"

namespace kelmarin {
namespace {

using test::Bytes;

// A clip of frames of a kind in a file behind lead bytes of a container.
struct Clip {
  int stype = 0x00;
  int channels = 1;
  int first = 0;  // the first frame's number
  std::uint8_t year = 0x03;
  std::uint32_t picture = 5;  // the seed of its picture bytes
  std::int64_t FrameBytes() const { return 144000 * channels; }
  Bytes Frame(int i) const { return test::CameraFrame(first + i, stype, channels, year, picture); }
};

// The file of clip whose first fragment ends at a multiple of cluster, cut
// at byte cutAt of its frame cut (the first to hold that byte at a third
// frame or later): the fragments, each on whole clusters.
struct Fragments {
  Bytes head;  // ends with the frame's first cutAt bytes
  Bytes rest;  // begins with the rest of it, padded with junk to a cluster
  Bytes cut;   // the frame cut
};

Fragments Fragment(const Clip& clip, std::int64_t cluster, std::int64_t cutAt) {
  const std::int64_t size = clip.FrameBytes();
  const std::int64_t x = (2 * size + cutAt + cluster - 1) / cluster * cluster;
  const std::int64_t lead = (x - cutAt) % size;
  const std::int64_t frames = (x - lead) / size + 3;
  Bytes file = test::RandomBytes(static_cast<std::size_t>(lead), 11);
  for (int i = 0; i < frames; ++i) test::Append(file, clip.Frame(i));
  Fragments f;
  f.head.assign(file.begin(), file.begin() + x);
  f.rest.assign(file.begin() + x, file.end());
  const Bytes pad = test::RandomBytes(
      static_cast<std::size_t>((cluster - static_cast<std::int64_t>(f.rest.size()) % cluster) %
                               cluster),
      12);
  test::Append(f.rest, pad);
  f.cut = clip.Frame(static_cast<int>((x - lead) / size));
  return f;
}

struct Found {
  std::vector<RejoinedFrame> joins;
  std::vector<CutFrame> cuts;
  Bytes disk;
  std::vector<Bytes> joined;  // the bytes of each join
  std::vector<std::int64_t> lost;  // frames that begin in pieces and join nothing
  std::vector<ClusterGrid> grids;
  std::vector<MendedFrame> mended;
};

// Scans disk as kelmarin-cli does and rejoins: a frame lost right where a
// whole frame ends is a cut, a frame that does not begin where one ends
// begins a run.
Found ScanAndRejoin(const Bytes& disk) {
  Found found;
  found.disk = disk;
  std::vector<std::int64_t> begins, ends, lost;
  std::vector<FrameInfo> infos;
  test::MemorySource in(disk);
  test::MemoryOutput out;
  ScanOptions options;
  options.family = true;
  options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) { infos.push_back(info); };
  options.frameWritten = [&](std::int64_t at) {
    begins.push_back(at);
    ends.push_back(at + static_cast<std::int64_t>(infos.back().channels) * 144000);
  };
  options.frameLost = [&](std::int64_t at) { lost.push_back(at); };
  std::vector<std::int64_t> blocksAt;
  options.blocksAt = [&](std::int64_t at) { blocksAt.push_back(at); };
  CopyFrames(
      in, out, in.Size(), [](std::int64_t, std::int64_t) {}, options);
  std::vector<RunStart> runs;
  for (std::size_t i = 0; i < begins.size(); ++i) {
    const std::int64_t bytes = ends[i] - begins[i];
    if (std::find(ends.begin(), ends.end(), begins[i]) == ends.end()) {
      runs.push_back({begins[i], bytes, &infos[i], i == 0 ? 0 : ends[i - 1]});
    }
    if (std::find(lost.begin(), lost.end(), ends[i]) != lost.end()) {
      found.cuts.push_back({ends[i], bytes, &infos[i]});
    }
  }
  std::vector<WholeFrame> wholes;
  for (std::size_t i = 0; i < begins.size(); ++i) {
    wholes.push_back({begins[i], ends[i] - begins[i], &infos[i]});
  }
  const Rejoining rejoined = RejoinCutFrames(
      found.cuts, runs, blocksAt, DvSystem::Dv625_50,
      [&](std::int64_t offset, std::int64_t count, std::uint8_t* into) {
        count = std::clamp<std::int64_t>(in.Size() - offset, 0, count);
        std::copy_n(disk.begin() + offset, count, into);
        return count;
      },
      wholes);
  found.joins = rejoined.frames;
  found.lost = rejoined.lost;
  found.grids = rejoined.grids;
  found.mended = rejoined.mended;
  for (const RejoinedFrame& j : found.joins) {
    Bytes frame;
    for (const FramePart& part : j.parts) {
      frame.insert(frame.end(), disk.begin() + part.offset,
                   disk.begin() + part.offset + part.bytes);
    }
    found.joined.push_back(std::move(frame));
  }
  return found;
}

Bytes Junk(std::int64_t clusters, std::int64_t cluster, std::uint32_t seed) {
  return test::RandomBytes(static_cast<std::size_t>(clusters * cluster), seed);
}

// The file of clip on clusters: lead bytes, its first frames, and junk up
// to a whole cluster; seed and the next seed make the lead and the junk.
Bytes ClipFile(const Clip& clip, std::int64_t lead, int frames, std::int64_t cluster,
               std::uint32_t seed) {
  Bytes bytes = test::RandomBytes(static_cast<std::size_t>(lead), seed);
  for (int i = 0; i < frames; ++i) test::Append(bytes, clip.Frame(i));
  test::Append(bytes, Junk(1, cluster, seed + 1));
  bytes.resize(
      static_cast<std::size_t>(static_cast<std::int64_t>(bytes.size()) / cluster * cluster));
  return bytes;
}

Bytes Part(const Bytes& from, std::int64_t begin, std::int64_t end) {
  return Bytes(from.begin() + begin, from.begin() + end);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) test::Append(all, p);
  return all;
}

TEST(RejoinCutFrames, JoinsEachCutFrameWithItsRestWhereverItLies) {
  struct Where {
    const char* name;
    std::int64_t cutAt;
  };
  const Where dv[] = {{"in the header block", 60},
                      {"in sequence 0's subcode", 100},
                      {"in a block's identification", 80 * 50 + 1},
                      {"mid-block", 6000 + 41},
                      {"in the last sequence", 11 * 12000 + 5000}};
  const Where channels[] = {{"in channel 0", 6000 + 41},
                            {"in channel 1", 144000 + 777},
                            {"in channel 3", 3 * 144000 + 11 * 12000 + 5}};
  // DV, DVCPRO50, DVCPRO HD 1080.
  const Clip clips[] = {{}, {0x04, 2}, {0x14, 4}};
  for (const std::int64_t cluster : {512, 4096, 32768, 131072}) {
    for (const Clip& clip : clips) {
      for (const Where& where :
           clip.channels == 1 ? std::span<const Where>(dv) : std::span<const Where>(channels)) {
        if (where.cutAt >= clip.FrameBytes()) continue;
        const Fragments f = Fragment(clip, cluster, where.cutAt);
        for (const bool restFirst : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << cluster << " B clusters, " << clip.channels << " channels, cut "
                       << where.name << (restFirst ? ", the rest first" : ""));
          const Bytes junk = Junk(3, cluster, 13);
          const Found found =
              ScanAndRejoin(restFirst ? Join({Junk(1, cluster, 14), f.rest, junk, f.head})
                                      : Join({f.head, junk, f.rest}));
          EXPECT_EQ(found.joins.size(), 1u);
          if (found.joins.size() != 1) continue;
          EXPECT_TRUE(found.joined[0] == f.cut);
          EXPECT_EQ(found.joins[0].info.channels, clip.channels);
        }
      }
    }
  }
}

// A clip's file (lead bytes, then frames) cut at offsets on its cluster
// grid into fragments, laid on a disk in the order given with a cluster of
// junk in front of each; and the frames that a cut falls inside.
struct Laid {
  Bytes disk;
  std::vector<Bytes> cutFrames;
};

Laid Lay(const Clip& clip, int frames, std::int64_t lead, std::vector<std::int64_t> cuts,
         const std::vector<int>& order, std::int64_t cluster) {
  const std::int64_t size = clip.FrameBytes();
  Bytes file = test::RandomBytes(static_cast<std::size_t>(lead), 21);
  for (int i = 0; i < frames; ++i) test::Append(file, clip.Frame(i));
  test::Append(file, Junk(1, cluster, 22));
  file.resize(static_cast<std::size_t>((static_cast<std::int64_t>(file.size()) / cluster) * cluster));
  Laid laid;
  for (int i = 0; i < frames; ++i) {
    const std::int64_t begin = lead + i * size;
    if (std::any_of(cuts.begin(), cuts.end(),
                    [&](std::int64_t c) { return c > begin && c < begin + size; })) {
      laid.cutFrames.push_back(clip.Frame(i));
    }
  }
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(static_cast<std::int64_t>(file.size()));
  for (const int f : order) {
    test::Append(laid.disk, Junk(1, cluster, 30 + static_cast<std::uint32_t>(f)));
    laid.disk.insert(laid.disk.end(), file.begin() + cuts[static_cast<std::size_t>(f)],
                     file.begin() + cuts[static_cast<std::size_t>(f) + 1]);
  }
  return laid;
}

// Frames whose parts lie in three fragments, the middle one too short for a
// whole frame; a file's last frame whose rest is a fragment of its own; a
// frame whose first bytes are a fragment of their own: joined through the
// pieces, byte for byte, whatever the order of the fragments.
TEST(RejoinCutFrames, JoinsFramesThroughPiecesTooShortForAWholeFrame) {
  const Clip clips[] = {{}, {0x04, 2}};
  for (const std::int64_t cluster : {512, 4096, 32768, 131072}) {
    for (const Clip& clip : clips) {
      const std::int64_t size = clip.FrameBytes();
      // Byte x of frame 3 on a cluster boundary, or its first byte.
      auto leadFor = [&](std::int64_t x) { return ((cluster - (3 * size + x) % cluster) % cluster); };
      const std::int64_t x = 6000 + 41;
      const std::int64_t at = leadFor(x) + 3 * size + x;
      // As many clusters as fit in half of what is left of the frame.
      const std::int64_t middle = std::max<std::int64_t>(1, (size - x) / 2 / cluster) * cluster;
      const std::int64_t start = leadFor(0) + 3 * size;
      const std::int64_t first = std::max<std::int64_t>(1, size / 2 / cluster) * cluster;
      struct Layout {
        const char* name;
        int frames;
        std::int64_t lead;
        std::vector<std::int64_t> cuts;
        std::vector<std::vector<int>> orders;
      };
      const Layout layouts[] = {
          {"three fragments", 7, leadFor(x), {at, at + middle}, {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}}},
          {"the last frame's rest alone", 4, leadFor(x), {at}, {{0, 1}, {1, 0}}},
          {"the first bytes alone", 7, leadFor(0), {start, start + first},
           {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}}},
      };
      for (const Layout& layout : layouts) {
        for (const std::vector<int>& order : layout.orders) {
          SCOPED_TRACE(testing::Message() << cluster << " B clusters, " << clip.channels
                                          << " channels, " << layout.name << ", order "
                                          << order[0] << order[1]);
          const Laid laid =
              Lay(clip, layout.frames, layout.lead, layout.cuts, order, cluster);
          const Found found = ScanAndRejoin(laid.disk);
          ASSERT_EQ(laid.cutFrames.size(), 1u);
          EXPECT_EQ(found.joins.size(), 1u);
          EXPECT_TRUE(found.lost.empty());
          if (found.joins.size() == 1) {
            EXPECT_TRUE(found.joined[0] == laid.cutFrames[0]);
          }
        }
      }
    }
  }
}

// A middle piece of another recording at the same byte of a frame is no
// piece of this one; two copies of the same piece make the same frame.
TEST(RejoinCutFrames, NoJoinThroughAnotherFramesPieceAndNoneWhereTwoWouldDo) {
  constexpr std::int64_t Cluster = 4096;
  const Clip own;
  Clip otherTimecode;
  otherTimecode.first = 700;
  const std::int64_t x = 6000 + 41;
  const std::int64_t lead = (Cluster - (3 * 144000 + x) % Cluster) % Cluster;
  const std::int64_t at = lead + 3 * 144000 + x;
  const std::vector<std::int64_t> cuts = {at, at + 8 * Cluster};
  const Laid laid = Lay(own, 7, lead, cuts, {0, 1, 2}, Cluster);
  const Laid other = Lay(otherTimecode, 7, lead, cuts, {1}, Cluster);
  const Laid copy = Lay(own, 7, lead, cuts, {1}, Cluster);
  struct Case {
    const char* name;
    Bytes decoy;
    std::size_t joins;
  };
  const Case cases[] = {{"another timecode", other.disk, 1}, {"a copy of the piece", copy.disk, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = ScanAndRejoin(Join({c.decoy, laid.disk}));
    EXPECT_EQ(found.joins.size(), c.joins);
    if (found.joins.size() == 1) {
      EXPECT_TRUE(found.joined[0] == laid.cutFrames[0]);
    }
  }
}

// Rests of other frames at the same byte of a frame: another recording's
// (another timecode; the same timecode on another day) is no rest of this
// one, whichever lies nearer; two that would both do are a doubt, and a
// doubt joins nothing.
TEST(RejoinCutFrames, NoJoinWithAnotherFramesRestAndNoneWhereTwoWouldDo) {
  constexpr std::int64_t Cluster = 4096;
  const Clip own;
  Clip otherTimecode;
  otherTimecode.first = 700;
  Clip otherDay;
  otherDay.year = 0x04;
  struct Case {
    const char* name;
    Clip decoy;
    std::int64_t cutAt;
    std::size_t joins;
  };
  const Case cases[] = {
      {"another timecode", otherTimecode, 6000 + 41, 1},
      {"another timecode, a head without subcode", otherTimecode, 60, 1},
      {"the same timecode, another day", otherDay, 6000 + 41, 1},
      {"a copy of the same file", own, 6000 + 41, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fragments f = Fragment(own, Cluster, c.cutAt);
    const Fragments decoy = Fragment(c.decoy, Cluster, c.cutAt);
    const Found found = ScanAndRejoin(
        Join({f.head, Junk(2, Cluster, 15), decoy.rest, Junk(2, Cluster, 16), f.rest}));
    EXPECT_EQ(found.joins.size(), c.joins);
    if (found.joins.size() == 1) {
      EXPECT_TRUE(found.joined[0] == f.cut);
    }
  }
}

// Channel 0 of one DVCPRO50 frame and channel 1 of another fit where the cut
// falls between channels; what they say keeps them apart.
TEST(RejoinCutFrames, ChannelsOfTwoFramesAreNotJoined) {
  constexpr std::int64_t Cluster = 512;
  const Clip own{0x04, 2};
  Clip other{0x04, 2};
  other.first = 300;
  const Fragments f = Fragment(own, Cluster, 144000 + 512 - 144000 % 512);
  const Fragments decoy = Fragment(other, Cluster, 144000 + 512 - 144000 % 512);
  const Found found = ScanAndRejoin(Join({f.head, Junk(1, Cluster, 17), decoy.rest}));
  EXPECT_TRUE(found.joins.empty());
}

// A sector of a disk image, with the fields of a boot sector or a partition
// table set at their offsets, little-endian.
struct SectorBytes {
  Bytes bytes = Bytes(512, 0);
  SectorBytes& Set(std::size_t at, std::uint64_t value, int size) {
    // A field wider than the value (a GUID) gets zeros above it.
    for (int i = 0; i < size; ++i) {
      bytes[at + i] = static_cast<std::uint8_t>(i < 8 ? value >> 8 * i : 0);
    }
    return *this;
  }
  SectorBytes& Name(std::size_t at, std::string_view name) {
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  SectorBytes& Signed() { return Set(510, 0xAA55, 2); }
};

SectorBytes Fat(int perCluster, int reserved, int rootEntries, std::uint16_t fat16,
                std::uint32_t fat32, std::uint32_t total) {
  SectorBytes s;
  s.Set(0, 0x9058EB, 3).Name(3, "mkfs.fat").Set(11, 512, 2).Set(13, perCluster, 1);
  s.Set(14, reserved, 2).Set(16, 2, 1).Set(17, rootEntries, 2).Set(22, fat16, 2);
  return s.Set(32, total, 4).Set(36, fat32, 4).Signed();
}

// A FAT16 volume of 4 KiB clusters up to its third cluster: whatever is
// appended lies on its cluster grid.
Bytes FatDiskOf4KiBClusters() {
  constexpr std::int64_t Data = 164 * 512;  // where its clusters begin
  Bytes disk = Fat(8, 4, 512, 64, 0, 65535).bytes;
  disk.resize(static_cast<std::size_t>(Data + 2 * 4096));
  return disk;
}

SectorBytes ExFat(int clusterShift, std::uint32_t heap, std::uint64_t sectors) {
  SectorBytes s;
  s.Set(0, 0x9076EB, 3).Name(3, "EXFAT   ").Set(72, sectors, 8).Set(88, heap, 4);
  return s.Set(108, 9, 1).Set(109, clusterShift, 1).Signed();
}

SectorBytes Ntfs(int perCluster, std::uint64_t sectors) {
  SectorBytes s;
  s.Set(0, 0x9052EB, 3).Name(3, "NTFS    ").Set(11, 512, 2).Set(13, perCluster, 1);
  return s.Set(40, sectors, 8).Signed();
}

// An MBR whose first entry is a partition of type at lba.
SectorBytes Mbr(int type, std::uint32_t lba) {
  SectorBytes s;
  return s.Set(446 + 4, type, 1).Set(446 + 8, lba, 4).Set(446 + 12, 1 << 20, 4).Signed();
}

// A disk of sectors laid at their offsets, zeros between.
Bytes Disk(std::initializer_list<std::pair<std::int64_t, Bytes>> sectors) {
  Bytes disk;
  for (const auto& [at, bytes] : sectors) {
    disk.resize(std::max(disk.size(), static_cast<std::size_t>(at) + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), disk.begin() + at);
  }
  return disk;
}

TEST(ClusterGridsOf, ReadsTheBootSectorsOfTheCommonFileSystems) {
  using G = ClusterGrid;
  constexpr auto Read = G::Found::BootSector;
  constexpr std::int64_t Lba = 2048, At = Lba * 512;
  SectorBytes gptHeader;
  gptHeader.Name(0, "EFI PART").Set(72, 2, 8).Set(80, 128, 4).Set(84, 128, 4);
  SectorBytes gptEntries;  // the second of four entries in the sector
  gptEntries.Set(128, 0x1234, 16).Set(128 + 32, Lba, 8).Set(510, 0, 2);
  Bytes noise = test::RandomBytes(512, 3);
  noise[510] = 0x55;
  noise[511] = 0xAA;
  const struct {
    const char* name;
    Bytes disk;
    std::vector<G> grids;
  } cases[] = {
      {"FAT16, 32 KiB",
       Fat(64, 4, 512, 256, 0, 524288).bytes,
       {{(4 + 2 * 256 + 32) * 512, 524288LL * 512, 32768, Read}}},
      {"FAT32, 4 KiB",
       Fat(8, 32, 0, 0, 1000, 1 << 20).bytes,
       {{(32 + 2 * 1000) * 512, (1LL << 20) * 512, 4096, Read}}},
      {"exFAT, 128 KiB",
       ExFat(8, 4096, 131072).bytes,
       {{4096 * 512, 131072LL * 512, 131072, Read}}},
      {"NTFS, 4 KiB", Ntfs(8, 1000000).bytes, {{0, 1000000LL * 512, 4096, Read}}},
      {"NTFS, 128 KiB in a negative count",
       Ntfs(0xF8, 1000000).bytes,
       {{0, 1000000LL * 512, 131072, Read}}},
      {"FAT32 in an MBR's partition",
       Disk({{0, Mbr(0x0C, Lba).bytes}, {At, Fat(8, 32, 0, 0, 1000, 1 << 20).bytes}}),
       {{At + (32 + 2 * 1000) * 512, At + (1LL << 20) * 512, 4096, Read}}},
      {"exFAT in a GPT's partition",
       Disk({{0, Mbr(0xEE, 1).bytes},
             {512, gptHeader.bytes},
             {1024, gptEntries.bytes},
             {At, ExFat(8, 4096, 131072).bytes}}),
       {{At + 4096 * 512, At + 131072LL * 512, 131072, Read}}},
      {"an MBR whose partition holds no file system", Mbr(0x83, Lba).bytes, {}},
      {"clusters of three sectors", Fat(3, 4, 512, 256, 0, 524288).bytes, {}},
      {"bytes that end as a boot sector does", noise, {}},
      {"nothing", Bytes(4096, 0), {}},
  };
  for (const auto& c : cases) {
    const ReadAt read = [&](std::int64_t offset, std::int64_t count, std::uint8_t* into) {
      count = std::clamp<std::int64_t>(static_cast<std::int64_t>(c.disk.size()) - offset, 0, count);
      std::copy_n(c.disk.begin() + offset, count, into);
      return count;
    };
    EXPECT_EQ(ClusterGridsOf(read), c.grids) << c.name;
  }
}

// A clip in fragments of 32 KiB clusters, behind a FAT boot sector: where
// the cuts lie on the clusters it tells, that grid; where they miss them
// (the card formatted again with clusters of 4 KiB elsewhere), the grid the
// cuts keep. Every cut frame joined either way.
TEST(RejoinCutFrames, ABootSectorsClustersAreBelievedWhereTheCutsKeepThem) {
  constexpr std::int64_t Cluster = 32768;
  const Clip clip;
  std::vector<std::int64_t> cuts;
  for (int f = 1; f <= 10; ++f) cuts.push_back(f * 5 * Cluster);
  const Laid laid = Lay(clip, 13, 0, cuts, {3, 0, 7, 1, 10, 4, 8, 2, 9, 5, 6}, Cluster);
  constexpr auto Read = ClusterGrid::Found::BootSector;
  // The clusters of a FAT16 volume begin 164 sectors in: 83,968 bytes.
  constexpr std::int64_t Data = 164 * 512;
  const struct {
    const char* name;
    SectorBytes boot;
    std::int64_t at;  // where the fragments begin
    std::vector<ClusterGrid> grids;
  } cases[] = {
      {"on the clusters told",
       Fat(64, 4, 512, 64, 0, 65535),
       Data + 8 * Cluster,
       {{Data, 65535LL * 512, Cluster, Read}}},
      {"off them",
       Fat(8, 4, 512, 64, 0, 65535),
       32 * Cluster,
       {{0, INT64_MAX, Cluster, ClusterGrid::Found::Cuts}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes disk = c.boot.bytes;
    disk.resize(static_cast<std::size_t>(c.at));
    test::Append(disk, laid.disk);
    const Found found = ScanAndRejoin(disk);
    EXPECT_EQ(found.grids, c.grids);
    std::vector<Bytes> joined = found.joined;
    EXPECT_EQ(joined.size(), laid.cutFrames.size());
    EXPECT_TRUE(std::is_permutation(joined.begin(), joined.end(), laid.cutFrames.begin(),
                                    laid.cutFrames.end()));
  }
}

// A fragment of clip A that resumes frame 2 at the byte where a fragment
// of clip B stops in its frame 2, past the last packs: the scan takes the
// two parts for B's frame. With A's first bytes of that frame cut behind
// its frame 1 and B's own rest in front of its frame 3, the frame is
// mended to B's and A's frame joined from the last bytes: both byte for
// byte, whether A's fragment goes on with whole frames or only with the
// first bytes of its frame 3, and whether A's first bytes lie in one
// fragment or go on in another.
TEST(RejoinCutFrames, AFrameWhoseLastBytesAreAnotherFilesIsMended) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500};
  const std::int64_t k = 11 * 12000 + 40 * 80 + 17;  // past the last sequence's packs
  const std::int64_t lead = (Cluster - (2 * Frame + k) % Cluster) % Cluster;
  const std::int64_t seam = lead + 2 * Frame + k;
  auto file = [&](const Clip& clip) { return ClipFile(clip, lead, 6, Cluster, 41); };
  const Bytes fileA = file(a), fileB = file(b);
  const auto part = Part;
  const struct {
    std::int64_t frames;  // whole behind the seam
    bool firstInTwo;      // A's first bytes of frame 2 in two fragments
  } cases[] = {{2, false}, {0, false}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " whole frames behind the seam, first bytes in "
                                    << (c.firstInTwo ? "two" : "one"));
    const std::int64_t tail =
        (Frame - k + c.frames * Frame + Frame / 2 + Cluster - 1) / Cluster * Cluster;
    const std::int64_t mid = c.firstInTwo ? seam - 16 * Cluster : seam;
    Bytes disk = FatDiskOf4KiBClusters();
    for (const Bytes& fragment :
         {part(fileB, 0, seam), part(fileA, seam, seam + tail), Junk(2, Cluster, 43),
          part(fileA, 0, mid), Junk(1, Cluster, 44), part(fileA, mid, seam), Junk(1, Cluster, 45),
          part(fileB, seam, static_cast<std::int64_t>(fileB.size()))}) {
      test::Append(disk, fragment);
    }
    const Found found = ScanAndRejoin(disk);
    ASSERT_EQ(found.joins.size(), 1u);
    EXPECT_TRUE(found.joined[0] == a.Frame(2));
    ASSERT_EQ(found.mended.size(), 1u);
    Bytes mended;
    for (const FramePart& p : found.mended[0].parts) {
      test::Append(mended, part(disk, p.offset, p.offset + p.bytes));
    }
    EXPECT_TRUE(mended == b.Frame(2));
  }
}

// Two clips cut at one byte of their frame 2, past the last packs, and one
// rest at that byte, B's, with nothing behind it to tell whose: each cut
// alone has one way on, but the bytes can be one frame's only, and which
// cut lies first on the disk says nothing. Neither is joined.
TEST(RejoinCutFrames, TwoCutsThatOnlyOneRestWouldEndJoinNeither) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500};
  const std::int64_t k = Frame - 2 * Cluster;  // past the last sequence's packs
  const std::int64_t lead = (Cluster - 3 * Frame % Cluster) % Cluster;
  const std::int64_t seam = lead + 2 * Frame + k;
  auto file = [&](const Clip& clip) {
    Bytes bytes = test::RandomBytes(static_cast<std::size_t>(lead), 51);
    for (int i = 0; i < 3; ++i) test::Append(bytes, clip.Frame(i));
    return bytes;
  };
  const Bytes fileA = file(a), fileB = file(b);
  auto part = [](const Bytes& from, std::int64_t begin, std::int64_t end) {
    return Bytes(from.begin() + begin, from.begin() + end);
  };
  const Bytes disk = Join({Junk(1, Cluster, 52), part(fileA, 0, seam), Junk(2, Cluster, 53),
                           part(fileB, 0, seam), Junk(2, Cluster, 54),
                           part(fileB, seam, lead + 3 * Frame), Junk(2, Cluster, 55)});
  const Found found = ScanAndRejoin(disk);
  EXPECT_EQ(found.cuts.size(), 2u);
  EXPECT_TRUE(found.joins.empty());
}

// Clip A resumes frame 2 at byte s, in its second sequence past the packs,
// right where a fragment of clip B stops in its frame 2; B's frame goes on
// from s to s2, a cluster further, and on from s2 in front of its frame 3.
// B's first bytes with A's from s to s2, which hold no packs, would make a
// frame too, but the bytes behind s are the ones A's frame needs: the two
// joins that leave each other their bytes are taken, each byte for byte.
TEST(RejoinCutFrames, AJoinWhoseBytesTwoOthersNeedGivesWay) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500};
  const std::int64_t s = 12800, s2 = s + 2 * Cluster, h1 = s - 2 * Cluster, e = s + 3 * Cluster;
  const std::int64_t lead = (Cluster - (2 * Frame + s) % Cluster) % Cluster;
  const std::int64_t p = lead + 2 * Frame;  // where frame 2 begins in either file
  auto file = [&](const Clip& clip) { return ClipFile(clip, lead, 5, Cluster, 61); };
  const Bytes fileA = file(a), fileB = file(b);
  const auto part = Part;
  const auto endA = static_cast<std::int64_t>(fileA.size());
  const auto endB = static_cast<std::int64_t>(fileB.size());
  Bytes disk = FatDiskOf4KiBClusters();
  test::Append(disk, Join({part(fileB, p + s - 4 * Cluster, p + s), part(fileA, p + s, p + e),
                           Junk(1, Cluster, 63),
                           part(fileA, 0, p + h1), Junk(1, Cluster, 64),
                           part(fileA, p + h1, p + s), Junk(1, Cluster, 65),
                           part(fileB, p + s, p + s2), Junk(1, Cluster, 66),
                           part(fileA, p + e, endA), Junk(1, Cluster, 67),
                           part(fileB, p + s2, endB), Junk(1, Cluster, 68)}));
  const Found found = ScanAndRejoin(disk);
  std::vector<Bytes> joined = found.joined;
  const std::vector<Bytes> frames = {a.Frame(2), b.Frame(2)};
  EXPECT_EQ(joined.size(), 2u);
  EXPECT_TRUE(std::is_permutation(joined.begin(), joined.end(), frames.begin(), frames.end()));
}

// Clip A resumes frame 2 at byte s, where a fragment of clip B stops in
// its frame 2, and ends with it: every block of B's frame fits, so the scan
// tells of no blocks behind B's first bytes. A's frame is joined from the
// bytes behind s all the same, and B's from its first bytes, each byte for
// byte.
TEST(RejoinCutFrames, TheBytesBehindACutsFirstBytesMayEndAnotherFrame) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500};
  constexpr std::int64_t s = Frame - 20 * Cluster;  // in sequence 5, past its packs
  const std::int64_t lead = (Cluster - (2 * Frame + s) % Cluster) % Cluster;
  const std::int64_t p = lead + 2 * Frame;  // where frame 2 begins in either file
  auto file = [&](const Clip& clip) { return ClipFile(clip, lead, 6, Cluster, 71); };
  const Bytes fileA = file(a), fileB = file(b);
  const auto part = Part;
  Bytes disk = FatDiskOf4KiBClusters();
  test::Append(disk,
               Join({part(fileB, 0, p + s), part(fileA, p + s, p + Frame), Junk(1, Cluster, 73),
                     part(fileA, 0, p + s), Junk(1, Cluster, 74),
                     part(fileB, p + s, static_cast<std::int64_t>(fileB.size())),
                     Junk(1, Cluster, 75),
                     part(fileA, p + Frame, static_cast<std::int64_t>(fileA.size()))}));
  const Found found = ScanAndRejoin(disk);
  std::vector<Bytes> joined = found.joined;
  const std::vector<Bytes> frames = {a.Frame(2), b.Frame(2)};
  EXPECT_EQ(joined.size(), 2u);
  EXPECT_TRUE(std::is_permutation(joined.begin(), joined.end(), frames.begin(), frames.end()));
  EXPECT_TRUE(found.lost.empty());
}

// Clip A's frame 2 stops at byte k where its next 4 KiB, which hold no
// packs, run on into a fragment of clip B at the same byte of B's frame:
// that stretch says B. A fragment of clip C holds byte k of C's frame 2 at
// a cluster boundary, and nothing else of that frame is found. Cut there,
// C's bytes behind the boundary would fit A's frame as well as its own,
// with A's rest behind them: they say nothing. No frame is made of them.
TEST(RejoinCutFrames, ASeamWhoseBytesInFrontAreNoFramesIsNotBelieved) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500}, c{.first = 900, .picture = 6};
  constexpr std::int64_t k = 62000;  // in sequence 5, past its packs
  constexpr std::int64_t h = k - 2 * Cluster;
  const std::int64_t lead = (Cluster - (2 * Frame + k) % Cluster) % Cluster;
  const std::int64_t p = lead + 2 * Frame;  // where frame 2 begins in each file
  auto file = [&](const Clip& clip) { return ClipFile(clip, lead, 5, Cluster, 81); };
  const Bytes fileA = file(a), fileB = file(b), fileC = file(c);
  const auto part = Part;
  Bytes disk = FatDiskOf4KiBClusters();
  test::Append(disk, Join({part(fileA, 0, p + h), Junk(1, Cluster, 83),
                           part(fileA, p + h, p + k), Junk(1, Cluster, 84),
                           part(fileC, p + k - Cluster, p + k + Cluster), Junk(1, Cluster, 85),
                           part(fileA, p + k, p + k + Cluster),
                           part(fileB, p + k + Cluster, p + k + 3 * Cluster),
                           Junk(1, Cluster, 86),
                           part(fileA, p + k + Cluster, static_cast<std::int64_t>(fileA.size()))}));
  const Found found = ScanAndRejoin(disk);
  for (const Bytes& frame : found.joined) EXPECT_TRUE(frame == a.Frame(2));
}

// A frame cut twice on clusters of 4 KiB: its first bytes behind frame 1,
// one cluster of it alone between other bytes, and its rest in front of
// frame 3. Wherever that cluster lies, the frame is joined byte for byte.
TEST(RejoinCutFrames, AFrameThroughOneClusterAloneIsJoinedWhereverItLies) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a;
  constexpr std::int64_t h = 50000;
  const std::int64_t lead = (Cluster - (2 * Frame + h) % Cluster) % Cluster;
  const std::int64_t p = lead + 2 * Frame + h;  // where the frame's cluster begins in the file
  const Bytes file = ClipFile(a, lead, 5, Cluster, 91);
  auto part = [&](std::int64_t begin, std::int64_t end) { return Part(file, begin, end); };
  for (std::int64_t before = 1; before <= 4; ++before) {
    SCOPED_TRACE(testing::Message() << before << " clusters in front of the lone one");
    const auto end = static_cast<std::int64_t>(file.size());
    const Found found =
        ScanAndRejoin(Join({part(0, p), Junk(before, Cluster, 93), part(p, p + Cluster),
                            Junk(3, Cluster, 94), part(p + Cluster, end)}));
    ASSERT_EQ(found.joined.size(), 1u);
    EXPECT_TRUE(found.joined[0] == a.Frame(2));
  }
}

// Clip A's frame 2 is cut twice a cluster apart, and that cluster is gone:
// its first bytes lie behind frame 1, its rest in front of frame 3. A
// cluster of clip B that holds no packs, from the same byte of B's frame 2,
// would fit between A's parts, but may as well be B's where B's frame stops
// at that byte: its first bytes, or a piece of it that nothing takes. Where
// B's bytes follow A's first bytes at the same byte of the frame, the first
// bytes of A's frame are known only to end on one of the cluster
// boundaries between the packs that say A and those that say B, and those
// up to A's rest may be B's. No frame is made of them.
TEST(RejoinCutFrames, BytesWhereAnotherFrameStopsAreNoProofOfAFrame) {
  constexpr std::int64_t Cluster = 4096, Frame = 144000;
  const Clip a, b{.first = 500, .picture = 6};
  struct Case {
    const char* name;
    std::int64_t k;  // where B's frame stops, and A's first bytes
    bool splice;     // B's bytes behind A's first bytes
    std::int64_t bStart;  // the byte of B's frame where its bytes on the disk begin
  };
  const Case cases[] = {
      {"B's first bytes stop there", 62000, false, 0},
      {"a cluster of B's frame stops there", 62000, false, 62000 - Cluster},
      {"B's bytes behind A's first bytes", 6000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = (Cluster - (2 * Frame + c.k) % Cluster) % Cluster;
    const std::int64_t p = lead + 2 * Frame;  // where frame 2 begins in either file
    auto file = [&](const Clip& clip) { return ClipFile(clip, lead, 5, Cluster, 101); };
    const Bytes fileA = file(a), fileB = file(b);
    const auto endA = static_cast<std::int64_t>(fileA.size());
    const auto part = Part;
    Bytes disk = FatDiskOf4KiBClusters();
    const Bytes bStops = part(fileB, c.bStart == 0 ? 0 : p + c.bStart, p + c.k);
    const Bytes bGoesOn = part(fileB, p + c.k, p + c.k + (c.splice ? 2 : 1) * Cluster);
    if (c.splice) {
      // A's first bytes in a fragment that begins two clusters in front of
      // the splice, in frame 1.
      test::Append(disk, Join({part(fileA, p + c.k - 2 * Cluster, p + c.k), bGoesOn,
                               Junk(2, Cluster, 103), bStops, Junk(2, Cluster, 104),
                               part(fileA, p + c.k + Cluster, endA)}));
    } else {
      test::Append(disk, Join({part(fileA, 0, p + c.k), Junk(2, Cluster, 103), bStops,
                               Junk(2, Cluster, 104), bGoesOn, Junk(2, Cluster, 105),
                               part(fileA, p + c.k + Cluster, endA)}));
    }
    const Found found = ScanAndRejoin(disk);
    EXPECT_TRUE(found.joined.empty());
  }
}

// Joins left out (their parts could not be read again, or were not
// written): what went on to them goes on to nothing, the others are found
// where they now are, and a frame left out that began in a piece is lost.
TEST(DropJoins, WhatWentOnToAJoinLeftOutGoesOnToNothing) {
  constexpr std::size_t None = RejoinedFrame::None;
  auto joins = [] {
    Rejoining r;
    r.frames = {{0, None, {{100, 10}}, {}, 1},
                {None, None, {{500, 10}}, {}, 2},
                {None, None, {{900, 10}}, {}}};
    r.mended = {{0, {}, None, 0, 2}};
    r.lost = {700};
    return r;
  };
  const struct {
    std::vector<bool> drop;
    std::vector<std::int64_t> firsts, lost;
    std::vector<std::size_t> nexts;  // of the joins left, then of the frame mended
  } cases[] = {
      {{false, true, false}, {100, 900}, {500, 700}, {None, None, 1}},
      {{false, false, true}, {100, 500}, {700, 900}, {1, None, None}},
      {{true, false, false}, {500, 900}, {700}, {1, None, 1}},
  };
  for (const auto& c : cases) {
    Rejoining r = joins();
    DropJoins(r, c.drop);
    std::vector<std::int64_t> firsts;
    std::vector<std::size_t> nexts;
    for (const RejoinedFrame& j : r.frames) {
      firsts.push_back(j.parts[0].offset);
      nexts.push_back(j.next);
    }
    nexts.push_back(r.mended[0].next);
    EXPECT_EQ(firsts, c.firsts);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_EQ(nexts, c.nexts);
  }
}

}  // namespace
}  // namespace kelmarin
