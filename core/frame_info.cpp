#include <array>
#include <cassert>
#include <cstring>
#include <optional>

#include "core/frame_layout.h"
#include "core/recordings.h"

namespace kelmarin {

namespace {

enum PackType : std::uint8_t {
  TimecodePack = 0x13,
  AudioSourcePack = 0x50,
  AudioControlPack = 0x51,
  AudioDatePack = 0x52,
  AudioTimePack = 0x53,
  DatePack = 0x62,
  TimePack = 0x63,
};

// Per sequence: subcode blocks 1-2 with six packs each, VAUX blocks 3-5 with
// fifteen, an audio block opening each of the nine groups of sixteen.
constexpr int SubcodeBlocks = 2;
constexpr int SubcodePacks = 6;
constexpr int VauxBlocks = 3;
constexpr int VauxPacks = 15;
constexpr int AudioGroups = 9;
constexpr int VideoPerGroup = 15;

// Enough room for every copy of a pack that a frame can hold, so that no
// number of garbled copies can crowd out the right one.
constexpr int MaxCopies =
    SequencesPerFrame * (SubcodeBlocks * SubcodePacks + VauxBlocks * VauxPacks + AudioGroups);

// The four data bytes of a pack as one word, first byte highest.
inline std::uint32_t PackWord(const std::uint8_t* pack) {
  return static_cast<std::uint32_t>(pack[1]) << 24 | static_cast<std::uint32_t>(pack[2]) << 16 |
         static_cast<std::uint32_t>(pack[3]) << 8 | pack[4];
}

inline int Byte(std::uint32_t word, int index) {
  return static_cast<int>(word >> (24 - 8 * index) & 0xFF);
}

// The copies of one field in a frame. Adding one is a store; the vote is
// taken once, at the end, and nearly always finds every copy alike.
class Vote {
 public:
  void Add(std::uint32_t value) {
    assert(count_ < MaxCopies);
    values_[count_++] = value;
  }

  // The most frequent value that decode accepts (earlier copies first among
  // equals); nothing when none is accepted.
  template <typename Decode>
  auto Winner(Decode decode) -> decltype(decode(std::uint32_t{})) {
    if (count_ == 0) return {};
    int alike = 1;
    while (alike < count_ && values_[alike] == values_[0]) ++alike;
    if (alike == count_) return decode(values_[0]);
    // Disagreeing copies: the distinct values and their tallies, in the
    // order they first came.
    int distinct = 0;
    for (int i = 0; i < count_; ++i) {
      int d = 0;
      while (d < distinct && values_[d] != values_[i]) ++d;
      if (d == distinct) {
        values_[distinct] = values_[i];
        tally_[distinct++] = 0;
      }
      ++tally_[d];
    }
    for (int round = 0; round < distinct; ++round) {
      int best = -1;
      for (int i = 0; i < distinct; ++i) {
        if (tally_[i] > 0 && (best < 0 || tally_[i] > tally_[best])) best = i;
      }
      if (best < 0) break;
      if (auto value = decode(values_[best])) return value;
      tally_[best] = 0;
    }
    return {};
  }

 private:
  int count_ = 0;
  std::uint32_t values_[MaxCopies];
  int tally_[MaxCopies];
};

// A two-digit BCD field whose tens take tensBits bits; -1 for all ones or a
// digit above 9.
int Bcd(int field, int tensBits) {
  const int units = field & 0x0F;
  const int tens = field >> 4 & ((1 << tensBits) - 1);
  if (units > 9) return -1;
  return tens * 10 + units;
}

struct TimeOfDay {
  int hour, minute, second;
};

std::optional<TimeOfDay> DecodeTime(std::uint32_t w) {
  const int second = Bcd(Byte(w, 1), 3), minute = Bcd(Byte(w, 2), 3), hour = Bcd(Byte(w, 3), 2);
  if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23) return {};
  return TimeOfDay{hour, minute, second};
}

struct Date {
  int year, month, day;
};

std::optional<Date> DecodeDate(std::uint32_t w) {
  const int day = Bcd(Byte(w, 1), 2), month = Bcd(Byte(w, 2), 1), year = Bcd(Byte(w, 3), 4);
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 0) return {};
  return Date{year < 75 ? 2000 + year : 1900 + year, month, day};
}

