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
    if (info.partsDiffer) return std::nullopt;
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

// Where the rests of frames begin, by frame size and the byte of the frame
// there.
using Rests = std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Rest>>;

// A part of a frame between two cuts, or from a frame's beginning or to its
// end, in bytes that no whole frame takes.
struct Piece {
  std::int64_t offset;
  std::int64_t bytes;
  std::int64_t key;  // the byte of the frame where it begins
};

// The rests in front of the runs: right at a run, or in front of the
// container's chunks there. A frame's bytes before the run are read again,
// and a chunk header's; behind one, the chunks before it, no further back
// than the frame before. Each rest's bytes go into taken.
Rests FindRests(std::span<const RunStart> runs, DvSystem system, const ReadAt& read,
                std::vector<std::pair<std::int64_t, std::int64_t>>& taken) {
  Rests rests;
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
        taken.emplace_back(begin, run.offset - back);
      }
    }
  }
  return rests;
}

// The piece of a frame of geometry g that the blocks at hit belong to, read
// again: its blocks hold back to the frame's beginning or to a sector
// boundary, and on to its end or to one. Nothing where every block of the
// frame holds (a frame the scan did not take for one) or the bytes do not
// pin it.
std::optional<Piece> PieceAt(std::int64_t hit, const Geometry& g, const ReadAt& read,
                             std::vector<std::uint8_t>& buffer) {
  const std::int64_t frameBytes = g.channelBytes * g.channels;
  const std::int64_t from = std::max<std::int64_t>(0, hit - frameBytes - 2 * DifBlockSize);
  buffer.resize(static_cast<std::size_t>(2 * frameBytes + 4 * DifBlockSize));
  const std::int64_t got = read(from, static_cast<std::int64_t>(buffer.size()), buffer.data());
  if (got < hit - from + DifBlockSize) return std::nullopt;
  const std::uint8_t* at = buffer.data() + (hit - from);
  const int block = detail::BlockNamedBy(at);
  if (block < 0) return std::nullopt;
  const std::int64_t j = g.channels == 1 ? block : ChannelOfId1[at[1] >> 2 & 3] * g.channelBlocks +
                                                       block % g.channelBlocks;
  const std::int64_t frame = hit - j * DifBlockSize;  // where the frame would begin
  auto holds = [&](std::int64_t k) {
    const std::int64_t p = frame + k * DifBlockSize;
    return p >= from && p + DifBlockSize <= from + got &&
           IsBlock(buffer.data() + (p - from), k, g.channelBlocks, g.channels);
  };
  if (!holds(j)) return std::nullopt;
  std::int64_t lo = j, hi = j;
  while (lo > 0 && holds(lo - 1)) --lo;
  while (hi + 1 < g.Blocks() && holds(hi + 1)) ++hi;
  if (lo == 0 && hi + 1 == g.Blocks()) return std::nullopt;
  std::optional<std::int64_t> begin = frame;
  if (lo > 0) {
    begin = BoundaryIn(frame + (lo - 1) * DifBlockSize + 1, frame + lo * DifBlockSize + 2);
  }
  std::optional<std::int64_t> end = frame + frameBytes;
  if (hi + 1 < g.Blocks()) {
    end = BoundaryIn(frame + hi * DifBlockSize + 1, frame + (hi + 1) * DifBlockSize + 2);
    // Where the source ends inside a block, on a sector boundary, that is
    // the end.
    const std::int64_t last = from + got;
    const bool ends = got < static_cast<std::int64_t>(buffer.size()) && last % Sector == 0;
    if (ends && last > frame + (hi + 1) * DifBlockSize && last < frame + (hi + 2) * DifBlockSize) {
      end = last;
    }
    if (end && *end > last) end.reset();
  }
  if (!begin || !end || *begin >= *end) return std::nullopt;
  return Piece{*begin, *end - *begin, *begin - frame};
}

// Whether [offset, ...) begins inside one of the stretches, sorted by their
// beginnings, that do not overlap.
bool Inside(const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches,
            std::int64_t offset) {
  auto it = std::upper_bound(stretches.begin(), stretches.end(),
                             std::pair(offset, INT64_MAX));
  return it != stretches.begin() && std::prev(it)->second > offset;
}

// Stretches as a sorted list of those that do not overlap.
void Settle(std::vector<std::pair<std::int64_t, std::int64_t>>& stretches) {
  std::sort(stretches.begin(), stretches.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> joined;
  for (const auto& s : stretches) {
    if (!joined.empty() && s.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, s.second);
    } else {
      joined.push_back(s);
    }
  }
  stretches = std::move(joined);
}

// The frames of one size that go on from a beginning through pieces, to a
// rest or to the frame's end. At most Most ways are followed: a beginning
// with more is a doubt, and a doubt joins nothing.
class Chains {
 public:
  static constexpr int Most = 16;

