// Frames cut where a fragment of a disk ends, joined again with their rest.
// A file system hands out space in clusters of whole sectors, so a fragment
// begins and ends on a 512-byte boundary of the source; inside a frame, every
// 80-byte block says which block of which channel it is. Both ends of a cut
// are thereby known to within a block, and the sector boundary there pins
// them to the byte. What the frame says then decides whether two parts that
// fit are one frame.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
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

// Where fragments may meet: on a file system's clusters where their grid
// is known, elsewhere on any sector boundary.
class Meeting {
 public:
  Meeting() = default;
  explicit Meeting(std::span<const ClusterGrid> grids) : grids_(grids.begin(), grids.end()) {}

  bool At(std::int64_t b) const {
    for (const ClusterGrid& g : grids_) {
      if (g.Holds(b)) return g.IsBoundary(b);
    }
    return b % Sector == 0;
  }

  // Whether a cluster grid holds b.
  bool Known(std::int64_t b) const {
    return std::any_of(grids_.begin(), grids_.end(),
                       [&](const ClusterGrid& g) { return g.Holds(b); });
  }

 private:
  std::vector<ClusterGrid> grids_;
};

// Every boundary strictly between from and to where fragments may meet.
void BoundariesIn(std::int64_t from, std::int64_t to, const Meeting& meeting,
                  std::vector<std::int64_t>& into) {
  for (std::int64_t b = from / Sector * Sector + Sector; b < to; b += Sector) {
    if (meeting.At(b)) into.push_back(b);
  }
}