// The bits of each pack that carry the values read; the rest (time zone,
// weekday, colour frame and binary group flags) may differ between copies.
constexpr std::uint32_t TimecodeMask = 0x3F7F7F3F;
constexpr std::uint32_t DropFrameBit = 0x40000000;
constexpr std::uint32_t DateMask = 0x003F1FFF;
constexpr std::uint32_t TimeMask = 0x007F7F3F;
constexpr std::uint32_t RecMarkMask = 0x00C00000;
constexpr std::uint32_t RecStartBit = 0x00800000;
constexpr std::uint32_t RecEndBit = 0x00400000;
constexpr std::uint32_t QuantisationMask = 0x00000007;

constexpr int SamplesOffset = 8;
constexpr int SampleBytes = DifBlockSize - SamplesOffset;

// Audio blocks whose every sample is the error code: 0x8000 in 16-bit
// samples, 0x800 in 12-bit ones (two samples in three bytes).
constexpr auto ErrorSamples(bool twelveBit) {
  std::array<std::uint8_t, SampleBytes> bytes{};
  for (int i = 0; i < SampleBytes; ++i) {
    bytes[static_cast<std::size_t>(i)] =
        twelveBit ? (i % 3 == 2 ? 0x00 : 0x80) : (i % 2 ? 0x00 : 0x80);
  }
  return bytes;
}
constexpr auto Error16 = ErrorSamples(false);
constexpr auto Error12 = ErrorSamples(true);

}  // namespace

