// A file whose long reads are shared: the thread that asks reads it in
// parts, and whoever offers help meanwhile takes parts of it too, each at
// its own offset. On a cached source the kernel's copy of the pages sets the
// pace, and two cores copy nearly twice as fast as one. Each part is half
// of what is left, within bounds, so that the last parts are short and the
// two threads finish nearly together.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/recordings.h"
#include "core/recover.h"
#include "platform/files.h"

namespace kelmarin::cli {

class SharedReads final : public ScanSource {
 public:
  // A read shorter than two of these stays whole.
  static constexpr std::int64_t LeastPart = 128 << 10;

  // Without share every read stays whole, as a device's should: a failing
  // drive is read one request at a time. After the first failed read they
  // all stay whole.
  SharedReads(File& file, bool share) : file_(file), share_(share) {}

  bool SetPosition(std::int64_t position) override;
  std::int64_t Read(std::uint8_t* into, std::int64_t count) override;

  // From any other thread: reads the first part of the read under way that
  // is left, if any; true when it did.
  bool Help();

  // With a system, the parts that this thread reads are looked through for
  // its frames (FramesAhead) as soon as they are read; nullopt: no more.
  void LookForFramesOf(std::optional<DvSystem> system) { lookFor_ = system; }
  struct FrameAhead {
    std::int64_t offset;  // in the file
    FrameInfo info;
  };
  // The frames found in the reads since the last call that came whole, in
  // the order of their offsets.
  void TakeFramesAhead(std::vector<FrameAhead>& into);

 private:
  struct Part {
    std::int64_t begin;  // in the read
    std::int64_t end;
    std::uint64_t pages;
  };
  struct PartRead {
    std::int64_t begin;
    std::int64_t count;
    std::int64_t got;
  };

  std::int64_t ReadWhole(std::uint8_t* into, std::int64_t count);
  std::int64_t ReadShared(std::uint8_t* into, std::int64_t count);
  // Takes the next part from the back or the front of the read under way;
  // false when none is left.
  bool TakePart(bool fromBack, Part& part);
  // Reads the part and counts it done; true when it came whole.
  bool ReadPart(const Part& part);
  void LookForFrames(const Part& part);

  File& file_;
  bool share_;
  std::int64_t position_ = 0;
  bool placed_ = true;  // the file's own position is position_

  // The read under way: set before it is offered, and read back once every
  // page of it is done.
  std::uint8_t* into_ = nullptr;
  std::int64_t at_ = 0;
  std::int64_t count_ = 0;
  // Each part taken has a place of its own, in the order taken.
  std::vector<PartRead> parts_;
  std::atomic<std::size_t> partsTaken_ = 0;
  // The read's pages in the high half, and in the low the pages taken from
  // the front (bits 0-15) and from the back (bits 16-31): one word, so that
  // a helper that looked at the read before can take no part of the next
  // but one still free. 0: no read is under way.
  std::atomic<std::uint64_t> work_ = 0;
  std::atomic<std::uint64_t> pagesDone_ = 0;

  // Only the thread that asks for reads looks for frames.
  std::optional<DvSystem> lookFor_;
  std::vector<FrameAhead> ahead_;
};

}  // namespace kelmarin::cli
