#include "cli/scan_record.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>

namespace kelmarin::cli {

ScanOptions ScanRecord::Wire(const SectorSource& in, bool salvage) {
  in_ = &in;
  ScanOptions options;
  options.system = log_.system();
  log_.Attach(options);
  options.family = true;
  options.frameWritten = [this](std::int64_t at) {
    Place(at);
    runs_.Add(at, log_.LastSize());
  };
  options.unreadableIn = [&in](std::int64_t begin, std::int64_t end,
                               std::vector<ByteStretch>& into) {
    in.UnreadableIn(begin, end, into);
  };
  options.salvage = salvage;
  options.frameLost = [this](std::int64_t at) { lost_.push_back(at); };
  options.blocksAt = [this](std::int64_t at) { blocksAt_.push_back(at); };
  options.frameSalvaged = [this](std::int64_t at, std::int64_t frame, int blocks) {
    Place(at);
    runs_.Skip(log_.LastSize());
    salvaged_.push_back({frame, at, blocks});
  };
  return options;
}

void ScanRecord::Place(std::int64_t sourceOffset) {
  log_.Placed(sourceOffset);
  begins_.push_back(sourceOffset);
  ends_.push_back(sourceOffset + log_.LastSize());
}

const std::vector<FrameMarks>& ScanRecord::frames() {
  if (!counted_) CountLost();
  counted_ = true;
  return log_.frames();
}

// Between two frames written, a frame was lost where one was told lost, and
// where bytes could not be read beyond those: readable bytes that are no DV
// (another file, a container's) lost nothing, however many there are.
void ScanRecord::CountLost() {
  std::vector<ByteStretch> unreadable;
  auto lost = lost_.begin();
  for (std::size_t i = 1; i < begins_.size(); ++i) {
    const std::int64_t from = ends_[i - 1], to = begins_[i];
    if (to <= from) continue;
    const std::int64_t frameSize = ends_[i] - begins_[i];
    std::int64_t frames = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> told;
    lost = std::lower_bound(lost, lost_.end(), from);
    for (; lost != lost_.end() && *lost < to; ++lost) {
      ++frames;
      told.emplace_back(*lost, *lost + frameSize);
    }
    unreadable.clear();
    if (in_ != nullptr) in_->UnreadableIn(from, to, unreadable);
    std::int64_t bytes = 0;
    for (const ByteStretch& s : unreadable) {
      const std::int64_t b = std::max(s.offset, from), e = std::min(s.offset + s.length, to);
      if (b >= e) continue;
      bytes += e - b;
      for (const auto& [tb, te] : told)
        bytes -= std::max<std::int64_t>(0, std::min(e, te) - std::max(b, tb));
    }
    frames += (std::max<std::int64_t>(bytes, 0) + frameSize / 2) / frameSize;
    log_.SetLostBefore(i, frames);
  }
}

void ScanRecord::FindCuts() {
  const std::vector<FrameMarks>& frames = log_.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::int64_t bytes = ends_[i] - begins_[i];
    if (i == 0 ? begins_[i] > 0 : begins_[i] != ends_[i - 1]) {
      runStarts_.push_back({begins_[i], bytes, &frames[i].info, i == 0 ? 0 : ends_[i - 1]});
      runFrame_.push_back(i);
    }
    // Right behind the frame, or behind a container's chunks there: the
    // first frame lost before the next one written.
    const std::int64_t next = i + 1 < frames.size() ? begins_[i + 1] : INT64_MAX;
    const auto lost = std::lower_bound(lost_.begin(), lost_.end(), ends_[i]);
    if (lost != lost_.end() && *lost < next && *lost - ends_[i] < ChunksAfterFrame) {
      cuts_.push_back({*lost, bytes, &frames[i].info});
      cutAfter_.push_back(i);
    }
  }
}

std::vector<WholeFrame> ScanRecord::WholeFrames() const {
  const std::vector<FrameMarks>& frames = log_.frames();
  std::vector<WholeFrame> wholes;
  wholes.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    wholes.push_back({begins_[i], ends_[i] - begins_[i], &frames[i].info});
  }
  return wholes;
}

