// The scan of a source read ahead on a thread against the scan reading it by
// itself, over sources with bad sectors, long bad stretches, a mapfile's
// areas and an early end: the same frames, reports, lost and salvaged frames,
// and the same records of what could not be read; and a scan that ends early
// leaves no reading behind; a file read in parts, some of them by the scan
// while it waits, reads as one read would. Run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/read_ahead.h"
#include "cli/sector_source.h"
#include "cli/shared_reads.h"
#include "platform/files.h"
#include "tests/core/dv_synth.h"

namespace kelmarin::cli {
namespace {

using test::Bytes;

// A source over data whose reads fail where they touch a bad stretch; data
// may end before the size the scan is told, as a file cut short does.
class FailingSource final : public ScanSource {
 public:
  FailingSource(const Bytes& data, std::vector<Stretch> bad) : data_(data), bad_(std::move(bad)) {}
  bool SetPosition(std::int64_t position) override {
    position_ = position;
    return true;
  }
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override {
    count = std::clamp<std::int64_t>(static_cast<std::int64_t>(data_.size()) - position_, 0, count);
    for (const Stretch& s : bad_) {
      if (position_ < s.offset + s.length &&
          s.offset < position_ + std::max<std::int64_t>(count, 1)) {
        failed.push_back({position_, count});
        if (onFailure) onFailure();
        return -1;
      }
    }
    std::copy_n(data_.begin() + position_, count, into);
    position_ += count;
    bytesRead += count;
    return count;
  }
  std::vector<Stretch> failed;
  std::int64_t bytesRead = 0;
  std::function<void()> onFailure;

 private:
  const Bytes& data_;
  std::vector<Stretch> bad_;
  std::int64_t position_ = 0;
};

class MemoryOutput final : public ScanOutput {
 public:
  explicit MemoryOutput(std::int64_t capacity = INT64_MAX) : capacity_(capacity) {}
  std::int64_t Append(const std::uint8_t* from, std::int64_t count) override {
    const std::int64_t n = std::min(count, capacity_ - static_cast<std::int64_t>(bytes.size()));
    bytes.insert(bytes.end(), from, from + n);
    return n;
  }
  Bytes bytes;