  struct Way {
    std::vector<FramePart> parts;
    std::vector<std::size_t> pieces;
    std::size_t run = RejoinedFrame::None;
  };

  Chains(std::int64_t frameBytes, const std::vector<Piece>& pieces, const Rests& rests,
         const std::vector<bool>& runTaken)
      : frameBytes_(frameBytes), pieces_(pieces), rests_(rests), runTaken_(runTaken) {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (pieces[p].key > 0) byKey_.emplace(pieces[p].key, p);
    }
  }

  // Every way on from a beginning of bytes at offset; false when there are
  // too many to tell.
  bool From(std::int64_t offset, std::int64_t bytes, std::vector<Way>& ways) const {
    ways.clear();
    Way way;
    way.parts.push_back({offset, bytes});
    return Follow(way, bytes, ways);
  }

 private:
  bool Follow(Way& way, std::int64_t at, std::vector<Way>& ways) const {
    if (const auto rests = rests_.find({frameBytes_, at}); rests != rests_.end()) {
      for (const Rest& rest : rests->second) {
        if (runTaken_[rest.run]) continue;
        if (static_cast<int>(ways.size()) == Most) return false;
        ways.push_back(way);
        ways.back().parts.push_back({rest.begins, frameBytes_ - at});
        ways.back().run = rest.run;
      }
    }
    const auto [begin, end] = byKey_.equal_range(at);
    for (auto it = begin; it != end; ++it) {
      const Piece& piece = pieces_[it->second];
      way.parts.push_back({piece.offset, piece.bytes});
      way.pieces.push_back(it->second);
      bool more = true;
      if (piece.key + piece.bytes == frameBytes_) {
        more = static_cast<int>(ways.size()) < Most;
        if (more) ways.push_back(way);
      } else if (piece.key + piece.bytes < frameBytes_) {
        more = Follow(way, piece.key + piece.bytes, ways);
      }
      way.parts.pop_back();
      way.pieces.pop_back();
      if (!more) return false;
    }
    return true;
  }

  std::int64_t frameBytes_;
  const std::vector<Piece>& pieces_;
  const Rests& rests_;
  const std::vector<bool>& runTaken_;
  std::multimap<std::int64_t, std::size_t> byKey_;
};

}  // namespace

