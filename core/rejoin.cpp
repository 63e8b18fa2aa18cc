// Frames cut where a fragment of a disk ends, joined again with their rest.
// A file system hands out space in clusters of whole sectors, so a fragment
// begins and ends on a 512-byte boundary of the source; inside a frame, every
// 80-byte block says which block of which channel it is. Both ends of a cut
// are thereby known to within a block, and the sector boundary there pins
// them to the byte. What the frame says then decides whether two parts that
// fit are one frame.
#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <vector>

#include "core/frame_layout.h"
#include "core/recordings.h"
#include "core/scan_internal.h"

namespace kelmarin {

namespace {

constexpr std::int64_t Sector = 512;

// Whether the block at p is block j of a frame of channels channels, each
// of channelBlocks blocks. A frame of one channel is tested as the scan
// tests it; the channel of a larger frame's block must be its own.
bool IsBlock(const std::uint8_t* p, std::int64_t j, std::int64_t channelBlocks, int channels) {
  if (!BlockMatches(p, static_cast<std::size_t>(j % channelBlocks))) return false;
  return channels == 1 || ChannelOfId1[p[1] >> 2 & 3] == j / channelBlocks;
}

// The one sector boundary in [from, to], or nothing.
std::optional<std::int64_t> BoundaryIn(std::int64_t from, std::int64_t to) {
  const std::int64_t b = (from + Sector - 1) / Sector * Sector;
  if (b > to) return std::nullopt;
  assert(b + Sector > to);
  return b;
}

struct Geometry {
  std::int64_t channelBytes;
  std::int64_t channelBlocks;
  int channels;
  std::int64_t Blocks() const { return channelBlocks * channels; }
};

Geometry GeometryOf(std::int64_t frameBytes, DvSystem system) {
  const std::int64_t channelBytes = FrameSizeOf(system);
  return {channelBytes, channelBytes / DifBlockSize, static_cast<int>(frameBytes / channelBytes)};
}

// Every sector boundary strictly between from and to.
void BoundariesIn(std::int64_t from, std::int64_t to, std::vector<std::int64_t>& into) {
  for (std::int64_t b = from / Sector * Sector + Sector; b < to; b += Sector) into.push_back(b);
}

// How many bytes of a frame the head at bytes may hold. The blocks from its
// first on hold up to a block that fails, and the cut lies on the sector
// boundary after the first byte of the last one that holds (whose other
// identification bytes, from beyond the cut, may fit by chance) and within
// the identification of the first that fails, or where the source ends.
// Where every block holds, the bytes are the parts of two frames whose
// identification fits across the cut: it lies on any boundary inside.
std::vector<std::int64_t> HeadBytes(const std::uint8_t* bytes, std::int64_t count,
                                    std::int64_t offset, const Geometry& g) {
  std::vector<std::int64_t> heads;
  const std::int64_t total = g.Blocks();
  const std::int64_t blocks = std::min(total, count / DifBlockSize);
  std::int64_t n = 0;
  while (n < blocks && IsBlock(bytes + n * DifBlockSize, n, g.channelBlocks, g.channels)) ++n;
  if (n == total) {
    BoundariesIn(offset, offset + total * DifBlockSize, heads);
  } else if (n == blocks) {
    // The source ends inside the frame: on a sector boundary, that is the
    // cut, once the identification of the block it cuts is there.
    const bool partOfIt = count % DifBlockSize < 3 ||
                          IsBlock(bytes + n * DifBlockSize, n, g.channelBlocks, g.channels);
    if ((offset + count) % Sector == 0 && partOfIt && count >= 3) heads.push_back(offset + count);
  } else if (n > 0) {
    if (const std::optional<std::int64_t> cut =
            BoundaryIn(offset + (n - 1) * DifBlockSize + 1, offset + n * DifBlockSize + 2)) {
      heads.push_back(*cut);
    }
  }
  for (std::int64_t& h : heads) h -= offset;
  return heads;
}

// Where the rest of a frame ending at end may begin, from the count bytes
// before end. The blocks before end hold back to one that fails, and the
// fragment begins on the sector boundary after that one's first byte and
// within the identification of the first that holds (whose first bytes,
// from before the cut, may fit by chance), or where the source begins.
// Where every block of a frame holds, the bytes are the parts of two frames
// whose identification fits across the cut: it lies on any boundary inside.
std::vector<std::int64_t> RestBegins(const std::uint8_t* bytes, std::int64_t count,
                                     std::int64_t end, const Geometry& g) {
  std::vector<std::int64_t> begins;
  const std::int64_t total = g.Blocks();
  const std::int64_t blocks = std::min(total, count / DifBlockSize);
  const std::uint8_t* last = bytes + count - DifBlockSize;
  std::int64_t m = 0;
  while (m < blocks &&
         IsBlock(last - m * DifBlockSize, total - m - 1, g.channelBlocks, g.channels)) {
    ++m;
  }
  if (m == total) {
    BoundariesIn(end - total * DifBlockSize, end, begins);
    return begins;
  }
  const std::int64_t from = m == blocks ? end - count : end - (m + 1) * DifBlockSize + 1;
  const std::optional<std::int64_t> begin = BoundaryIn(from, end - m * DifBlockSize + 2);
  if (begin && *begin < end) begins.push_back(*begin);
  return begins;
}

// How far before the end of buffer (size bytes, the last count of them
// read) the rest of a frame may end: right there, in front of the chunk
// header of the frame there, and in front of each of the few chunks that
// end where the one after begins.
void RestEnds(const std::uint8_t* buffer, std::int64_t size, std::int64_t count,
              std::vector<std::int64_t>& ends) {
  ends.assign(1, 0);
  const std::uint8_t* end = buffer + size;
  if (count < ChunkHeaderSize || !detail::IsChunkId(end - ChunkHeaderSize)) return;
  std::int64_t back = ChunkHeaderSize;
  ends.push_back(back);
  for (int chunk = 0; chunk < detail::ChunksBetweenFrames; ++chunk) {
    std::int64_t found = 0;
    for (std::int64_t at = back + ChunkHeaderSize; at <= count && found == 0; ++at) {
      if (detail::ChunkBytes(end - at) == at - back) found = at;
    }
    if (found == 0) return;
    back = found;
    ends.push_back(back);
  }
}

// What the joined frame says, when it is one: every channel passes the
// frame test, says its own place and agrees with channel 0, and the kind
// has as many channels as the frame.
std::optional<FrameInfo> FrameOf(const std::uint8_t* frame, const Geometry& g, DvSystem system) {
  FrameInfo whole;
  for (int c = 0; c < g.channels; ++c) {
    const std::uint8_t* channel = frame + c * g.channelBytes;
    if (!IsFrameAt(channel, 0, system)) return std::nullopt;
    const FrameInfo info = ReadFrameInfo(channel, system);
    if (info.splicedAt != 0) return std::nullopt;
    if (c == 0) {
      whole = info;
    } else if (info.channel != c || !detail::ChannelsAgree(whole, info)) {
      return std::nullopt;
    } else {
      whole.AddDamage(info);
    }
  }
  if (ChannelsOf(whole.kind) != g.channels) return std::nullopt;
  whole.channels = static_cast<std::uint8_t>(g.channels);
  return whole;
}

// b is the frame right after a: every value both carry advances by one
// frame (a 720p picture may share its timecode with the one before), and
// they carry one at least.
bool Follows(const FrameInfo& a, const FrameInfo& b, DvSystem system) {
  bool compared = false;
  if (a.timecode && b.timecode) {
    const std::int64_t step = FramesAfter(*a.timecode, *b.timecode, system);
    if (step != 1 && !(step == 0 && b.kind == FrameKind::DvcproHd720)) return false;
    compared = true;
  }
  if (a.recorded && b.recorded) {
    const std::int64_t seconds = SecondsSinceEpoch(*b.recorded) - SecondsSinceEpoch(*a.recorded);
    if (seconds < 0 || seconds > 1) return false;
    compared = true;
  }
  return compared;
}

struct Rest {
  std::size_t run;
  std::int64_t begins;
};

}  // namespace

std::vector<RejoinedFrame> RejoinCutFrames(std::span<const CutFrame> cuts,
                                           std::span<const RunStart> runs, DvSystem system,
                                           const ReadAt& read) {
  std::vector<RejoinedFrame> joins;
  if (cuts.empty() || runs.empty()) return joins;

  // Where the rests begin, by frame size and the byte of the frame there:
  // right at a run, or in front of the container's chunks there. A frame's
  // bytes before the run are read again, and a chunk header's; behind one,
  // the chunks before it, no further back than the frame before.
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Rest>> rests;
  std::vector<std::uint8_t> buffer;
  std::vector<std::int64_t> ends;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const RunStart& run = runs[r];
    const Geometry g = GeometryOf(run.frameBytes, system);
    const std::int64_t want = run.frameBytes + ChunksAfterFrame;
    const std::int64_t most = std::min({run.offset, run.offset - run.noFrameFrom, want});
    std::int64_t count = std::min(most, run.frameBytes + ChunkHeaderSize);
    if (count < DifBlockSize) continue;
    buffer.resize(static_cast<std::size_t>(want));
    const std::uint8_t* last = buffer.data() + want;
    if (read(run.offset - count, count, buffer.data() + (want - count)) != count) continue;
    // Behind a chunk header, the chunks before it too.
    if (count < most && detail::IsChunkId(last - ChunkHeaderSize)) {
      count = most;
      if (read(run.offset - count, count, buffer.data() + (want - count)) != count) continue;
    }
    RestEnds(buffer.data(), want, count, ends);
    for (const std::int64_t back : ends) {
      const std::uint8_t* end = buffer.data() + want - back;
      const std::int64_t have = std::min(run.frameBytes, count - back);
      for (const std::int64_t begin : RestBegins(end - have, have, run.offset - back, g)) {
        const std::int64_t key = run.frameBytes - (run.offset - back - begin);
        rests[{run.frameBytes, key}].push_back({r, begin});
      }
    }
  }