// How many bytes of a frame the head at bytes may hold. The blocks from its
// first on hold up to a block that fails, and the cut lies on the sector
// boundary after the first byte of the last one that holds (whose other
// identification bytes, from beyond the cut, may fit by chance) and within
// the identification of the first that fails, or where the source ends.
// Where every block holds, the bytes are the parts of two frames whose
// identification fits across the cut: it lies on any boundary inside.
// pinned: whether the blocks alone put the cut where it is.
std::vector<std::int64_t> HeadBytes(const std::uint8_t* bytes, std::int64_t count,
                                    std::int64_t offset, const Geometry& g, bool& pinned) {
  std::vector<std::int64_t> heads;
  pinned = false;
  const std::int64_t total = g.Blocks();
  const std::int64_t blocks = std::min(total, count / DifBlockSize);
  std::int64_t n = 0;
  while (n < blocks && IsBlock(bytes + n * DifBlockSize, n, g.channelBlocks, g.channels)) ++n;
  if (n == total) {
    BoundariesIn(offset, offset + total * DifBlockSize, Meeting(), heads);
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
      pinned = true;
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
// pinned: whether the blocks alone put the beginning where it is.
std::vector<std::int64_t> RestBegins(const std::uint8_t* bytes, std::int64_t count,
                                     std::int64_t end, const Geometry& g, bool& pinned) {
  std::vector<std::int64_t> begins;
  pinned = false;
  const std::int64_t total = g.Blocks();
  const std::int64_t blocks = std::min(total, count / DifBlockSize);
  const std::uint8_t* last = bytes + count - DifBlockSize;
  std::int64_t m = 0;
  while (m < blocks &&
         IsBlock(last - m * DifBlockSize, total - m - 1, g.channelBlocks, g.channels)) {
    ++m;
  }
  if (m == total) {
    BoundariesIn(end - total * DifBlockSize, end, Meeting(), begins);
    return begins;
  }
  const std::int64_t from = m == blocks ? end - count : end - (m + 1) * DifBlockSize + 1;
  const std::optional<std::int64_t> begin = BoundaryIn(from, end - m * DifBlockSize + 2);
  if (begin && *begin < end) {
    begins.push_back(*begin);
    pinned = m < blocks;
  }
  return begins;
}

// Whether the last block of a frame of geometry g, with which every rest
// ends, lies anywhere in the count bytes at bytes: in front of most runs
// (every frame of an AVI or a MOV is one) there is none, and the look for
// the chunks there would cost more than the scan.
bool HoldsALastBlock(const std::uint8_t* bytes, std::int64_t count, const Geometry& g) {
  const std::int64_t last = g.Blocks() - 1;
  constexpr std::int64_t NumberByte = 2;  // the one byte of an identification tested whole
  const std::uint8_t number =
      FrameLayout625.ids[static_cast<std::size_t>(last % g.channelBlocks)].id2;
  for (std::int64_t at = 0; at + 4 <= count;) {
    const void* hit =
        std::memchr(bytes + at + NumberByte, number, static_cast<std::size_t>(count - at - 3));
    if (hit == nullptr) return false;
    const std::int64_t p = static_cast<const std::uint8_t*>(hit) - bytes - NumberByte;
    if (IsBlock(bytes + p, last, g.channelBlocks, g.channels)) return true;
    at = p + 1;
  }
  return false;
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
  bool anywhere;  // one of the boundaries where the parts of two frames may meet
};

// Where the rests of frames begin, by frame size and the byte of the frame
// there.
using Rests = std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Rest>>;

// A part of a frame between two cuts, or from a frame's beginning or to its
// end, in bytes that no whole frame takes.
// What a part of a frame says of the frame, as far as it holds packs.
struct Says {
  std::optional<Timecode> timecode;
  std::optional<RecordedAt> recorded;

  bool Agrees(const Says& other) const {
    auto differ = [](const auto& a, const auto& b) { return a && b && *a != *b; };
    return !differ(timecode, other.timecode) && !differ(recorded, other.recorded);
  }
  Says With(const Says& other) const {
    return {timecode ? timecode : other.timecode, recorded ? recorded : other.recorded};
  }
};

// What bytes at key of a frame of geometry g say: the frame read with
// nothing but them, its other blocks without packs.
Says SaysOf(const std::uint8_t* bytes, std::int64_t count, std::int64_t key, const Geometry& g,
            DvSystem system, std::vector<std::uint8_t>& scratch) {
  scratch.assign(static_cast<std::size_t>(g.channelBytes * g.channels), 0xFF);
  std::copy_n(bytes, count, scratch.begin() + key);
  Says says;
  for (int c = 0; c < g.channels; ++c) {
    const std::int64_t begin = c * g.channelBytes;
    if (key >= begin + g.channelBytes || key + count <= begin) continue;
    const FrameInfo info = ReadFrameInfo(scratch.data() + begin, system);
    says = says.With({info.timecode, info.recorded});
  }
  return says;
}

struct Piece {
  std::int64_t offset;
  std::int64_t bytes;
  std::int64_t key;  // the byte of the frame where it begins
  Says says;
  // Cut where a fragment without packs may follow another file's: the
  // bytes behind the cut are the frame's only where packs behind it say so.
  enum class Seam : std::uint8_t { None, Before, After } seam = Seam::None;
  bool SaysAnything() const { return says.timecode || says.recorded; }
};

// The rests in front of the runs: right at a run, or in front of the
// container's chunks there. A frame's bytes before the run are read again,
// and a chunk header's; behind one, the chunks before it, no further back
// than the frame before. Each rest's bytes go into taken, and where the
// blocks pin its beginning, that into pins.
Rests FindRests(std::span<const RunStart> runs, DvSystem system, const ReadAt& read,
                std::vector<std::pair<std::int64_t, std::int64_t>>& taken,
                std::vector<std::int64_t>& pins) {
  Rests rests;
  std::vector<std::uint8_t> buffer;
  std::vector<std::int64_t> ends;
  // A container that puts the same bytes between every two frames (a MOV,
  // the sound of each frame) puts them behind a rest too.
  std::map<std::int64_t, std::size_t> gaps;
  for (const RunStart& run : runs) {
    const std::int64_t gap = run.offset - run.noFrameFrom;
    if (gap > 0 && gap <= ChunksAfterFrame) ++gaps[gap];
  }
  std::int64_t gap = 0;
  for (const auto& [bytes, times] : gaps) {
    if (times >= 4 && 2 * times > runs.size()) gap = bytes;
  }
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
    // Behind a chunk header, the chunks before it too; behind the bytes
    // between frames, what lies in front of them.
    if (count < most &&
        (detail::IsChunkId(last - ChunkHeaderSize) || (gap > 0 && gap + DifBlockSize <= most))) {
      count = most;
      if (read(run.offset - count, count, buffer.data() + (want - count)) != count) continue;
    }
    if (!HoldsALastBlock(last - count, count, g)) continue;
    RestEnds(buffer.data(), want, count, ends);
    if (gap > 0 && gap + DifBlockSize <= count &&
        std::find(ends.begin(), ends.end(), gap) == ends.end()) {
      ends.push_back(gap);
    }
    for (const std::int64_t back : ends) {
      const std::uint8_t* end = buffer.data() + want - back;
      const std::int64_t have = std::min(run.frameBytes, count - back);
      bool pinned = false;
      const std::vector<std::int64_t> begins =
          RestBegins(end - have, have, run.offset - back, g, pinned);
      if (pinned) pins.push_back(begins.front());
      for (const std::int64_t begin : begins) {
        const std::int64_t key = run.frameBytes - (run.offset - back - begin);
        rests[{run.frameBytes, key}].push_back({r, begin, begins.size() > 1});
        // The parts of two frames in front of a run may begin anywhere:
        // what lies before the rest is another frame's, found as pieces.
        if (begins.size() == 1) taken.emplace_back(begin, run.offset - back);
      }
    }
  }
  return rests;
}

// The parts of a piece cut where it says two are cut in turn, this many
// times at most.
constexpr int MostCuts = 2;

// A piece as found may be the parts of two frames: fragments of two files
// that lie back to back where the second resumes at the byte of a frame
// where the first ends, whose blocks go on as one frame's would. Where its
// sequences say two timecodes or times, the piece is cut at each sector
// boundary between the last sequence that says the first and the one that
// says the other, into the parts before and after; those after are cut in
// turn. Otherwise the piece as it is.
void CutWhereItSaysTwo(const Piece& piece, const std::uint8_t* bytes, const Geometry& g,
                       DvSystem system, const Meeting& meeting, std::vector<std::uint8_t>& scratch,
                       std::vector<Piece>& into, int depth = 0) {
  constexpr std::int64_t SequenceBytes = BlocksPerSequence * DifBlockSize;
  Says said;
  std::int64_t lastSaid = piece.key;  // where the sequence that last said so begins
  for (std::int64_t q = piece.key / SequenceBytes * SequenceBytes; q < piece.key + piece.bytes;
       q += SequenceBytes) {
    const std::int64_t from = std::max(q, piece.key);
    const std::int64_t to = std::min(q + SequenceBytes, piece.key + piece.bytes);
    const Says says = SaysOf(bytes + (from - piece.key), to - from, from, g, system, scratch);
    if (!says.timecode && !says.recorded) continue;
    if (said.Agrees(says)) {
      said = said.With(says);
      lastSaid = from;
      continue;
    }
    if (depth > MostCuts) return;
    std::vector<std::int64_t> boundaries;
    BoundariesIn(piece.offset + (lastSaid - piece.key), piece.offset + (to - piece.key), meeting,
                 boundaries);
    for (const std::int64_t b : boundaries) {
      const std::int64_t left = b - piece.offset;
      into.push_back({piece.offset, left, piece.key,
                      SaysOf(bytes, left, piece.key, g, system, scratch)});
      CutWhereItSaysTwo({b, piece.bytes - left, piece.key + left, {}}, bytes + left, g, system,
                        meeting, scratch, into, depth + 1);
    }
    return;
  }
  into.push_back(piece);
  into.back().says = said;
}

// The piece of a frame of geometry g that the blocks at hit belong to, read
// again: its blocks hold back to the frame's beginning or to a sector
// boundary, and on to its end or to one. Nothing where every block of the
// frame holds (a frame the scan did not take for one) or the bytes do not
// pin it. The boundaries its blocks pin go into pins, if any.
std::optional<Piece> PieceAt(std::int64_t hit, const Geometry& g, DvSystem system,
                             const Meeting& meeting, const ReadAt& read,
                             std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& scratch,
                             std::vector<Piece>& parts, std::vector<std::int64_t>* pins = nullptr) {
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
  // With the reserved bits of the identification, which a frame's blocks
  // always have set: zeros name the first block of a frame as well.
  auto holds = [&](std::int64_t k) {
    const std::int64_t p = frame + k * DifBlockSize;
    if (p < from || p + DifBlockSize > from + got) return false;
    const std::uint8_t* id = buffer.data() + (p - from);
    return (id[1] & 3) == 3 && IsBlock(id, k, g.channelBlocks, g.channels);
  };
  if (!holds(j)) return std::nullopt;
  std::int64_t lo = j, hi = j;
  while (lo > 0 && holds(lo - 1)) --lo;
  while (hi + 1 < g.Blocks() && holds(hi + 1)) ++hi;
  if (lo == 0 && hi + 1 == g.Blocks()) {
    // A frame the scan did not take for one: only the parts of two frames,
    // whose sequences say two values, are pieces, each cut once: what lies
    // between two of the places where it may be cut is no part of a frame.
    if (frame < from || frame + frameBytes > from + got) return std::nullopt;
    const Piece whole{frame, frameBytes, 0, {}};
    parts.clear();
    CutWhereItSaysTwo(whole, buffer.data() + (frame - from), g, system, meeting, scratch, parts,
                      MostCuts);
    if (parts.size() < 2) return std::nullopt;
    return whole;
  }
  // A frame's first block says its system (DSF): the frames of the other
  // system have the blocks of this one's first sequences.
  constexpr int Dsf = 3;
  if (lo == 0 &&
      (buffer[static_cast<std::size_t>(frame - from + Dsf)] >> 7 == 1) !=
          (system == DvSystem::Dv625_50)) {
    return std::nullopt;
  }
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
  if (pins != nullptr) {
    if (lo > 0) pins->push_back(*begin);
    if (hi + 1 < g.Blocks() && *end < from + got) pins->push_back(*end);
  }
  const Piece piece{*begin, *end - *begin, *begin - frame, {}};
  parts.clear();
  CutWhereItSaysTwo(piece, buffer.data() + (*begin - from), g, system, meeting, scratch, parts);
  return piece;
}

// Whether [offset, ...) begins inside one of the stretches, sorted by their
// beginnings, that do not overlap.
bool Inside(const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches,
            std::int64_t offset) {
  auto it = std::upper_bound(stretches.begin(), stretches.end(),
                             std::pair(offset, INT64_MAX));
  return it != stretches.begin() && std::prev(it)->second > offset;
}

// Whether [begin, end) overlaps one of the stretches, kept by their
// beginnings, that do not overlap one another.
bool Overlaps(const std::map<std::int64_t, std::int64_t>& stretches, std::int64_t begin,
              std::int64_t end) {
  const auto after = stretches.lower_bound(end);
  return after != stretches.begin() && std::prev(after)->second > begin;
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

using Spans = std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>;

// Of the joins found in one round (count of them, their bytes as spans of
// begin, end and join), those to take. The bytes can be one frame's only:
// a join that shares none with another is taken; of joins that share, the
// most of them that share none among themselves, where only one choice
// makes that many (a join whose bytes two others each need gives way to
// them), else none of them.
std::vector<bool> JoinsToTake(Spans spans, std::size_t count) {
  constexpr std::size_t MostInDoubt = 12;  // joins that share bytes, weighed together
  std::sort(spans.begin(), spans.end());
  std::vector<std::vector<std::size_t>> shares(count);
  std::vector<std::pair<std::int64_t, std::size_t>> open;  // end, join
  for (const auto& [begin, end, k] : spans) {
    std::erase_if(open, [&](const auto& o) { return o.first <= begin; });
    for (const auto& [e, other] : open) {
      if (other == k) continue;
      shares[k].push_back(other);
      shares[other].push_back(k);
    }
    open.emplace_back(end, k);
  }
  std::vector<bool> take(count, false), seen(count, false);
  std::vector<std::size_t> group;
  for (std::size_t k = 0; k < count; ++k) {
    if (seen[k]) continue;
    group.assign(1, k);
    seen[k] = true;
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (const std::size_t other : shares[group[i]]) {
        if (!seen[other]) {
          seen[other] = true;
          group.push_back(other);
        }
      }
    }
    if (group.size() > MostInDoubt) continue;
    std::vector<std::uint32_t> sharing(group.size(), 0);  // per member, as bits of the group
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::size_t j = 0; j < group.size(); ++j) {
        if (std::find(shares[group[i]].begin(), shares[group[i]].end(), group[j]) !=
            shares[group[i]].end()) {
          sharing[i] |= 1u << j;
        }
      }
    }
    std::uint32_t best = 0;
    int most = 0;
    bool tie = false;
    for (std::uint32_t choice = 1; choice < (1u << group.size()); ++choice) {
      bool apart = true;
      for (std::size_t i = 0; i < group.size() && apart; ++i) {
        apart = (choice >> i & 1u) == 0 || (sharing[i] & choice) == 0;
      }
      if (!apart) continue;
      const int n = std::popcount(choice);
      if (n > most) {
        best = choice;
        most = n;
        tie = false;
      } else if (n == most) {
        tie = true;
      }
    }
    if (tie) continue;
    for (std::size_t i = 0; i < group.size(); ++i) take[group[i]] = (best >> i & 1u) != 0;
  }
  return take;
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
    Says says;  // what its parts so far say
    bool unsaid = false;  // behind a seam, no part has said anything yet
  };

  Chains(std::int64_t frameBytes, const std::vector<Piece>& pieces, const Rests& rests,
         const std::vector<bool>& runTaken, const std::function<bool(const Piece&)>& free)
      : frameBytes_(frameBytes),
        pieces_(pieces),
        rests_(rests),
        runTaken_(runTaken),
        free_(free) {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (pieces[p].key > 0) byKey_.emplace(pieces[p].key, p);
    }
  }

  // Every way on from a beginning of bytes at offset that says says,
  // through pieces that say nothing else; false when there are too many to
  // tell.
  // deadEnds, if any, gets the bytes of the frame where ways stop for want
  // of a part that goes on; partWays, the parts of every way as far as it
  // has gone through a piece, whatever follows.
  bool From(std::int64_t offset, std::int64_t bytes, const Says& says, std::vector<Way>& ways,
            bool unsaid = false, std::vector<std::int64_t>* deadEnds = nullptr,
            std::vector<std::vector<FramePart>>* partWays = nullptr) const {
    ways.clear();
    Way way;
    way.parts.push_back({offset, bytes});
    way.says = says;
    way.unsaid = unsaid;
    deadEnds_ = deadEnds;
    partWays_ = partWays;
    return Follow(way, bytes, ways);
  }

 private:
  bool Follow(Way& way, std::int64_t at, std::vector<Way>& ways) const {
    if (partWays_ != nullptr && way.parts.size() > 1) partWays_->push_back(way.parts);
    constexpr std::int64_t SequenceBytes = BlocksPerSequence * DifBlockSize;
    // A rest holds the packs of the last sequence when it begins before it.
    const bool restSays = at <= frameBytes_ - SequenceBytes;
    bool went = false;
    if (const auto rests = rests_.find({frameBytes_, at});
        rests != rests_.end() && (!way.unsaid || restSays)) {
      for (const Rest& rest : rests->second) {
        if (runTaken_[rest.run]) continue;
        went = true;
        if (static_cast<int>(ways.size()) == Most) return false;
        ways.push_back(way);
        ways.back().parts.push_back({rest.begins, frameBytes_ - at});
        ways.back().run = rest.run;
      }
    }
    const auto [begin, end] = byKey_.equal_range(at);
    for (auto it = begin; it != end; ++it) {
      const Piece& piece = pieces_[it->second];
      // Two parts back to back are one piece: the parts of one cut where it
      // says two, put together again.
      const FramePart& last = way.parts.back();
      if (!piece.says.Agrees(way.says) || piece.offset == last.offset + last.bytes ||
          !free_(piece)) {
        continue;
      }
      went = true;
      const Says before = way.says;
      const bool unsaid = way.unsaid;
      way.says = way.says.With(piece.says);
      way.unsaid = piece.seam == Piece::Seam::Before ||
                   (piece.SaysAnything() ? false : unsaid || piece.seam == Piece::Seam::After);
      way.parts.push_back({piece.offset, piece.bytes});
      way.pieces.push_back(it->second);
      bool more = true;
      if (piece.key + piece.bytes == frameBytes_) {
        more = static_cast<int>(ways.size()) < Most;
        if (more && !way.unsaid) ways.push_back(way);
      } else if (piece.key + piece.bytes < frameBytes_) {
        more = Follow(way, piece.key + piece.bytes, ways);
      }
      way.parts.pop_back();
      way.pieces.pop_back();
      way.says = before;
      way.unsaid = unsaid;
      if (!more) return false;
    }
    if (!went && deadEnds_ != nullptr) deadEnds_->push_back(at);
    return true;
  }

  std::int64_t frameBytes_;
  const std::vector<Piece>& pieces_;
  const Rests& rests_;
  const std::vector<bool>& runTaken_;
  const std::function<bool(const Piece&)>& free_;
  std::multimap<std::int64_t, std::size_t> byKey_;
  mutable std::vector<std::int64_t>* deadEnds_ = nullptr;
  mutable std::vector<std::vector<FramePart>>* partWays_ = nullptr;
};

