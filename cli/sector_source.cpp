#include "cli/sector_source.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kelmarin::cli {

void StretchSet::Add(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  auto it = ends_.upper_bound(begin);
  if (it != ends_.begin() && std::prev(it)->second >= begin) --it;
  while (it != ends_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    bytes_ -= it->second - it->first;
    it = ends_.erase(it);
  }
  ends_.emplace(begin, end);
  bytes_ += end - begin;
}

void StretchSet::Remove(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  auto it = ends_.upper_bound(begin);
  if (it != ends_.begin() && std::prev(it)->second > begin) --it;
  while (it != ends_.end() && it->first < end) {
    const std::int64_t b = it->first;
    const std::int64_t e = it->second;
    bytes_ -= e - b;
    it = ends_.erase(it);
    if (b < begin) {
      ends_.emplace(b, begin);
      bytes_ += begin - b;
    }
    if (e > end) {
      ends_.emplace(end, e);
      bytes_ += e - end;
    }
  }
}

const std::pair<const std::int64_t, std::int64_t>* StretchSet::From(std::int64_t at) const {
  auto it = ends_.upper_bound(at);
  if (it != ends_.begin() && std::prev(it)->second > at) --it;
  return it == ends_.end() ? nullptr : &*it;
}

std::vector<Stretch> StretchSet::stretches() const {
  std::vector<Stretch> list;
  list.reserve(ends_.size());
  for (const auto& [begin, end] : ends_) list.push_back({begin, end - begin});
  return list;
}

SectorSource::SectorSource(ScanSource& inner, std::int64_t size, std::int64_t sectorSize,
                           const std::vector<Stretch>& knownUnreadable)
    : inner_(inner),
      size_(size),
      sectorSize_(sectorSize),
      sector_(static_cast<std::size_t>(sectorSize)) {
  assert(sectorSize > 0 && Cluster % sectorSize == 0);
  for (const Stretch& s : knownUnreadable) {
    unreadable_.Add(std::max<std::int64_t>(s.offset, 0), std::min(s.offset + s.length, size));
  }
}

bool SectorSource::SetPosition(std::int64_t position) {
  position_ = position;
  return position >= 0;
}

bool SectorSource::Known(std::int64_t at, std::int64_t& begin, std::int64_t& end) const {
  const auto* bad = unreadable_.From(at);
  const auto* skipped = untried_.From(at);
  if (skipped != nullptr && (bad == nullptr || skipped->first < bad->first)) bad = skipped;
  if (bad == nullptr) return false;
  begin = bad->first;
  end = bad->second;
  return true;
}

std::int64_t SectorSource::ZeroKnown(std::int64_t at, std::int64_t end, std::uint8_t* into,
                                     std::int64_t& next) const {
  std::int64_t begin = end;
  std::int64_t stop = end;
  if (!Known(at, begin, stop) || begin > at) {
    next = std::min(begin, end);
    return at;
  }
  stop = std::min(stop, end);
  std::memset(into, 0, static_cast<std::size_t>(stop - at));
  return stop;
}

bool SectorSource::ReadAt(std::int64_t at, std::uint8_t* into, std::int64_t count) {
  return inner_.SetPosition(at) && inner_.Read(into, count) == count;
}

std::int64_t SectorSource::Read(std::uint8_t* into, std::int64_t count) {
  const std::int64_t start = position_;
  const std::int64_t end = std::min(start + count, std::max(start, size_));
  std::int64_t at = start;
  while (at < end) {
    std::int64_t pieceEnd = end;
    if (const std::int64_t past = ZeroKnown(at, end, into + (at - start), pieceEnd); past > at) {
      at = past;
      continue;
    }
    if (inner_.SetPosition(at)) {
      const std::int64_t got = inner_.Read(into + (at - start), pieceEnd - at);
      // The source ended early: it shrank since it was opened.
      if (got >= 0 && got < pieceEnd - at) {
        position_ = at + got;
        return position_ - start;
      }
      if (got == pieceEnd - at) {
        at = pieceEnd;
        continue;
      }
    }
    Scrape(at, pieceEnd, into + (at - start));
    if (Abandoned()) {
      position_ = at;
      return at - start;
    }
    at = pieceEnd;
  }
  position_ = end;
  return end - start;
}

void SectorSource::Scrape(std::int64_t begin, std::int64_t end, std::uint8_t* into) {
  std::int64_t at = begin;
  while (at < end && !Abandoned()) {
    std::int64_t knownBegin = end;
    if (const std::int64_t past = ZeroKnown(at, end, into + (at - begin), knownBegin); past > at) {
      at = past;
      continue;
    }
    const std::int64_t clusterEnd = std::min({(at / Cluster + 1) * Cluster, end, knownBegin});
    if (!ReadAt(at, into + (at - begin), clusterEnd - at)) {
      ScrapeSectors(at, clusterEnd, into + (at - begin));
    } else {
      streak_ = 0;
      step_ = FirstSkip;
    }
    at = clusterEnd;
  }
}