 private:
  std::int64_t capacity_;
};

// Frames among random bytes, each right behind the one before unless
// gapAfter puts random bytes between them.
Bytes Material(std::int64_t size, bool (*gapAfter)(std::uint32_t frame)) {
  Bytes data = test::RandomBytes(static_cast<std::size_t>(size), 11);
  std::int64_t at = 5000;
  for (std::uint32_t i = 0; at + FrameSize <= size; ++i) {
    const Bytes frame = test::MakeFrame(i);
    std::copy(frame.begin(), frame.end(), data.begin() + at);
    at += FrameSize + (gapAfter(i) ? i * 7919 % 300000 : 0);
  }
  return data;
}

// Some frames back to back, most apart.
Bytes Material(std::int64_t size) {
  return Material(size, [](std::uint32_t i) { return i % 4 != 0; });
}

// Runs of eight frames back to back, as a capture mostly is.
Bytes Runs(std::int64_t size) {
  return Material(size, [](std::uint32_t i) { return i % 8 == 7; });
}

struct Case {
  std::string name;
  std::int64_t sector = 512;
  std::vector<Stretch> bad = {};
  std::vector<Stretch> mapped = {};  // a mapfile's unfinished areas
  std::int64_t cut = 0;              // bytes the source lacks at its end
};

struct Scanned {
  ScanOutcome result;
  std::vector<std::array<std::int64_t, 2>> reports;
  Bytes output;
  std::vector<std::int64_t> frames, lost;
  std::vector<std::array<std::int64_t, 3>> salvaged;
  std::vector<Stretch> unreadable, untried;
  std::int64_t bytesRead = 0;
  std::vector<Stretch> failedReads;
};

// pieceSize 0: the scan reads by itself.
Scanned Scan(const Bytes& data, const Case& c, bool salvage, std::int64_t pieceSize) {
  const auto size = static_cast<std::int64_t>(data.size());
  const Bytes held(data.begin(), data.end() - c.cut);
  FailingSource inner(held, c.bad);
  SectorSource in(inner, size, c.sector, c.mapped);
  MemoryOutput output;
  Scanned s;
  ScanOptions options;
  options.salvage = salvage;
  options.frameWritten = [&](std::int64_t at) { s.frames.push_back(at); };
  options.frameLost = [&](std::int64_t at) { s.lost.push_back(at); };
  options.frameSalvaged = [&](std::int64_t at, std::int64_t frame, int blocks) {
    s.salvaged.push_back({at, frame, blocks});
  };
  const ScanReport report = [&](std::int64_t position, std::int64_t frames) {
    s.reports.push_back({position, frames});
  };
  if (pieceSize == 0) {
    options.unreadableIn = [&](std::int64_t b, std::int64_t e, std::vector<ByteStretch>& into) {
      in.UnreadableIn(b, e, into);
    };
    s.result = CopyFrames(in, output, size, report, options);
  } else {
    ReadAhead ahead(in, nullptr, pieceSize);
    options.unreadableIn = [&](std::int64_t b, std::int64_t e, std::vector<ByteStretch>& into) {
      ahead.UnreadableIn(b, e, into);
    };
    s.result = CopyFrames(ahead, output, size, report, options);
  }
  s.output = std::move(output.bytes);
  s.unreadable = in.unreadable().stretches();
  s.untried = in.untried().stretches();
  s.bytesRead = inner.bytesRead;
  s.failedReads = inner.failed;
  return s;
}

TEST(ReadAhead, ScansAsTheSourceReadByItself) {
  constexpr std::int64_t Size = 8 << 20;
  const Bytes data = Material(Size);
  const std::int64_t frame = 5000 + 3 * FrameSize;  // a frame laid by Material
  const Case cases[] = {
      {"a sound source"},
      {"bad sectors in frames and across pieces",
       512,
       {{frame + 100, 1}, {(4 << 20) - 10, 20}, {(6 << 20) + 511, 2}, {Size - 1, 1}}},
      {"4 KiB sectors", 4096, {{frame + 70000, 10}, {(1 << 20) + 4000, 200}}},
      {"a long bad stretch over pieces", 512, {{(3 << 20) + 700, 4 << 20}}},
      {"a bad stretch to the end", 512, {{Size - (3 << 20), 3 << 20}}},
      {"mapped areas", 512, {{frame + 5000, 1024}}, {{frame + 5000, 1024}, {6 << 20, 300000}}},
      {"a source that ends early", 512, {}, {}, (2 << 20) + 12345},
  };
  for (const Case& c : cases) {
    for (const bool salvage : {false, true}) {
      if (salvage && c.bad.empty() && c.mapped.empty()) continue;
      const Scanned expected = Scan(data, c, salvage, 0);
      // The smallest pieces of whole sectors leave a window across three.
      const std::int64_t smallest = (LendingSource::Headroom / 2 + 4095) / 4096 * 4096;
      for (const std::int64_t pieceSize : {ReadAhead::PieceSize, smallest}) {
        SCOPED_TRACE(c.name + (salvage ? ", salvaging" : "") + ", pieces of " +
                     std::to_string(pieceSize));
        const Scanned s = Scan(data, c, salvage, pieceSize);
        EXPECT_EQ(s.result.frames, expected.result.frames);
        EXPECT_FALSE(s.result.stopped || s.result.writeFailed || s.result.readFailed);
        EXPECT_EQ(s.reports, expected.reports);
        EXPECT_TRUE(s.output == expected.output);
        EXPECT_EQ(s.frames, expected.frames);
        EXPECT_EQ(s.lost, expected.lost);
        EXPECT_EQ(s.salvaged, expected.salvaged);
        EXPECT_EQ(s.unreadable, expected.unreadable);
        EXPECT_EQ(s.untried, expected.untried);
        // Each byte that came was read once, and no read that failed was
        // tried again. Pieces end elsewhere than the scan's reads did, so a
        // bad stretch may fail a read more or fewer.
        EXPECT_EQ(s.bytesRead, expected.bytesRead);
        std::vector<Stretch> failed = s.failedReads;
        std::sort(failed.begin(), failed.end(), [](const Stretch& a, const Stretch& b) {
          return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
        });
        EXPECT_EQ(std::adjacent_find(failed.begin(), failed.end()), failed.end());
      }
    }
  }
}

// However the scan ends early, the thread has stopped when it returns, having
// read no more than the ring holds.
TEST(ReadAhead, AScanThatEndsEarlyLeavesNoReadingBehind) {
  constexpr std::int64_t Size = 16 << 20;
  constexpr std::int64_t Piece = 1 << 20;
  const Bytes data = Material(Size);
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "a write failed");
    FailingSource inner(data, {});
    SectorSource in(inner, Size, 512);
    MemoryOutput output(stop ? INT64_MAX : 2 * FrameSize + 5);
    ReadAhead ahead(in, nullptr, Piece);
    ScanOptions options;
    int reports = 0;
    options.stop = [&] { return reports == 3; };
    const ScanOutcome result = CopyFrames(
        ahead, output, Size, [&](std::int64_t, std::int64_t) { ++reports; }, options);
    EXPECT_EQ(result.stopped, stop);
    EXPECT_EQ(result.writeFailed, !stop);
    EXPECT_LE(inner.bytesRead, ReadAhead::PiecesFor(Piece) * Piece);
  }
}