FrameInfo ReadFrameInfo(const std::uint8_t* frame, DvSystem system, const VideoMarks* known) {
  const bool is525 = system == DvSystem::Dv525_60;
  const std::uint32_t timecodeMask = TimecodeMask | (is525 ? DropFrameBit : 0);
  Vote timecode, date, time, audioDate, audioTime, recMarks, quantisation;
  std::uint32_t staMarks = 0;
  int audio16 = 0, audio12 = 0;

  const int sequences = SequencesPerFrameOf(system);
  for (int s = 0; s < sequences; ++s) {
    const std::uint8_t* sequence = frame + s * BlocksPerSequence * DifBlockSize;
    for (int b = 0; b < SubcodeBlocks; ++b) {
      const std::uint8_t* block = sequence + (1 + b) * DifBlockSize;
      for (int n = 0; n < SubcodePacks; ++n) {
        const std::uint8_t* pack = block + 6 + 8 * n;
        switch (pack[0]) {
          case TimecodePack:
            timecode.Add(PackWord(pack) & timecodeMask);
            break;
          case DatePack:
            date.Add(PackWord(pack) & DateMask);
            break;
          case TimePack:
            time.Add(PackWord(pack) & TimeMask);
            break;
          default:
            break;
        }
      }
    }
    for (int b = 0; b < VauxBlocks; ++b) {
      const std::uint8_t* block = sequence + (3 + b) * DifBlockSize;
      for (int n = 0; n < VauxPacks; ++n) {
        const std::uint8_t* pack = block + 3 + 5 * n;
        // One test for both: nearly every slot holds neither.
        if ((pack[0] | 1) == TimePack) {
          (pack[0] == DatePack ? date : time)
              .Add(PackWord(pack) & (pack[0] == DatePack ? DateMask : TimeMask));
        }
      }
    }
    for (int g = 0; g < AudioGroups; ++g) {
      const std::uint8_t* audio = sequence + (6 + 16 * g) * DifBlockSize;
      const std::uint8_t* pack = audio + 3;
      switch (pack[0]) {
        case AudioSourcePack:
          quantisation.Add(PackWord(pack) & QuantisationMask);
          break;
        case AudioControlPack:
          recMarks.Add(PackWord(pack) & RecMarkMask);
          break;
        case AudioDatePack:
          audioDate.Add(PackWord(pack) & DateMask);
          break;
        case AudioTimePack:
          audioTime.Add(PackWord(pack) & TimeMask);
          break;
        default:
          break;
      }
      const std::uint8_t* samples = audio + SamplesOffset;
      if (samples[0] == 0x80) {
        if (std::memcmp(samples, Error16.data(), SampleBytes) == 0) {
          ++audio16;
        } else if (std::memcmp(samples, Error12.data(), SampleBytes) == 0) {
          ++audio12;
        }
      }
      if (known == nullptr) {
        const std::uint8_t* video = audio + DifBlockSize;
        for (int v = 0; v < VideoPerGroup; ++v) {
          staMarks += MarkSum[video[v * DifBlockSize + 3] >> 4];
        }
      }
    }
  }

  FrameInfo info;
  const VideoMarks video = known != nullptr ? *known : MarksOf(staMarks);
  info.videoConcealed = video.concealed;
  info.videoErrors = video.errors;
  const std::optional<int> quantised =
      quantisation.Winner([](std::uint32_t w) { return std::optional<int>(static_cast<int>(w)); });
  // 0 says 16-bit samples, 1 says 12-bit; without either, a block of either
  // error pattern counts (no block can carry both).
  const bool counts16 = !quantised || *quantised == 0 || *quantised > 1;
  const bool counts12 = !quantised || *quantised == 1;
  info.audioErrors =
      static_cast<std::uint16_t>((counts16 ? audio16 : 0) + (counts12 ? audio12 : 0));

  const int framesPerSecond = is525 ? 30 : 25;
  info.timecode = timecode.Winner([&](std::uint32_t w) -> std::optional<Timecode> {
    const int frames = Bcd(Byte(w, 0), 2), seconds = Bcd(Byte(w, 1), 3),
              minutes = Bcd(Byte(w, 2), 3), hours = Bcd(Byte(w, 3), 2);
    if (frames < 0 || frames >= framesPerSecond || seconds < 0 || seconds > 59 || minutes < 0 ||
        minutes > 59 || hours < 0 || hours > 23) {
      return {};
    }
    return Timecode{static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                    static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames),
                    (w & DropFrameBit) != 0};
  });

  std::optional<Date> day = date.Winner(DecodeDate);
  if (!day) day = audioDate.Winner(DecodeDate);
  std::optional<TimeOfDay> clock = time.Winner(DecodeTime);
  if (!clock) clock = audioTime.Winner(DecodeTime);
  if (day && clock) {
    info.recorded = RecordedAt{
        static_cast<std::uint16_t>(day->year),    static_cast<std::uint8_t>(day->month),
        static_cast<std::uint8_t>(day->day),      static_cast<std::uint8_t>(clock->hour),
        static_cast<std::uint8_t>(clock->minute), static_cast<std::uint8_t>(clock->second)};
  }

  if (const std::optional<std::uint32_t> marks =
          recMarks.Winner([](std::uint32_t w) { return std::optional<std::uint32_t>(w); })) {
    info.recStart = (*marks & RecStartBit) == 0;
    info.recEnd = (*marks & RecEndBit) == 0;
  }
  return info;
}

std::int64_t FrameNumber(const Timecode& t, DvSystem system) {
  const std::int64_t framesPerSecond = system == DvSystem::Dv525_60 ? 30 : 25;
  const std::int64_t minutes = t.hours * 60 + t.minutes;
  std::int64_t number = (minutes * 60 + t.seconds) * framesPerSecond + t.frames;
  // Drop-frame timecode skips numbers 0 and 1 of every minute but each tenth.
  if (t.dropFrame && system == DvSystem::Dv525_60) number -= 2 * (minutes - minutes / 10);
  return number;
}

std::int64_t SecondsSinceEpoch(const RecordedAt& at) {
  // Days from the civil date, counting years from March so that the leap day
  // comes last.
  const std::int64_t y = at.year - (at.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t m = at.month;
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + at.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const std::int64_t days = era * 146097 + dayOfEra - 719468;
  return ((days * 24 + at.hour) * 60 + at.minute) * 60 + at.second;
}

}  // namespace kelmarin