void SectorSource::ScrapeSectors(std::int64_t begin, std::int64_t end, std::uint8_t* into) {
  std::int64_t at = begin;
  while (at < end && !Abandoned()) {
    std::int64_t knownBegin = end;
    if (const std::int64_t past = ZeroKnown(at, end, into + (at - begin), knownBegin); past > at) {
      at = past;
      continue;
    }
    const std::int64_t sector = at - at % sectorSize_;
    const std::int64_t sectorEnd = std::min(sector + sectorSize_, size_);
    const std::int64_t stop = std::min(sectorEnd, end);
    if (SectorReads(sector)) {
      std::memcpy(into + (at - begin), sector_.data() + (at - sector),
                  static_cast<std::size_t>(stop - at));
      streak_ = 0;
      step_ = FirstSkip;
    } else {
      std::memset(into + (at - begin), 0, static_cast<std::size_t>(stop - at));
      Failed(sector);
    }
    at = stop;
  }
}

bool SectorSource::SectorReads(std::int64_t sector) {
  return ReadAt(sector, sector_.data(), std::min(sectorSize_, size_ - sector));
}

void SectorSource::Bad(std::int64_t sector) {
  const std::int64_t end = std::min(sector + sectorSize_, size_);
  unreadable_.Add(sector, end);
  untried_.Remove(sector, end);
}

void SectorSource::Failed(std::int64_t sector) {
  Bad(sector);
  streak_ = sector == streakEnd_ ? streak_ + 1 : 1;
  streakEnd_ = sector + sectorSize_;
  if (streak_ >= SkipAfter) Skip(streakEnd_);
}

void SectorSource::Skip(std::int64_t from) {
  const std::int64_t lastSector = (size_ - 1) / sectorSize_ * sectorSize_;
  while (from < size_ && !Abandoned()) {
    // A step past the end lands on the last sector: what lies between may be
    // good.
    const std::int64_t landing = std::min(from + step_, lastSector);
    step_ = std::min(step_ * 2, LastSkip);
    if (landing < from) return;
    if (!SectorReads(landing)) {
      untried_.Add(from, landing);
      Bad(landing);
      from = landing + sectorSize_;
      if (landing == lastSector) return;
      continue;
    }
    // A good sector: the bad stretch ended somewhere before it. Halving the
    // gap finds that end in few reads where the stretch is one piece; the
    // scan reads [good, landing) afterwards and scrapes whatever else fails.
    std::int64_t bad = from;
    std::int64_t good = landing;
    while (good - bad > sectorSize_) {
      if (Abandoned()) return;
      const std::int64_t middle = bad + (good - bad) / 2 / sectorSize_ * sectorSize_;
      if (SectorReads(middle)) {
        good = middle;
      } else {
        Bad(middle);
        bad = middle + sectorSize_;
      }
    }
    if (bad < good && !SectorReads(bad)) {
      Bad(bad);
      bad = good;
    }
    untried_.Add(from, bad);
    for (const auto* s = unreadable_.From(from); s != nullptr && s->first < bad;
         s = unreadable_.From(s->second)) {
      untried_.Remove(s->first, s->second);
    }
    streak_ = 0;
    streakEnd_ = -1;
    step_ = FirstSkip;
    return;
  }
}

void SectorSource::UnreadableIn(std::int64_t begin, std::int64_t end,
                                std::vector<ByteStretch>& into) const {
  std::int64_t at = begin;
  std::int64_t knownBegin = 0;
  std::int64_t knownEnd = 0;
  while (at < end && Known(at, knownBegin, knownEnd) && knownBegin < end) {
    if (!into.empty() && into.back().offset + into.back().length == knownBegin) {
      into.back().length += knownEnd - knownBegin;
    } else {
      into.push_back({knownBegin, knownEnd - knownBegin});
    }
    at = knownEnd;
  }
}

bool SizeCheckedSource::SetPosition(std::int64_t position) {
  position_ = position;
  return in_.SetPosition(position);
}

std::int64_t SizeCheckedSource::Read(std::uint8_t* into, std::int64_t count) {
  const std::int64_t got = in_.Read(into, count);
  if (got >= 0) {
    position_ += got;
    if (got < count && position_ < size_) end_ = std::min(end_, position_);
  }
  return got;
}

}  // namespace kelmarin::cli