// The first bytes of a frame that joined nothing: a cut's, or a piece's
// where a frame begins.
struct Unjoined {
  std::size_t cut;  // or None
  std::int64_t offset;
  std::int64_t bytes;  // the byte of the frame where they stop
  std::int64_t frameBytes;
  const FrameInfo* before;  // the frame before a cut
  // The first bytes and the pieces they go on through, where there are
  // any: all the parts up to where they stop.
  std::vector<FramePart> parts = {};
};

// The last bytes of a frame that joined nothing: a rest in front of a run,
// or a piece that goes to the frame's end.
struct Unclaimed {
  std::int64_t offset;
  std::int64_t key;
  std::int64_t frameBytes;
  std::size_t run;                   // or None
  const FrameInfo* after = nullptr;  // the frame behind it, where known
};

std::vector<FramePart> FirstParts(const Unjoined& head) {
  return head.parts.empty() ? std::vector<FramePart>{{head.offset, head.bytes}} : head.parts;
}

// Frames the scan took whole that are the parts of two frames, as
// RejoinCutFrames tells: each mended, and the frame that its last bytes
// end joined (joins).
template <typename FrameOf>
void Mend(std::span<const WholeFrame> wholes, std::span<const Unjoined> unjoined,
          std::span<const Unclaimed> unclaimed, const Meeting& meeting, DvSystem system,
          const ReadAt& read, FrameOf& frameOf, std::vector<RejoinedFrame>& joins,
          std::vector<MendedFrame>& mended) {
  constexpr std::size_t None = RejoinedFrame::None;
  // The frames on either side of whole frame w, where they lie back to back.
  auto before = [&](std::size_t w) -> const FrameInfo* {
    return w > 0 && wholes[w - 1].offset + wholes[w - 1].frameBytes == wholes[w].offset
               ? wholes[w - 1].info
               : nullptr;
  };
  auto after = [&](std::size_t w) -> const FrameInfo* {
    return w + 1 < wholes.size() && wholes[w].offset + wholes[w].frameBytes == wholes[w + 1].offset
               ? wholes[w + 1].info
               : nullptr;
  };
  // Behind a frame whose next one is cut there, what that cut's first
  // bytes say: the frame that the other frame must go on to.
  std::map<const FrameInfo*, FrameInfo> cutBehind;
  std::vector<std::uint8_t> bytes, scratch;
  for (const Unjoined& head : unjoined) {
    if (head.cut == None || !head.parts.empty() || cutBehind.count(head.before) != 0) continue;
    bytes.resize(static_cast<std::size_t>(head.bytes));
    if (read(head.offset, head.bytes, bytes.data()) != head.bytes) continue;
    const Says says =
        SaysOf(bytes.data(), head.bytes, 0, GeometryOf(head.frameBytes, system), system, scratch);
    if (!says.timecode && !says.recorded) continue;
    FrameInfo info;
    info.timecode = says.timecode;
    info.recorded = says.recorded;
    cutBehind.emplace(head.before, info);
  }
  // The frames taken whole by their timecode counted at 30 frames a second:
  // a frame's predecessor lies at most six below it (25 frames a second,
  // over a second's edge), so that each last bytes look at a few frames,
  // not at all of them.
  auto count = [](const Timecode& t) {
    return ((std::int64_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * 30 + t.frames;
  };
  std::vector<std::pair<std::int64_t, std::size_t>> byTimecode;
  for (std::size_t w = 0; w < wholes.size(); ++w) {
    if (wholes[w].info->timecode) byTimecode.emplace_back(count(*wholes[w].info->timecode), w);
  }
  std::sort(byTimecode.begin(), byTimecode.end());
  std::vector<std::size_t> candidates;
  auto wholesBefore = [&](const Unclaimed& tail) {
    candidates.clear();
    if (tail.after == nullptr || !tail.after->timecode) {
      for (std::size_t w = 0; w < wholes.size(); ++w) candidates.push_back(w);
      return;
    }
    constexpr std::int64_t Furthest = 6;
    const std::int64_t next = count(*tail.after->timecode);
    auto it = std::lower_bound(byTimecode.begin(), byTimecode.end(),
                               std::pair(next - Furthest, std::size_t{0}));
    for (; it != byTimecode.end() && it->first <= next; ++it) candidates.push_back(it->second);
  };
  std::multimap<std::pair<std::int64_t, std::int64_t>, std::size_t> byKey;  // size, key
  for (std::size_t t = 0; t < unclaimed.size(); ++t) {
    byKey.emplace(std::pair(unclaimed[t].frameBytes, unclaimed[t].key), t);
  }
  struct Way {
    std::size_t first, whole, last;  // the Unjoined, the WholeFrame, the Unclaimed
    FrameInfo info;                  // what the other frame says
  };
  std::vector<Way> ways;
  for (std::size_t u = 0; u < unjoined.size(); ++u) {
    const Unjoined& head = unjoined[u];
    const std::int64_t size = head.frameBytes;
    const auto [from, to] = byKey.equal_range({size, head.bytes});
    for (auto t = from; t != to; ++t) {
      const Unclaimed& tail = unclaimed[t->second];
      wholesBefore(tail);
      for (const std::size_t w : candidates) {
        const WholeFrame& whole = wholes[w];
        const std::int64_t seam = whole.offset + head.bytes;
        const FrameInfo* next = after(w);
        if (const auto cut = cutBehind.find(whole.info);
            next == nullptr && cut != cutBehind.end()) {
          next = &cut->second;
        }
        // The frame goes on from the one before it or on to the one after
        // its own last bytes, and the other frame on to the one after it.
        if (whole.frameBytes != size || next == nullptr || !meeting.Known(seam) ||
            !meeting.At(seam) || (before(w) == nullptr && tail.after == nullptr) ||
            (tail.after != nullptr && !Follows(*whole.info, *tail.after, system))) {
          continue;
        }
        const std::optional<FrameInfo> own =
            frameOf({{whole.offset, head.bytes}, {tail.offset, size - head.bytes}}, size, before(w),
                    tail.after);
        if (!own || own->timecode != whole.info->timecode) continue;
        std::vector<FramePart> parts = FirstParts(head);
        parts.push_back({seam, size - head.bytes});
        const std::optional<FrameInfo> other = frameOf(parts, size, head.before, next);
        if (other) ways.push_back({u, w, t->second, *other});
      }
    }
  }
  // Only where each first bytes, frame and last bytes has one way; a cut's
  // heads are one.
  auto once = [&](auto key) {
    std::map<std::pair<std::size_t, std::int64_t>, int> times;
    for (const Way& way : ways) ++times[key(way)];
    std::erase_if(ways, [&](const Way& way) { return times[key(way)] != 1; });
  };
  once([&](const Way& way) {
    const Unjoined& head = unjoined[way.first];
    return std::pair(head.cut, head.cut == None ? head.offset : 0);
  });
  once([](const Way& way) { return std::pair(way.whole, std::int64_t{0}); });
  once([](const Way& way) { return std::pair(way.last, std::int64_t{0}); });
  for (const Way& way : ways) {
    const Unjoined& head = unjoined[way.first];
    const std::int64_t size = head.frameBytes;
    const WholeFrame& whole = wholes[way.whole];
    const Unclaimed& tail = unclaimed[way.last];
    mended.push_back({way.whole,
                      {{whole.offset, head.bytes}, {tail.offset, size - head.bytes}},
                      tail.run,
                      head.offset});
    std::vector<FramePart> parts = FirstParts(head);
    parts.push_back({whole.offset + head.bytes, size - head.bytes});
    joins.push_back({head.cut, None, std::move(parts), way.info, None,
                     after(way.whole) != nullptr ? way.whole + 1 : None});
  }
}

// The grid that most of the places where the blocks pin a cut keep: the
// largest power of two from 1 KiB to 1 MiB on which nine in ten of them,
// eight at least, lie at one remainder.
std::optional<ClusterGrid> InferredGrid(std::vector<std::int64_t> pins) {
  constexpr std::size_t Fewest = 8;
  constexpr std::int64_t MostBytes = 1 << 20;
  std::sort(pins.begin(), pins.end());
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  if (pins.size() < Fewest) return std::nullopt;
  std::map<std::int64_t, std::size_t> at;
  for (std::int64_t bytes = MostBytes; bytes > Sector; bytes /= 2) {
    at.clear();
    for (const std::int64_t b : pins) ++at[b % bytes];
    const auto most = std::max_element(
        at.begin(), at.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most->second >= Fewest && 10 * most->second >= 9 * pins.size()) {
      return ClusterGrid{most->first, INT64_MAX, bytes, ClusterGrid::Found::Cuts};
    }
  }
  return std::nullopt;
}

// A fragment without packs may follow another file's fragment at the same
// byte of a frame: the two read as one piece that says what the first
// says, and the frames of both files stop there for want of a part. Where a
// cluster boundary inside a free piece lies at a byte of the frame where a
// frame left unjoined stops (deadEnds, ascending), the piece is taken as two
// pieces there as well; the bytes behind the cut count as the frame's only
// where packs behind them say so. A part that is a piece or a rest already
// is that one. False where no piece is cut.
bool CutAtSeams(std::span<const std::int64_t> deadEnds, const Rests& rests, const Geometry& g,
                DvSystem system, const Meeting& meeting, const ReadAt& read,
                const std::function<bool(const Piece&)>& free, std::vector<std::uint8_t>& bytes,
                std::vector<std::uint8_t>& scratch, std::vector<Piece>& pieces) {
  const std::int64_t frameBytes = g.channelBytes * g.channels;
  std::set<std::pair<std::int64_t, std::int64_t>> known;
  for (const Piece& piece : pieces) known.emplace(piece.offset, piece.bytes);
  auto isRest = [&](std::int64_t offset, std::int64_t key) {
    const auto candidates = rests.find({frameBytes, key});
    return candidates != rests.end() &&
           std::any_of(candidates->second.begin(), candidates->second.end(),
                       [&](const Rest& rest) { return rest.begins == offset; });
  };
  auto add = [&](const Piece& part) {
    if (known.emplace(part.offset, part.bytes).second &&
        !(part.key + part.bytes == frameBytes && isRest(part.offset, part.key))) {
      pieces.push_back(part);
    }
  };
  std::vector<std::int64_t> boundaries;
  const std::size_t found = pieces.size();
  for (std::size_t p = 0; p < found; ++p) {
    const Piece piece = pieces[p];
    if (piece.seam != Piece::Seam::None || !free(piece)) continue;
    boundaries.clear();
    BoundariesIn(piece.offset, piece.offset + piece.bytes, meeting, boundaries);
    std::erase_if(boundaries, [&](std::int64_t b) {
      const std::int64_t key = piece.key + (b - piece.offset);
      return !meeting.Known(b) || !std::binary_search(deadEnds.begin(), deadEnds.end(), key);
    });
    if (boundaries.empty()) continue;
    bytes.resize(static_cast<std::size_t>(piece.bytes));
    if (read(piece.offset, piece.bytes, bytes.data()) != piece.bytes) continue;
    for (const std::int64_t b : boundaries) {
      const std::int64_t left = b - piece.offset;
      add({piece.offset, left, piece.key, SaysOf(bytes.data(), left, piece.key, g, system, scratch),
           Piece::Seam::Before});
      add({b, piece.bytes - left, piece.key + left,
           SaysOf(bytes.data() + left, piece.bytes - left, piece.key + left, g, system, scratch),
           Piece::Seam::After});
    }
  }
  return pieces.size() > found;
}

// Where the blocks of the pieces of frames of geometry g pin their ends,
// from the first pieces on: where cuts are few, fragments too short for a
// whole frame tell the grid.
void PinPieces(std::span<const std::int64_t> blocksAt, const Geometry& g, DvSystem system,
               const ReadAt& read, std::vector<std::int64_t>& pins) {
  constexpr std::size_t Enough = 64;
  std::vector<std::uint8_t> buffer, scratch;
  std::vector<Piece> parts;
  std::int64_t past = 0;  // where the last piece ends
  const std::size_t before = pins.size();
  for (const std::int64_t hit : blocksAt) {
    if (hit < past || pins.size() - before >= Enough) continue;
    if (const std::optional<Piece> piece =
            PieceAt(hit, g, system, Meeting(), read, buffer, scratch, parts, &pins)) {
      past = piece->offset + piece->bytes;
    }
  }
}

// The grids that cuts keep to: a file system's, from its boot sector,
// unless more of the cuts pinned on it lie off its clusters than on them (a
// card formatted again with other clusters); elsewhere, the grid inferred
// from the cuts pinned there, last.
std::vector<ClusterGrid> GridsOf(const ReadAt& read, std::vector<std::int64_t> pins) {
  std::vector<ClusterGrid> grids = ClusterGridsOf(read);
  std::erase_if(grids, [&](const ClusterGrid& g) {
    std::size_t on = 0, off = 0;
    for (const std::int64_t b : pins) {
      if (g.Holds(b)) ++(g.IsBoundary(b) ? on : off);
    }
    return off > on;
  });
  const Meeting told(grids);
  std::erase_if(pins, [&](std::int64_t b) { return told.Known(b); });
  if (const std::optional<ClusterGrid> inferred = InferredGrid(std::move(pins))) {
    grids.push_back(*inferred);
  }
  return grids;
}

}  // namespace

void DropJoins(Rejoining& rejoining, const std::vector<bool>& drop) {
  std::vector<RejoinedFrame>& joins = rejoining.frames;
  assert(drop.size() == joins.size());
  constexpr std::size_t None = RejoinedFrame::None;
  std::vector<std::size_t> moved(joins.size(), None);  // where each left goes
  std::size_t kept = 0;
  for (std::size_t k = 0; k < joins.size(); ++k) {
    if (!drop[k]) {
      moved[k] = kept++;
    } else if (joins[k].cut == None) {
      const std::int64_t first = joins[k].parts[0].offset;
      std::vector<std::int64_t>& lost = rejoining.lost;
      const auto at = std::lower_bound(lost.begin(), lost.end(), first);
      if (at == lost.end() || *at != first) lost.insert(at, first);
    }
  }
  auto remap = [&](std::size_t& next) {
    if (next != None) next = moved[next];
  };
  std::vector<RejoinedFrame> left;
  left.reserve(kept);
  for (std::size_t k = 0; k < joins.size(); ++k) {
    if (drop[k]) continue;
    left.push_back(std::move(joins[k]));
    remap(left.back().next);
  }
  joins = std::move(left);
  for (MendedFrame& m : rejoining.mended) remap(m.next);
}

namespace {

// The frames of a source cut where fragments end, joined step by step: the
// heads of the cuts, the cluster grid they keep to, the rests in front of
// runs, the pieces between for each size of frame, the frames the scan took
// whole that are the parts of two, and what goes on to what.
class Rejoiner {
 public:
  Rejoiner(std::span<const CutFrame> cuts, std::span<const RunStart> runs,
           std::span<const std::int64_t> blocksAt, DvSystem system, const ReadAt& read,
           std::span<const WholeFrame> wholes)
      : cuts_(cuts),
        runs_(runs),
        blocksAt_(blocksAt),
        system_(system),
        read_(read),
        wholes_(wholes),
        heads_(cuts.size()) {}

  Rejoining Run();

 private:
  class PieceJoins;

  // What the frame made of parts says, when it is one that goes on from the
  // frame before it and on to the frame after it, as far as it has those.
  std::optional<FrameInfo> FrameOfParts(const std::vector<FramePart>& parts,
                                        std::int64_t frameBytes, const FrameInfo* before,
                                        const FrameInfo* after) {
    frame_.resize(static_cast<std::size_t>(frameBytes));
    std::int64_t at = 0;
    for (const FramePart& part : parts) {
      if (read_(part.offset, part.bytes, frame_.data() + at) != part.bytes) return std::nullopt;
      at += part.bytes;
    }
    assert(at == frameBytes);
    std::optional<FrameInfo> info =
        FrameOf(frame_.data(), GeometryOf(frameBytes, system_), system_);
    if (!info || (before != nullptr && !Follows(*before, *info, system_)) ||
        (after != nullptr && !Follows(*info, *after, system_))) {
      return std::nullopt;
    }
    return info;
  }

  // What the first head bytes of cut c say.
  std::optional<Says> HeadSays(std::size_t c, std::int64_t head, const Geometry& g) {
    bytes_.resize(static_cast<std::size_t>(head));
    if (read_(cuts_[c].offset, head, bytes_.data()) != head) return std::nullopt;
    return SaysOf(bytes_.data(), head, 0, g, system_, scratch_);
  }

  // How many bytes of its frame each cut may hold, and where the blocks
  // alone put a cut.
  void FindHeads() {
    for (std::size_t c = 0; c < cuts_.size(); ++c) {
      const CutFrame& cut = cuts_[c];
      bytes_.resize(static_cast<std::size_t>(cut.frameBytes));
      // A cut near the source's end has fewer bytes behind it.
      const std::int64_t count = read_(cut.offset, cut.frameBytes, bytes_.data());
      if (count <= 0) continue;
      bool pinned = false;
      heads_[c] =
          HeadBytes(bytes_.data(), count, cut.offset, GeometryOf(cut.frameBytes, system_), pinned);
      if (pinned) pins_.push_back(cut.offset + heads_[c].front());
    }
  }

  // Where the parts of two frames fit across a cut, it lies on any boundary
  // inside where fragments may meet.
  void SettleGrid() {
    PinPieces(blocksAt_, GeometryOf(FrameSizeOf(system_), system_), system_, read_, pins_);
    result_.grids = GridsOf(read_, std::move(pins_));
    meeting_ = Meeting(result_.grids);
    for (auto& [key, candidates] : rests_) {
      std::erase_if(candidates,
                    [&](const Rest& r) { return r.anywhere && !meeting_.At(r.begins); });
    }
  }

  // The bytes behind each head of such a cut may be another frame's: where
  // to look for its pieces (the first block there), as the scan found no
  // blocks inside a frame.
  void LookBehindHeads() {
    for (const CutFrame& cut : cuts_) cutsAt_.push_back(cut.offset);
    std::sort(cutsAt_.begin(), cutsAt_.end());
    for (std::size_t c = 0; c < cuts_.size(); ++c) {
      if (heads_[c].size() <= 1) continue;
      std::erase_if(heads_[c], [&](std::int64_t h) { return !meeting_.At(cuts_[c].offset + h); });
      for (const std::int64_t h : heads_[c]) {
        const std::int64_t block = (h + DifBlockSize - 1) / DifBlockSize;
        behindHeads_.push_back(cuts_[c].offset + block * DifBlockSize);
      }
    }
  }

  // A cut and a rest in front of a run.
  void JoinRests() {
    std::vector<RejoinedFrame>& joins = result_.frames;
    std::vector<int> claims(runs_.size(), 0);
    std::vector<std::vector<std::int64_t>> tried = heads_;  // the heads each cut may have
    for (std::size_t c = 0; c < cuts_.size(); ++c) {
      const CutFrame& cut = cuts_[c];
      std::optional<RejoinedFrame> only;
      int found = 0;
      for (const std::int64_t head : heads_[c]) {
        const auto candidates = rests_.find({cut.frameBytes, head});
        if (candidates == rests_.end()) continue;
        for (const Rest& rest : candidates->second) {
          const std::vector<FramePart> parts = {{cut.offset, head},
                                                {rest.begins, cut.frameBytes - head}};
          const std::optional<FrameInfo> info =
              FrameOfParts(parts, cut.frameBytes, cut.before, runs_[rest.run].after);
          if (!info) continue;
          ++found;
          only = RejoinedFrame{c, rest.run, parts, *info};
        }
      }
      // A cut whose rest is a doubt joins nothing, through pieces either.
      if (found > 0) heads_[c].clear();
      if (found != 1) continue;
      ++claims[only->run];
      joins.push_back(*only);
    }
    std::erase_if(joins, [&](const RejoinedFrame& j) { return claims[j.run] != 1; });
    // A head joined is the bytes it took. Where the parts of two frames fit
    // across a cut, each boundary inside is a head it may have; once one of
    // them is joined, the bytes behind it are another frame's, to be found
    // as pieces.
    for (const RejoinedFrame& j : joins) tried[j.cut] = {j.parts[0].bytes};
    for (std::size_t c = 0; c < cuts_.size(); ++c) {
      for (const std::int64_t head : tried[c]) {
        taken_.emplace_back(cuts_[c].offset, cuts_[c].offset + head);
      }
    }
    runTaken_.resize(runs_.size());
    for (std::size_t r = 0; r < runs_.size(); ++r) runTaken_[r] = claims[r] > 0;
    // Pieces between, for the cuts left and for frames that begin in one.
    Settle(taken_);
  }

  // Frames of the kinds found whole, and of one channel where none is.
  std::vector<std::int64_t> FrameSizes() const {
    std::vector<std::int64_t> sizes;
    if (cuts_.empty() && runs_.empty()) sizes.push_back(FrameSizeOf(system_));
    for (const CutFrame& cut : cuts_) sizes.push_back(cut.frameBytes);
    for (const RunStart& run : runs_) sizes.push_back(run.frameBytes);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
  }

  // A piece or a run start that two would take joins neither.
  void KeepUnshared() {
    std::map<std::int64_t, int> uses;
    for (const RejoinedFrame& j : pieced_) {
      for (std::size_t k = j.cut == RejoinedFrame::None ? 0 : 1; k < j.parts.size(); ++k) {
        ++uses[j.parts[k].offset];
      }
    }
    for (RejoinedFrame& j : pieced_) {
      const bool doubt =
          std::any_of(j.parts.begin() + (j.cut == RejoinedFrame::None ? 0 : 1), j.parts.end(),
                      [&](const FramePart& p) { return uses[p.offset] != 1; });
      if (doubt) {
        if (j.cut == RejoinedFrame::None) lost_.push_back(j.parts[0].offset);
      } else {
        result_.frames.push_back(std::move(j));
      }
    }
  }

  // The cuts that joined nothing, and the rests left.
  void CutsAndRestsLeft() {
    const std::vector<RejoinedFrame>& joins = result_.frames;
    for (std::size_t c = 0; c < cuts_.size(); ++c) {
      const bool joined = std::any_of(joins.begin(), joins.end(),
                                      [&](const RejoinedFrame& j) { return j.cut == c; });
      if (joined) continue;
      for (const std::int64_t head : heads_[c]) {
        unjoined_.push_back({c, cuts_[c].offset, head, cuts_[c].frameBytes, cuts_[c].before});
      }
    }
    std::vector<bool> runJoined(runs_.size());
    for (const RejoinedFrame& j : joins) {
      if (j.run != RejoinedFrame::None) runJoined[j.run] = true;
    }
    for (const auto& [key, candidates] : rests_) {
      for (const Rest& rest : candidates) {
        if (!runJoined[rest.run]) {
          unclaimed_.push_back(
              {rest.begins, key.second, key.first, rest.run, runs_[rest.run].after});
        }
      }
    }
  }

  // Frames the scan took whole that are the parts of two frames, mended.
  // What follows the pieces that end frames is the frame that a join
  // begins right behind one.
  void MendWholes() {
    std::vector<RejoinedFrame>& joins = result_.frames;
    // The frames a mend adds come behind those it points into.
    joins.reserve(joins.size() + unjoined_.size());
    for (Unclaimed& tail : unclaimed_) {
      if (tail.run != RejoinedFrame::None) continue;
      for (const RejoinedFrame& j : joins) {
        if (j.cut == RejoinedFrame::None &&
            j.parts[0].offset == tail.offset + tail.frameBytes - tail.key) {
          tail.after = &j.info;
        }
      }
    }
    auto frameOf = [this](const std::vector<FramePart>& parts, std::int64_t frameBytes,
                          const FrameInfo* before, const FrameInfo* after) {
      return FrameOfParts(parts, frameBytes, before, after);
    };
    Mend(wholes_, unjoined_, unclaimed_, meeting_, system_, read_, frameOf, joins, result_.mended);
    for (const MendedFrame& m : result_.mended) std::erase(lost_, m.other);
  }

  // A frame that begins in a piece right where one ends goes on from it.
  void Link() {
    std::vector<RejoinedFrame>& joins = result_.frames;
    std::sort(joins.begin(), joins.end(), [](const RejoinedFrame& a, const RejoinedFrame& b) {
      return a.parts[0].offset < b.parts[0].offset;
    });
    std::map<std::int64_t, std::size_t> begins;
    for (std::size_t k = 0; k < joins.size(); ++k) {
      if (joins[k].cut == RejoinedFrame::None) begins.emplace(joins[k].parts[0].offset, k);
    }
    for (RejoinedFrame& j : joins) {
      if (j.run != RejoinedFrame::None || j.frame != RejoinedFrame::None) continue;
      const auto next = begins.find(j.parts.back().offset + j.parts.back().bytes);
      if (next != begins.end() && Follows(j.info, joins[next->second].info, system_)) {
        j.next = next->second;
      }
    }
    for (MendedFrame& m : result_.mended) {
      if (m.run != RejoinedFrame::None) continue;
      const auto next = begins.find(m.parts.back().offset + m.parts.back().bytes);
      if (next != begins.end()) m.next = next->second;
    }
  }

  std::span<const CutFrame> cuts_;
  std::span<const RunStart> runs_;
  std::span<const std::int64_t> blocksAt_;
  DvSystem system_;
  const ReadAt& read_;
  std::span<const WholeFrame> wholes_;
  Rejoining result_;
  std::vector<std::pair<std::int64_t, std::int64_t>> taken_;  // by heads and rests
  std::vector<std::int64_t> pins_;                            // where the blocks alone put a cut
  Rests rests_;
  std::vector<std::vector<std::int64_t>> heads_;  // the bytes each cut may hold
  Meeting meeting_;
  std::vector<std::int64_t> behindHeads_;
  std::vector<std::int64_t> cutsAt_;  // sorted
  std::vector<bool> runTaken_;
  std::vector<RejoinedFrame> pieced_;  // joins through pieces, each to be weighed
  std::vector<Unjoined> unjoined_;     // frames whose first bytes join nothing
  std::vector<Unclaimed> unclaimed_;   // last bytes of frames that join nothing
  std::vector<std::int64_t> lost_;
  std::vector<std::uint8_t> frame_, bytes_, scratch_;
};

// The joins through pieces of frames of one size: the pieces found, the
// joins taken round by round, the seams, the joins given up for bytes that
// another frame may need, and what is left unjoined.
class Rejoiner::PieceJoins {
 public:
  PieceJoins(Rejoiner& r, std::int64_t frameBytes)
      : r_(r),
        frameBytes_(frameBytes),
        g_(GeometryOf(frameBytes, r.system_)),
        sizeFrom_(r.pieced_.size()) {}
  PieceJoins(const PieceJoins&) = delete;
  PieceJoins& operator=(const PieceJoins&) = delete;

  void Run() {
    FindPieces();
    if (pieces_.empty()) return;
    Follow();
    JoinAll(nullptr);
    std::vector<std::int64_t> deadEnds;
    JoinAll(&deadEnds);
    std::sort(deadEnds.begin(), deadEnds.end());
    deadEnds.erase(std::unique(deadEnds.begin(), deadEnds.end()), deadEnds.end());
    if (!deadEnds.empty() && CutAtSeams(deadEnds, r_.rests_, g_, r_.system_, r_.meeting_, r_.read_,
                                        free_, r_.bytes_, r_.scratch_, pieces_)) {
      JoinAtSeams();
    }
    GiveUpContested();
    LeaveUnjoined();
  }

 private:
  // A stretch of blocks is told once however many frames it spans: the
  // pieces of the frames before and after a piece go on from its ends.
  void FindPieces() {
    std::map<std::int64_t, std::int64_t> stretches;  // the pieces'
    std::vector<std::int64_t> hits(r_.blocksAt_.rbegin(), r_.blocksAt_.rend());
    hits.insert(hits.begin(), r_.behindHeads_.rbegin(), r_.behindHeads_.rend());
    std::vector<Piece> cutPieces;
    while (!hits.empty()) {
      const std::int64_t hit = hits.back();
      hits.pop_back();
      if (hit < 0 || Inside(r_.taken_, hit) || Overlaps(stretches, hit, hit + 1)) continue;
      const std::optional<Piece> piece =
          PieceAt(hit, g_, r_.system_, r_.meeting_, r_.read_, r_.bytes_, r_.scratch_, cutPieces);
      if (!piece) continue;
      stretches.emplace(piece->offset, piece->offset + piece->bytes);
      pieces_.insert(pieces_.end(), cutPieces.begin(), cutPieces.end());
      if (piece->key == 0) hits.push_back(piece->offset - DifBlockSize);
      if (piece->key + piece->bytes == frameBytes_) hits.push_back(piece->offset + piece->bytes);
    }
    // The parts of a piece cut where it says two may be found again from
    // another piece that the same fragments make.
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) {
      return std::pair(a.offset, a.bytes) < std::pair(b.offset, b.bytes);
    });
    pieces_.erase(std::unique(pieces_.begin(), pieces_.end(),
                              [](const Piece& a, const Piece& b) {
                                return a.offset == b.offset && a.bytes == b.bytes;
                              }),
                  pieces_.end());
    // A piece that is a rest in front of a run (the parts of two frames
    // there, cut where they say two) is that rest.
    std::erase_if(pieces_, [&](const Piece& piece) {
      const auto candidates = r_.rests_.find({frameBytes_, piece.key});
      return piece.key + piece.bytes == frameBytes_ && candidates != r_.rests_.end() &&
             std::any_of(candidates->second.begin(), candidates->second.end(),
                         [&](const Rest& rest) { return rest.begins == piece.offset; });
    });
  }

  void Follow() {
    starts_.clear();
    for (const Piece& piece : pieces_) {
      if (piece.key == 0) starts_.emplace(piece.offset, &piece.says);
    }
    chains_.emplace(frameBytes_, pieces_, r_.rests_, r_.runTaken_, free_);
  }

  // The one frame that a cut's first bytes, or a piece where a frame
  // begins, make through pieces: added to the joins, or false.
  bool Join(std::size_t cut, std::int64_t offset, std::int64_t head, const Says& says,
            bool unsaid) {
    if (!chains_->From(offset, head, says, ways_, unsaid)) return false;
    const FrameInfo* before = cut == RejoinedFrame::None ? nullptr : r_.cuts_[cut].before;
    std::optional<RejoinedFrame> only;
    bool doubt = false;
    for (const Chains::Way& way : ways_) {
      const FrameInfo* after = way.run == RejoinedFrame::None ? nullptr : r_.runs_[way.run].after;
      const std::optional<FrameInfo> info = r_.FrameOfParts(way.parts, frameBytes_, before, after);
      // A frame of pieces alone has nothing to go on from or to but what
      // its parts say, which must be something.
      if (!info || (before == nullptr && after == nullptr && !info->timecode && !info->recorded)) {
        continue;
      }
      // A frame whose last piece is followed by the first of the next
      // frame goes on to it: the ends of frames hold few packs.
      if (way.run == RejoinedFrame::None) {
        const auto next = starts_.find(way.parts.back().offset + way.parts.back().bytes);
        if (next != starts_.end() && info->timecode && next->second->timecode &&
            FramesAfter(*info->timecode, *next->second->timecode, r_.system_) != 1) {
          continue;
        }
      }
      // Ways that make the same frame byte for byte (files of one picture
      // written at once, whose blocks outside the packs are alike) are
      // one frame; the first of them, of the fewest parts, is taken.
      if (!only) {
        only = RejoinedFrame{cut, way.run, way.parts, *info};
        first_ = r_.frame_;
      } else if (r_.frame_ != first_ || way.run != only->run) {
        doubt = true;
      } else if (way.parts.size() < only->parts.size()) {
        only->parts = way.parts;
      }
    }
    if (!only || doubt) return false;
    r_.pieced_.push_back(std::move(*only));
    return true;
  }

  // The joins of the round from from on, taken as JoinsToTake says, and
  // the cut or piece of each marked done. A cut and a piece may begin the
  // same frame, of the same parts: that is one join.
  bool TakeRound(std::size_t from) {
    std::vector<RejoinedFrame>& pieced = r_.pieced_;
    std::vector<std::size_t> same(pieced.size() - from);  // the first join of its parts
    std::map<std::vector<std::pair<std::int64_t, std::int64_t>>, std::size_t> made;
    Spans spans;
    for (std::size_t k = from; k < pieced.size(); ++k) {
      const RejoinedFrame& j = pieced[k];
      std::vector<std::pair<std::int64_t, std::int64_t>> parts;
      for (const FramePart& part : j.parts) parts.emplace_back(part.offset, part.bytes);
      same[k - from] = made.emplace(std::move(parts), k).first->second - from;
      if (same[k - from] != k - from) continue;
      for (const FramePart& part : j.parts) {
        spans.emplace_back(part.offset, part.offset + part.bytes, k - from);
      }
    }
    const std::vector<bool> take = JoinsToTake(spans, pieced.size() - from);
    std::size_t kept = from;
    for (std::size_t k = from; k < pieced.size(); ++k) {
      const std::size_t one = same[k - from];
      if (!take[one]) continue;
      const Found& f = found_[k - from];
      (f.cut != RejoinedFrame::None ? cutDone_[f.cut] : pieceDone_[f.piece]) = true;
      if (one != k - from) continue;
      for (const FramePart& part : pieced[k].parts) {
        used_[part.offset] = part.offset + part.bytes;
      }
      if (kept != k) pieced[kept] = std::move(pieced[k]);
      ++kept;
    }
    const bool any = kept > from;
    pieced.resize(kept);
    return any;
  }

  // Every cut and every frame that begins in a piece, left unjoined, once
  // (deadEnds: where its ways stop) or until none joins. A join takes its
  // pieces from the others, which may leave one way where there were two:
  // the joins go round until none is found. The joins of a round are taken
  // together: which of two that would share bytes came first in the source
  // says nothing.
  void JoinAll(std::vector<std::int64_t>* deadEnds) {
    pieceDone_.resize(pieces_.size(), false);
    for (bool more = true; more;) {
      const std::size_t from = r_.pieced_.size();
      found_.clear();
      for (std::size_t c = 0; c < r_.cuts_.size(); ++c) {
        if (cutDone_[c] || r_.cuts_[c].frameBytes != frameBytes_) continue;
        for (std::size_t h = 0; h < r_.heads_[c].size(); ++h) {
          const std::int64_t head = r_.heads_[c][h];
          const std::optional<Says>& says = HeadSays(c, h);
          if (!says) continue;
          if (deadEnds != nullptr) {
            chains_->From(r_.cuts_[c].offset, head, *says, ways_, false, deadEnds);
          } else if (Join(c, r_.cuts_[c].offset, head, *says, false)) {
            found_.push_back({c, RejoinedFrame::None});
            break;
          }
        }
      }
      for (std::size_t p = 0; p < pieces_.size(); ++p) {
        const Piece& piece = pieces_[p];
        if (pieceDone_[p] || piece.key != 0 || !free_(piece)) continue;
        const bool unsaid = piece.seam == Piece::Seam::Before;
        if (deadEnds != nullptr) {
          chains_->From(piece.offset, piece.bytes, piece.says, ways_, unsaid, deadEnds);
        } else if (Join(RejoinedFrame::None, piece.offset, piece.bytes, piece.says, unsaid)) {
          found_.push_back({RejoinedFrame::None, p});
        }
      }
      more = TakeRound(from);
    }
  }

  // What head h of cut c says, its bytes read once for all the rounds;
  // nothing where they cannot be read.
  const std::optional<Says>& HeadSays(std::size_t c, std::size_t h) {
    std::vector<std::optional<Says>>& says = headSays_[c];
    if (says.empty()) {
      for (const std::int64_t head : r_.heads_[c]) says.push_back(r_.HeadSays(c, head, g_));
    }
    return says[h];
  }

  // A join given up: its parts free again, its cut or first piece not done.
  void Undo(std::size_t k) {
    std::vector<RejoinedFrame>& pieced = r_.pieced_;
    const RejoinedFrame& j = pieced[k];
    for (const FramePart& part : j.parts) used_.erase(part.offset);
    if (j.cut != RejoinedFrame::None) {
      cutDone_[j.cut] = false;
    } else {
      for (std::size_t p = 0; p < pieces_.size(); ++p) {
        if (pieces_[p].offset == j.parts[0].offset && pieces_[p].bytes == j.parts[0].bytes) {
          pieceDone_[p] = false;
        }
      }
    }
    pieced.erase(pieced.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // The joins again with the pieces cut at seams. A seam is believed only
  // where both its sides are joined: the bytes behind it may be anyone's,
  // as they say nothing, unless the bytes in front of it are a frame's of
  // their own.
  void JoinAtSeams() {
    const std::size_t before = r_.pieced_.size();
    Follow();
    JoinAll(nullptr);
    std::set<std::pair<std::int64_t, std::int64_t>> behind, inFront;
    for (const Piece& piece : pieces_) {
      if (piece.seam == Piece::Seam::After) behind.emplace(piece.offset, piece.bytes);
      if (piece.seam == Piece::Seam::Before) inFront.emplace(piece.offset, piece.bytes);
    }
    std::set<std::int64_t> seamsJoinedInFront;  // where the parts in front end
    for (const RejoinedFrame& j : r_.pieced_) {
      for (const FramePart& part : j.parts) {
        if (inFront.count({part.offset, part.bytes}) != 0) {
          seamsJoinedInFront.insert(part.offset + part.bytes);
        }
      }
    }
    for (std::size_t k = before; k < r_.pieced_.size();) {
      const RejoinedFrame& j = r_.pieced_[k];
      const bool alone = std::any_of(j.parts.begin(), j.parts.end(), [&](const FramePart& p) {
        return behind.count({p.offset, p.bytes}) != 0 && seamsJoinedInFront.count(p.offset) == 0;
      });
      if (alone) {
        Undo(k);
      } else {
        ++k;
      }
    }
  }

  // Where a frame left unjoined stops, or a piece that nothing took, the
  // bytes that may go on from there are no proof of another frame. A
  // piece there that says nothing may be either frame's: the one frame's
  // own part may be missing, and the one that fits another file's. Where
  // a piece was cut where it says two, the bytes between the places it
  // may be cut are either side's. A join through the bytes of such a
  // piece is believed only where that piece is the join's own part and
  // says something; each join given up leaves its frame unjoined and its
  // pieces free, to be weighed in turn.
  void GiveUpContested() {
    std::multimap<std::int64_t, const Piece*> byKey;
    for (const Piece& piece : pieces_) byKey.emplace(piece.key, &piece);
    std::set<std::pair<std::int64_t, const Piece*>> wanted;  // by offset
    auto want = [&](std::int64_t key, const Says& says) {
      const auto [from, to] = byKey.equal_range(key);
      for (auto it = from; it != to; ++it) {
        if (it->second->says.Agrees(says)) wanted.emplace(it->second->offset, it->second);
      }
    };
    auto contested = [&](const FramePart& part) {
      for (auto it = wanted.lower_bound({part.offset - frameBytes_, nullptr});
           it != wanted.end() && it->first < part.offset + part.bytes; ++it) {
        const Piece& q = *it->second;
        if (q.offset + q.bytes <= part.offset) continue;
        if (q.offset != part.offset || q.bytes != part.bytes || !q.SaysAnything()) return true;
      }
      return false;
    };
    for (bool dropped = true; dropped;) {
      dropped = false;
      wanted.clear();
      for (std::size_t c = 0; c < r_.cuts_.size(); ++c) {
        if (cutDone_[c] || r_.cuts_[c].frameBytes != frameBytes_) continue;
        for (std::size_t h = 0; h < r_.heads_[c].size(); ++h) {
          if (const std::optional<Says>& says = HeadSays(c, h)) want(r_.heads_[c][h], *says);
        }
      }
      for (const Piece& piece : pieces_) {
        if (free_(piece) && piece.key + piece.bytes < frameBytes_) {
          want(piece.key + piece.bytes, piece.says);
        }
      }
      for (std::size_t k = sizeFrom_; k < r_.pieced_.size();) {
        const std::vector<FramePart>& parts = r_.pieced_[k].parts;
        if (std::any_of(parts.begin(), parts.end(), contested)) {
          Undo(k);
          dropped = true;
        } else {
          ++k;
        }
      }
    }
  }

  // How far a cut or a frame that begins in a piece, left unjoined, goes
  // on through pieces: the last bytes of a frame the scan took whole may
  // be the rest from any of those bytes on (Mend).
  void GoOn(std::size_t cut, std::int64_t offset, std::int64_t head, const Says& says, bool unsaid,
            const FrameInfo* before) {
    partWays_.clear();
    chains_->From(offset, head, says, ways_, unsaid, nullptr, &partWays_);
    for (std::vector<FramePart>& parts : partWays_) {
      std::int64_t key = 0;
      for (const FramePart& part : parts) key += part.bytes;
      r_.unjoined_.push_back({cut, offset, key, frameBytes_, before, std::move(parts)});
    }
  }

  // The cuts and the frames that begin in pieces left unjoined, how far
  // each goes, and the pieces that end frames and join nothing.
  void LeaveUnjoined() {
    for (std::size_t c = 0; c < r_.cuts_.size(); ++c) {
      if (cutDone_[c] || r_.cuts_[c].frameBytes != frameBytes_) continue;
      for (std::size_t h = 0; h < r_.heads_[c].size(); ++h) {
        if (const std::optional<Says>& says = HeadSays(c, h)) {
          GoOn(c, r_.cuts_[c].offset, r_.heads_[c][h], *says, false, r_.cuts_[c].before);
        }
      }
    }
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
      const Piece& piece = pieces_[p];
      // The first bytes of a cut's frame, found again as a piece where the
      // parts of two frames lie across it, are the cut: lost or not with it.
      if (piece.key == 0 && !pieceDone_[p] && free_(piece) &&
          !std::binary_search(r_.cutsAt_.begin(), r_.cutsAt_.end(), piece.offset)) {
        r_.lost_.push_back(piece.offset);
        r_.unjoined_.push_back(
            {RejoinedFrame::None, piece.offset, piece.bytes, frameBytes_, nullptr});
        GoOn(RejoinedFrame::None, piece.offset, piece.bytes, piece.says,
             piece.seam == Piece::Seam::Before, nullptr);
      }
      if (piece.key > 0 && piece.key + piece.bytes == frameBytes_ && free_(piece)) {
        r_.unclaimed_.push_back({piece.offset, piece.key, frameBytes_, RejoinedFrame::None});
      }
    }
  }

  struct Found {
    std::size_t cut;
    std::size_t piece;
  };

  Rejoiner& r_;
  const std::int64_t frameBytes_;
  const Geometry g_;
  const std::size_t sizeFrom_;  // the first join of frames of this size
  std::vector<Piece> pieces_;
  std::map<std::int64_t, const Says*> starts_;  // what the first piece of a frame says
  // The bytes of the pieces that joins have taken: no part of another.
  std::map<std::int64_t, std::int64_t> used_;
  const std::function<bool(const Piece&)> free_ = [this](const Piece& piece) {
    return !Overlaps(used_, piece.offset, piece.offset + piece.bytes);
  };
  std::optional<Chains> chains_;
  std::vector<bool> cutDone_ = std::vector<bool>(r_.cuts_.size(), false);
  std::vector<std::vector<std::optional<Says>>> headSays_ =
      std::vector<std::vector<std::optional<Says>>>(r_.cuts_.size());
  std::vector<bool> pieceDone_;
  std::vector<Found> found_;  // per join of the round, from the round's first
  std::vector<Chains::Way> ways_;
  std::vector<std::vector<FramePart>> partWays_;
  std::vector<std::uint8_t> first_;  // the bytes of the first frame a beginning makes
};

Rejoining Rejoiner::Run() {
  rests_ = FindRests(runs_, system_, read_, taken_, pins_);
  FindHeads();
  SettleGrid();
  LookBehindHeads();
  JoinRests();
  for (const std::int64_t frameBytes : FrameSizes()) {
    PieceJoins(*this, frameBytes).Run();
  }
  KeepUnshared();
  CutsAndRestsLeft();
  MendWholes();
  Link();
  // Pieces cut where they say two may begin a frame at one offset.
  std::sort(lost_.begin(), lost_.end());
  lost_.erase(std::unique(lost_.begin(), lost_.end()), lost_.end());
  result_.lost = std::move(lost_);
  return std::move(result_);
}

}  // namespace

Rejoining RejoinCutFrames(std::span<const CutFrame> cuts, std::span<const RunStart> runs,
                          std::span<const std::int64_t> blocksAt, DvSystem system,
                          const ReadAt& read, std::span<const WholeFrame> wholes) {
  return Rejoiner(cuts, runs, blocksAt, system, read, wholes).Run();
}

}  // namespace kelmarin