  std::vector<int> claims(runs.size(), 0);
  std::vector<std::uint8_t> bytes, frame;
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const CutFrame& cut = cuts[c];
    const Geometry g = GeometryOf(cut.frameBytes, system);
    bytes.resize(static_cast<std::size_t>(cut.frameBytes));
    // A cut near the source's end has fewer bytes behind it.
    const std::int64_t count = read(cut.offset, cut.frameBytes, bytes.data());
    if (count <= 0) continue;
    std::optional<RejoinedFrame> only;
    int found = 0;
    for (const std::int64_t head : HeadBytes(bytes.data(), count, cut.offset, g)) {
      const auto candidates = rests.find({cut.frameBytes, head});
      if (candidates == rests.end()) continue;
      for (const Rest& rest : candidates->second) {
        const std::int64_t restBytes = cut.frameBytes - head;
        frame.resize(static_cast<std::size_t>(cut.frameBytes));
        std::copy_n(bytes.begin(), head, frame.begin());
        if (read(rest.begins, restBytes, frame.data() + head) != restBytes) continue;
        const std::optional<FrameInfo> info = FrameOf(frame.data(), g, system);
        if (!info || !Follows(*cut.before, *info, system) ||
            !Follows(*info, *runs[rest.run].after, system)) {
          continue;
        }
        ++found;
        only = RejoinedFrame{c, rest.run, head, rest.begins, *info};
      }
    }
    if (found != 1) continue;
    ++claims[only->run];
    joins.push_back(*only);
  }
  std::erase_if(joins, [&](const RejoinedFrame& j) { return claims[j.run] != 1; });
  return joins;
}

}  // namespace kelmarin