void ScanRecord::Rejoin(const Rejoining& rejoining, std::int64_t stored) {
  const std::vector<RejoinedFrame>& joins = rejoining.frames;
  // Frames that begin in pieces and join nothing are lost, once.
  std::vector<std::int64_t> lost;
  std::set_union(lost_.begin(), lost_.end(), rejoining.lost.begin(), rejoining.lost.end(),
                 std::back_inserter(lost));
  lost_ = std::move(lost);
  if (joins.empty()) {
    CountLost();
    counted_ = true;
    return;
  }
  constexpr std::size_t None = RejoinedFrame::None;
  // A frame joined was told lost where it was cut, and where a channel of
  // one of its parts stood without the channels before it.
  for (const RejoinedFrame& j : joins) {
    assert(j.cut == None || std::binary_search(lost_.begin(), lost_.end(), cuts_[j.cut].offset));
    for (const FramePart& part : j.parts) {
      lost_.erase(std::lower_bound(lost_.begin(), lost_.end(), part.offset),
                  std::lower_bound(lost_.begin(), lost_.end(), part.offset + part.bytes));
    }
  }
  // The frames lost between those written, as they lie in the source.
  CountLost();
  counted_ = true;

  const std::vector<FrameMarks>& old = log_.frames();
  const std::size_t n = old.size();
  std::vector<std::int64_t> at(n);  // where each lies in the output
  for (std::size_t i = 1; i < n; ++i) at[i] = at[i - 1] + (ends_[i - 1] - begins_[i - 1]);
  // The join behind each frame, the join in front of each, and whether
  // anything leads into each frame and each join.
  std::vector<std::size_t> joinAfter(n, None), joinBefore(n, None);
  std::vector<bool> joinedTo(n, false), followsOne(joins.size(), false);
  for (std::size_t k = 0; k < joins.size(); ++k) {
    const RejoinedFrame& j = joins[k];
    if (j.cut != None) {
      joinAfter[cutAfter_[j.cut]] = k;
      followsOne[k] = true;
    }
    for (const std::size_t i : {j.run == None ? None : runFrame_[j.run], j.frame}) {
      if (i == None) continue;
      joinBefore[i] = k;
      joinedTo[i] = true;
    }
    if (j.next != None) followsOne[j.next] = true;
  }
  // A frame mended goes on where its own rest does: to the run in front of
  // which it lies, or to the join right behind it.
  std::vector<std::size_t> frameAfter(n, None);
  for (const MendedFrame& m : rejoining.mended) {
    if (m.run != None) {
      frameAfter[m.frame] = runFrame_[m.run];
      joinedTo[runFrame_[m.run]] = true;
    } else if (m.next != None) {
      joinAfter[m.frame] = m.next;
      followsOne[m.next] = true;
    }
  }
  // A piece of the frames that lie back to back ends where a join leaves
  // it and begins where one enters it.
  auto begins = [&](std::size_t i) {
    return i == 0 || begins_[i] != ends_[i - 1] || joinBefore[i] != None ||
           joinAfter[i - 1] != None || frameAfter[i - 1] != None;
  };

  std::vector<FrameMarks> frames;
  std::vector<std::size_t> index(n, None);
  std::vector<bool> placed(joins.size(), false);
  frames.reserve(n + joins.size());
  stored_.reserve(n + joins.size());
  std::vector<std::int64_t> joinedAt(joins.size());
  for (std::size_t k = 0; k < joins.size(); ++k) {
    joinedAt[k] = stored;
    for (const FramePart& part : joins[k].parts) stored += part.bytes;
  }
  // Frame i and those that follow it in its piece, and the pieces that
  // frames mended lead to; the join behind the last of them, if any.
  bool joined = false;  // the frame placed last was a join
  std::function<std::size_t(std::size_t)> piece = [&](std::size_t i) {
    for (std::size_t k = i;; ++k) {
      index[k] = frames.size();
      frames.push_back(old[k]);
      placed_.push_back(begins_[k]);
      // Right behind a frame joined, nothing is lost.
      if (k == i && joined) frames.back().lostBefore = 0;
      stored_.push_back(at[k]);
      if (frameAfter[k] != None) {
        joined = false;
        return index[frameAfter[k]] == None ? piece(frameAfter[k]) : None;
      }
      if (joinAfter[k] != None || k + 1 == n || begins(k + 1)) {
        joined = false;
        return joinAfter[k];
      }
    }
  };
  // Join k and what goes on from it: the run its rest leads into, or the
  // join that begins where its last piece ends; the next join, if any.
  auto join = [&](std::size_t k) {
    const RejoinedFrame& j = joins[k];
    placed[k] = true;
    joined_.push_back({static_cast<std::int64_t>(frames.size()), j.parts});
    frames.push_back({j.info, 0, true});
    placed_.push_back(j.parts.front().offset);
    stored_.push_back(joinedAt[k]);
    joined = true;
    if (j.run != None || j.frame != None) {
      const std::size_t i = j.run != None ? runFrame_[j.run] : j.frame;
      return index[i] == None ? piece(i) : None;
    }
    return j.next != None && !placed[j.next] ? j.next : None;
  };
  auto chainFromFrame = [&](std::size_t i) {
    joined = false;
    for (std::size_t k = piece(i); k != None && !placed[k];) k = join(k);
  };
  auto chainFromJoin = [&](std::size_t k) {
    while (k != None && !placed[k]) k = join(k);
  };
  // Each chain from its first, in the order of where that lies in the
  // source: the frames' pieces, and the joins that nothing leads into.
  std::vector<std::pair<std::int64_t, std::size_t>> heads;  // offset, frame or n + join
  for (std::size_t i = 0; i < n; ++i) {
    if (begins(i) && !joinedTo[i]) heads.emplace_back(begins_[i], i);
  }
  for (std::size_t k = 0; k < joins.size(); ++k) {
    if (!followsOne[k]) heads.emplace_back(joins[k].parts[0].offset, n + k);
  }
  std::sort(heads.begin(), heads.end());
  for (const auto& [offset, head] : heads) {
    if (head < n) {
      if (index[head] == None) chainFromFrame(head);
    } else {
      chainFromJoin(head - n);
    }
  }
  // Chains joined in a ring have no first: each ring from its earliest.
  for (std::size_t i = 0; i < n; ++i) {
    if (begins(i) && index[i] == None) chainFromFrame(i);
  }
  for (std::size_t k = 0; k < joins.size(); ++k) chainFromJoin(k);
  assert(frames.size() == n + joins.size());
  // A frame mended where the scan wrote it.
  for (const MendedFrame& m : rejoining.mended) {
    frames[index[m.frame]].rejoined = true;
    joined_.push_back({static_cast<std::int64_t>(index[m.frame]), m.parts});
  }
  std::sort(joined_.begin(), joined_.end(),
            [](const Rejoined& a, const Rejoined& b) { return a.frame < b.frame; });
  KeepRecordingsTogether(frames, index);
  for (Salvaged& f : salvaged_) {
    f.frame = static_cast<std::int64_t>(index[static_cast<std::size_t>(f.frame)]);
  }
  log_.Replace(std::move(frames));
}

