// Fuzz target: what frames say about themselves, and the recordings they
// form. The input is a byte choosing the system, then frames: each begins
// with a true timecode that every subcode slot of the frame carries, then
// bytes that overwrite pack slots, STA bytes and audio samples anywhere in
// the frame. Whatever they overwrite, the values read must be in range and
// the damage counts within the frame's blocks; where fewer than half the
// copies were touched, the timecode read must be the true one; the vector
// and scalar readers must agree, and so must the scan's frame test reading
// with each, where the frame still passes it; and the recordings must begin
// at frame 0 and go on in order.
#include <array>
#include <cstdint>
#include <vector>

#include "core/recordings.h"
#include "core/scan_internal.h"
#include "tests/core/dv_synth.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace kelmarin;

constexpr int SubcodeSlots = 2 * 6;  // per sequence
constexpr std::size_t MaxFrames = 8;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::size_t SubcodePack(int sequence, int slot) {
  return static_cast<std::size_t>(sequence * BlocksPerSequence * DifBlockSize +
                                  (1 + slot / 6) * DifBlockSize + 6 + 8 * (slot % 6));
}

std::uint8_t Bcd(unsigned value) { return static_cast<std::uint8_t>(value / 10 << 4 | value % 10); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const DvSystem system = in.Byte() & 1 ? DvSystem::Dv525_60 : DvSystem::Dv625_50;
  const int sequences = SequencesPerFrameOf(system);
  const auto frameSize = static_cast<std::size_t>(FrameSizeOf(system));
  const auto framesPerSecond = static_cast<unsigned>(FramesPerSecondOf(system));
  const int copies = sequences * SubcodeSlots;

  std::vector<FrameMarks> marks;
  std::vector<std::uint8_t> frame(frameSize);
  // The frame test carries what it saw from one frame to the next.
  detail::FrameReading scans[] = {detail::FrameReading(system, detail::ReadPath::Scalar),
                                  detail::FrameReading(system, detail::ReadPath::Sse2)};
  while (!in.Done() && marks.size() < MaxFrames) {
    std::fill(frame.begin(), frame.end(), std::uint8_t{0xFF});
    test::LayFrameIds(frame.data(), sequences);
    test::SetDsf(frame.data(), sequences, system == DvSystem::Dv625_50);
    const Timecode truth{static_cast<std::uint8_t>(in.Byte() % 24),
                         static_cast<std::uint8_t>(in.Byte() % 60),
                         static_cast<std::uint8_t>(in.Byte() % 60),
                         static_cast<std::uint8_t>(in.Byte() % framesPerSecond), false};
    const std::array<std::uint8_t, 5> pack = {0x13, Bcd(truth.frames), Bcd(truth.seconds),
                                              Bcd(truth.minutes), Bcd(truth.hours)};
    for (int s = 0; s < sequences; ++s) {
      for (int k = 0; k < SubcodeSlots; ++k) {
        std::copy(pack.begin(), pack.end(),
                  frame.begin() + static_cast<std::ptrdiff_t>(SubcodePack(s, k)));
      }
    }
    // Overwrites: a count, then for each a position and five bytes. A
    // position below the subcode slots' number garbles that copy.
    std::vector<bool> touched(static_cast<std::size_t>(copies));
    const unsigned writes = in.Byte() % 64;
    for (unsigned w = 0; w < writes; ++w) {
      const unsigned where = in.Byte() << 16 | in.Byte() << 8 | in.Byte();
      std::size_t at;
      const int slot = static_cast<int>(where % static_cast<unsigned>(copies));
      if (where >> 23) {
        at = SubcodePack(slot / SubcodeSlots, slot % SubcodeSlots);
        touched[static_cast<std::size_t>(slot)] = true;
      } else {
        at = where % (frameSize - 5);
        for (int c = 0; c < copies; ++c) {
          const std::size_t p = SubcodePack(c / SubcodeSlots, c % SubcodeSlots);
          if (at + 5 > p && at < p + 5) touched[static_cast<std::size_t>(c)] = true;
        }
      }
      for (int b = 0; b < 5; ++b)
        frame[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(in.Byte());
    }
    const FrameInfo info = ReadFrameInfo(frame.data(), system);
    for (const detail::ReadPath scan : {detail::ReadPath::Scalar, detail::ReadPath::Sse2}) {
      CHECK(detail::ReadFrameInfo(frame.data(), system, scan) == info, "the readers disagree\n");
    }
    for (detail::FrameReading& scan : scans) {
      if (detail::FindFrame(frame.data(), 0, system, scan) == 0) {
        CHECK(scan.End() == info, "the frame test read otherwise\n");
      }
    }

    const int videoBlocks = sequences * 135, audioBlocks = sequences * 9;
    CHECK(info.videoConcealed + info.videoErrors <= videoBlocks, "%d + %d marked video blocks\n",
          info.videoConcealed, info.videoErrors);
    CHECK(info.audioErrors <= audioBlocks, "%d audio blocks in error\n", info.audioErrors);
    if (info.timecode) {
      const Timecode& t = *info.timecode;
      CHECK(t.hours < 24 && t.minutes < 60 && t.seconds < 60 && t.frames < framesPerSecond,
            "timecode %d:%d:%d:%d\n", t.hours, t.minutes, t.seconds, t.frames);
    }
    if (info.recorded) {
      const RecordedAt& r = *info.recorded;
      CHECK(r.year >= 1975 && r.year <= 2074 && r.month >= 1 && r.month <= 12 && r.day >= 1 &&
                r.day <= 31 && r.hour < 24 && r.minute < 60 && r.second < 60,
            "recorded %d-%d-%d %d:%d:%d\n", r.year, r.month, r.day, r.hour, r.minute, r.second);
    }
    int garbled = 0;
    for (const bool t : touched) garbled += t;
    if (2 * garbled < copies) {
      CHECK(info.timecode && *info.timecode == truth, "%d of %d copies garbled: timecode lost\n",
            garbled, copies);
    }
    marks.push_back({info, static_cast<std::int64_t>(in.Byte() % 4)});
  }

  const RecordingsOfFrames grouped = GroupRecordings(marks, system);
  CHECK(grouped.recording.size() == marks.size() && grouped.lone.size() == marks.size(),
        "%zu frames grouped of %zu\n", grouped.recording.size(), marks.size());
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    CHECK(grouped.recording[i] <= seen && grouped.recording[i] < grouped.count,
          "frame %zu in recording %u, %u seen\n", i, grouped.recording[i], seen);
    if (grouped.recording[i] == seen) ++seen;
    if (marks[i].info.recStart) CHECK(!grouped.lone[i], "frame %zu with REC START lone\n", i);
  }
  CHECK(seen == grouped.count, "%u of %zu recordings have frames\n", seen, grouped.count);
  const std::vector<std::size_t> starts = RecordingStarts(marks, system);
  CHECK(marks.empty() == starts.empty(), "%zu recordings of %zu frames\n", starts.size(),
        marks.size());
  if (!starts.empty())
    CHECK(starts.front() == 0, "the first recording begins at %zu\n", starts.front());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    CHECK(starts[i - 1] < starts[i] && starts[i] < marks.size(), "recording %zu begins at %zu\n", i,
          starts[i]);
  }
  return 0;
}