// A file of the given bytes, removed with the object.
class TemporaryFile {
 public:
  explicit TemporaryFile(const Bytes& data)
      : path_(testing::TempDir() + "shared_reads_" + std::to_string(::getpid())) {
    DeleteFilePath(path_);
    File file = File::CreateNew(path_);
    EXPECT_EQ(file.Write(data.data(), static_cast<std::int64_t>(data.size())),
              static_cast<std::int64_t>(data.size()));
  }
  ~TemporaryFile() { DeleteFilePath(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether a helper takes parts of a read or not, the parts read what one
// read would: the end of the file within the first part or a later one,
// reads too short to share in between, and a position carried on from one
// to the next without being set.
TEST(SharedReads, ReadAsOneReadWouldWithOrWithoutAHelper) {
  constexpr std::int64_t Size = (3 << 20) + 777;
  const Bytes data = test::RandomBytes(Size, 5);
  const TemporaryFile temporary(data);
  struct Read {
    std::int64_t position;  // -1: where the read before ended
    std::int64_t count;
  };
  const Read reads[] = {
      {0, 2 * SharedReads::LeastPart},
      {-1, (1 << 20) + 3},
      {-1, 100},
      {-1, 2 * SharedReads::LeastPart - 1},
      {12345, 1 << 20},
      {Size - (1 << 20) + 4096, 1 << 20},    // ends in the last part
      {Size - (1 << 20) + 200000, 1 << 20},  // in a part between
      {Size - 1000, 1 << 20},                // in the first part
      {Size, 1 << 20},
      {0, 2 * Size},
  };
  for (const bool helped : {false, true}) {
    SCOPED_TRACE(helped ? "with a helper" : "without one");
    File file = File::OpenShared(temporary.path());
    ASSERT_TRUE(file.IsOpen());
    SharedReads shared(file, true);
    std::atomic<bool> done = false;
    std::thread helper;
    if (helped) {
      helper = std::thread([&] {
        while (!done) shared.Help();
      });
    }
    std::int64_t position = 0;
    for (const Read& r : reads) {
      SCOPED_TRACE(std::to_string(r.position) + " " + std::to_string(r.count));
      if (r.position >= 0) {
        ASSERT_TRUE(shared.SetPosition(r.position));
        position = r.position;
      }
      Bytes got(static_cast<std::size_t>(r.count));
      const std::int64_t expected = std::clamp<std::int64_t>(Size - position, 0, r.count);
      ASSERT_EQ(shared.Read(got.data(), r.count), expected);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + expected, data.begin() + position));
      position += expected;
    }
    done = true;
    if (helper.joinable()) helper.join();
  }
}

// Counts the frames that the scan took as found ahead.
class CountingLender final : public LendingSource {
 public:
  explicit CountingLender(LendingSource& inner) : inner_(inner) {}
  Piece Next(std::int64_t keep) override { return inner_.Next(keep); }
  void Done() override { inner_.Done(); }
  const FrameInfo* FrameAheadAt(std::int64_t offset) const override {
    const FrameInfo* info = inner_.FrameAheadAt(offset);
    taken += info != nullptr;
    return info;
  }
  mutable int taken = 0;