Rejoining RejoinCutFrames(std::span<const CutFrame> cuts, std::span<const RunStart> runs,
                          std::span<const std::int64_t> blocksAt, DvSystem system,
                          const ReadAt& read) {
  Rejoining result;
  std::vector<RejoinedFrame>& joins = result.frames;
  std::vector<std::pair<std::int64_t, std::int64_t>> taken;  // by heads and rests
  const Rests rests = FindRests(runs, system, read, taken);

  // What the frame made of parts says, when it is one that goes on from the
  // frame before it and on to the frame after it, as far as it has those.
  std::vector<std::uint8_t> frame;
  auto frameOf = [&](const std::vector<FramePart>& parts, std::int64_t frameBytes,
                     const FrameInfo* before, const FrameInfo* after) -> std::optional<FrameInfo> {
    frame.resize(static_cast<std::size_t>(frameBytes));
    std::int64_t at = 0;
    for (const FramePart& part : parts) {
      if (read(part.offset, part.bytes, frame.data() + at) != part.bytes) return std::nullopt;
      at += part.bytes;
    }
    assert(at == frameBytes);
    std::optional<FrameInfo> info = FrameOf(frame.data(), GeometryOf(frameBytes, system), system);
    if (!info || (before != nullptr && !Follows(*before, *info, system)) ||
        (after != nullptr && !Follows(*info, *after, system))) {
      return std::nullopt;
    }
    return info;
  };

  // A cut and a rest in front of a run.
  std::vector<int> claims(runs.size(), 0);
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::int64_t>> heads(cuts.size());
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const CutFrame& cut = cuts[c];
    const Geometry g = GeometryOf(cut.frameBytes, system);
    bytes.resize(static_cast<std::size_t>(cut.frameBytes));
    // A cut near the source's end has fewer bytes behind it.
    const std::int64_t count = read(cut.offset, cut.frameBytes, bytes.data());
    if (count <= 0) continue;
    std::optional<RejoinedFrame> only;
    int found = 0;
    heads[c] = HeadBytes(bytes.data(), count, cut.offset, g);
    for (const std::int64_t head : heads[c]) {
      taken.emplace_back(cut.offset, cut.offset + head);
      const auto candidates = rests.find({cut.frameBytes, head});
      if (candidates == rests.end()) continue;
      for (const Rest& rest : candidates->second) {
        const std::vector<FramePart> parts = {{cut.offset, head},
                                              {rest.begins, cut.frameBytes - head}};
        const std::optional<FrameInfo> info =
            frameOf(parts, cut.frameBytes, cut.before, runs[rest.run].after);
        if (!info) continue;
        ++found;
        only = RejoinedFrame{c, rest.run, parts, *info};
      }
    }
    // A cut whose rest is a doubt joins nothing, through pieces either.
    if (found > 0) heads[c].clear();
    if (found != 1) continue;
    ++claims[only->run];
    joins.push_back(*only);
  }
  std::erase_if(joins, [&](const RejoinedFrame& j) { return claims[j.run] != 1; });
  std::vector<bool> runTaken(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) runTaken[r] = claims[r] > 0;

  // Pieces between, for the cuts left and for frames that begin in one.
  Settle(taken);
  std::vector<std::int64_t> sizes;
  for (const CutFrame& cut : cuts) sizes.push_back(cut.frameBytes);
  for (const RunStart& run : runs) sizes.push_back(run.frameBytes);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<RejoinedFrame> pieced;
  std::vector<std::int64_t> lost;
  std::vector<Chains::Way> ways;
  for (const std::int64_t frameBytes : sizes) {
    const Geometry g = GeometryOf(frameBytes, system);
    std::vector<Piece> pieces;
    std::map<std::int64_t, std::int64_t> stretches;  // the pieces'
    auto inPiece = [&](std::int64_t offset) {
      const auto it = stretches.upper_bound(offset);
      return it != stretches.begin() && std::prev(it)->second > offset;
    };
    // A stretch of blocks is told once however many frames it spans: the
    // pieces of the frames before and after a piece go on from its ends.
    std::vector<std::int64_t> hits(blocksAt.rbegin(), blocksAt.rend());
    while (!hits.empty()) {
      const std::int64_t hit = hits.back();
      hits.pop_back();
      if (hit < 0 || Inside(taken, hit) || inPiece(hit)) continue;
      const std::optional<Piece> piece = PieceAt(hit, g, read, bytes);
      if (!piece) continue;
      stretches.emplace(piece->offset, piece->offset + piece->bytes);
      pieces.push_back(*piece);
      if (piece->key == 0) hits.push_back(piece->offset - DifBlockSize);
      if (piece->key + piece->bytes == frameBytes) hits.push_back(piece->offset + piece->bytes);
    }
    if (pieces.empty()) continue;
    const Chains chains(frameBytes, pieces, rests, runTaken);
    auto join = [&](std::size_t cut, std::int64_t offset, std::int64_t head) {
      if (!chains.From(offset, head, ways)) return false;
      const FrameInfo* before = cut == RejoinedFrame::None ? nullptr : cuts[cut].before;
      std::optional<RejoinedFrame> only;
      int found = 0;
      for (const Chains::Way& way : ways) {
        // A frame between pieces alone has nothing to go on from or to.
        if (before == nullptr && way.run == RejoinedFrame::None) continue;
        const FrameInfo* after =
            way.run == RejoinedFrame::None ? nullptr : runs[way.run].after;
        if (const std::optional<FrameInfo> info = frameOf(way.parts, frameBytes, before, after)) {
          ++found;
          only = RejoinedFrame{cut, way.run, way.parts, *info};
        }
      }
      if (found != 1) return false;
      pieced.push_back(std::move(*only));
      return true;
    };
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      if (cuts[c].frameBytes != frameBytes) continue;
      for (const std::int64_t head : heads[c]) {
        if (join(c, cuts[c].offset, head)) break;
      }
    }
    for (const Piece& piece : pieces) {
      if (piece.key == 0 && !join(RejoinedFrame::None, piece.offset, piece.bytes)) {
        lost.push_back(piece.offset);
      }
    }
  }
  // A piece or a run start that two would take joins neither.
  std::map<std::int64_t, int> uses;
  for (const RejoinedFrame& j : pieced) {
    for (std::size_t k = j.cut == RejoinedFrame::None ? 0 : 1; k < j.parts.size(); ++k) {
      ++uses[j.parts[k].offset];
    }
  }
  for (RejoinedFrame& j : pieced) {
    const bool doubt = std::any_of(j.parts.begin() + (j.cut == RejoinedFrame::None ? 0 : 1),
                                   j.parts.end(), [&](const FramePart& p) {
                                     return uses[p.offset] != 1;
                                   });
    if (doubt) {
      if (j.cut == RejoinedFrame::None) lost.push_back(j.parts[0].offset);
    } else {
      joins.push_back(std::move(j));
    }
  }
  std::sort(joins.begin(), joins.end(), [](const RejoinedFrame& a, const RejoinedFrame& b) {
    return a.parts[0].offset < b.parts[0].offset;
  });
  std::sort(lost.begin(), lost.end());
  result.lost = std::move(lost);
  return result;
}

}  // namespace kelmarin