// A chain ends where a frame could not be joined, or where two fragments
// lie back to back with no join between them; the chain that goes on with
// the recording lies where its first frame lies, behind the chains of other
// files. The frames of one recording follow each other, the recordings in
// the order of their first frames, and each keeps the order of its chains.
void ScanRecord::KeepRecordingsTogether(std::vector<FrameMarks>& frames,
                                        std::vector<std::size_t>& index) {
  assert(placed_.size() == frames.size() && stored_.size() == frames.size());
  const RecordingsOfFrames grouped = GroupRecordings(frames, system_);
  std::vector<std::size_t> order(frames.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return grouped.recording[a] < grouped.recording[b];
  });
  if (std::is_sorted(order.begin(), order.end())) return;
  std::vector<std::size_t> moved(order.size());  // where each frame goes
  for (std::size_t i = 0; i < order.size(); ++i) moved[order[i]] = i;
  std::vector<FrameMarks> sorted(frames.size());
  std::vector<std::int64_t> placed(placed_.size()), stored(stored_.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted[i] = frames[order[i]];
    placed[i] = placed_[order[i]];
    stored[i] = stored_[order[i]];
  }
  frames = std::move(sorted);
  placed_ = std::move(placed);
  stored_ = std::move(stored);
  for (Rejoined& j : joined_) {
    j.frame = static_cast<std::int64_t>(moved[static_cast<std::size_t>(j.frame)]);
  }
  std::sort(joined_.begin(), joined_.end(),
            [](const Rejoined& a, const Rejoined& b) { return a.frame < b.frame; });
  for (std::size_t& i : index) {
    if (i != RejoinedFrame::None) i = moved[i];
  }
}

std::vector<Rejoined> ScanRecord::RejoinedAsWritten(const RecordingsOfFrames& grouped,
                                                   bool split) const {
  const std::vector<std::int64_t> index = WrittenIndex(grouped, split);
  std::vector<Rejoined> joined = joined_;
  for (Rejoined& j : joined) j.frame = index[static_cast<std::size_t>(j.frame)];
  std::sort(joined.begin(), joined.end(),
            [](const auto& a, const auto& b) { return a.frame < b.frame; });
  return joined;
}

std::vector<Salvaged> ScanRecord::SalvagedAsWritten(const RecordingsOfFrames& grouped,
                                                   bool split) const {
  const std::vector<std::int64_t> index = WrittenIndex(grouped, split);
  std::vector<Salvaged> salvaged = salvaged_;
  for (Salvaged& s : salvaged) s.frame = index[static_cast<std::size_t>(s.frame)];
  std::sort(salvaged.begin(), salvaged.end(),
            [](const auto& a, const auto& b) { return a.frame < b.frame; });
  return salvaged;
}

}  // namespace kelmarin::cli