 private:
  LendingSource& inner_;
};

// The scan of a file read ahead, the scan helping with its reads and the
// reading thread looking for frames in what it reads, finds what the scan
// reading the file by itself does, down to what each frame says.
TEST(SharedReads, AScanThatHelpsReadFindsWhatItWouldAlone) {
  constexpr std::int64_t Size = 8 << 20;
  const Bytes data = Runs(Size);
  const TemporaryFile temporary(data);
  struct Found {
    std::vector<std::int64_t> at;
    std::vector<FrameInfo> infos;
    Bytes output;
  };
  Found found[2];
  int taken = 0;
  for (const bool ahead : {false, true}) {
    File file = File::OpenShared(temporary.path());
    ASSERT_TRUE(file.IsOpen());
    SharedReads shared(file, true);
    SectorSource in(shared, Size, 512);
    MemoryOutput output;
    ScanOptions options;
    options.family = true;
    options.frameWritten = [&](std::int64_t at) { found[ahead].at.push_back(at); };
    options.frameInfo = [&](const std::uint8_t*, const FrameInfo& info) {
      found[ahead].infos.push_back(info);
    };
    const ScanReport report = [](std::int64_t, std::int64_t) {};
    if (ahead) {
      ReadAhead reading(in, &shared);
      reading.LookForFramesOf(DvSystem::Dv625_50);
      CountingLender counting(reading);
      EXPECT_EQ(CopyFrames(counting, output, Size, report, options).frames,
                static_cast<std::int64_t>(found[0].at.size()));
      taken = counting.taken;
    } else {
      CopyFrames(in, output, Size, report, options);
    }
    found[ahead].output = std::move(output.bytes);
  }
  EXPECT_GT(found[0].at.size(), 30u);
  EXPECT_EQ(found[1].at, found[0].at);
  EXPECT_TRUE(found[1].infos == found[0].infos);
  EXPECT_TRUE(found[1].output == found[0].output);
  // Frames the scan found known: the reading thread takes most parts.
  EXPECT_GT(taken, 0);
}

// A stop in the middle of a long bad stretch ends the reading where it is:
// nothing more is tried, and nothing untried is on record.
TEST(SectorSource, AStopEndsAScrapeWhereItIs) {
  constexpr std::int64_t Size = 8 << 20;
  const Bytes data(Size);
  FailingSource inner(data, {{0, Size}});
  SectorSource in(inner, Size, 512);
  std::atomic<bool> stop = false;
  in.AbandonOn(&stop);
  inner.onFailure = [&] { stop = inner.failed.size() == 3; };
  Bytes got(Size);
  EXPECT_LT(in.Read(got.data(), Size), Size);
  EXPECT_EQ(inner.failed.size(), 3u);
  EXPECT_LE(in.unreadable().bytes(), 2 * 512);
  EXPECT_TRUE(in.untried().empty());
}

}  // namespace
}  // namespace kelmarin::cli
