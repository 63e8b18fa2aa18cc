#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <optional>

#include "core/frame_layout.h"
#include "core/recordings.h"
#include "core/scan_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelmarin {

namespace {

enum PackType : std::uint8_t {
  TimecodePack = 0x13,
  AudioSourcePack = 0x50,
  AudioControlPack = 0x51,
  AudioDatePack = 0x52,
  AudioTimePack = 0x53,
  SourcePack = 0x60,
  DatePack = 0x62,
  TimePack = 0x63,
};

// Per sequence: subcode blocks 1-2 with six packs each, VAUX blocks 3-5 with
// fifteen.
constexpr int FirstSubcodeBlock = 1;
constexpr int SubcodeBlocks = 2;
constexpr int FirstVauxBlock = 3;
constexpr int SubcodePacks = 6;
constexpr int VauxBlocks = 3;
constexpr int VauxPacks = 15;

// The fields read, each the vote of its own copies.
enum Field : std::uint8_t {
  NoField,
  TimecodeField,
  DateField,
  TimeField,
  AudioDateField,
  AudioTimeField,
  RecMarksField,
  QuantisationField,
  SourceTypeField,
  Fields,
};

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
// STYPE, in the third data byte of the VAUX source pack.
constexpr std::uint32_t SourceTypeMask = 0x00001F00;

// The field that a pack of each type feeds, by where the pack stands: the
// same type means nothing, or something else, elsewhere.
using FieldOfType = std::array<Field, 256>;
constexpr FieldOfType SubcodeFields = [] {
  FieldOfType f{};
  f[TimecodePack] = TimecodeField;
  f[DatePack] = DateField;
  f[TimePack] = TimeField;
  return f;
}();
constexpr FieldOfType AudioFields = [] {
  FieldOfType f{};
  f[AudioSourcePack] = QuantisationField;
  f[AudioControlPack] = RecMarksField;
  f[AudioDatePack] = AudioDateField;
  f[AudioTimePack] = AudioTimeField;
  return f;
}();

// Room for every copy of each field that a frame can hold, so that no number
// of garbled copies can crowd out the right one: the timecode only in the
// subcode, the date and time in the subcode and VAUX, the source type in
// VAUX, the rest in AAUX.
constexpr int SubcodeCopies = SequencesPerFrame * SubcodeBlocks * SubcodePacks;
constexpr int VauxCopies = SequencesPerFrame * VauxBlocks * VauxPacks;
constexpr int AudioCopies = SequencesPerFrame * AudioGroups;
constexpr std::array<int, Fields> Room = {0,
                                          SubcodeCopies,
                                          SubcodeCopies + VauxCopies,
                                          SubcodeCopies + VauxCopies,
                                          AudioCopies,
                                          AudioCopies,
                                          AudioCopies,
                                          AudioCopies,
                                          VauxCopies};
constexpr int MostCopies = SubcodeCopies + VauxCopies;
constexpr int AllRoom = [] {
  int total = 0;
  for (const int room : Room) total += room;
  return total;
}();

// The four data bytes of a pack as one word, first byte highest.
inline std::uint32_t PackWord(const std::uint8_t* pack) {
  std::uint32_t word;
  std::memcpy(&word, pack + 1, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  return word;
}

inline int Byte(std::uint32_t word, int index) {
  return static_cast<int>(word >> (24 - 8 * index) & 0xFF);
}

// The copies of one field in a frame. Adding one is a store; the vote is
// taken once, at the end, and nearly always finds every copy alike.
class Vote {
  static constexpr int FewCopies = 8;

 public:
  void Reset(std::uint32_t* values, int room) {
    values_ = values;
    room_ = room;
    count_ = 0;
    groups_ = 0;
  }

  void Add(std::uint32_t value) {
    assert(count_ < room_);
    values_[count_++] = value;
  }

  // Each copy added from now on counts as *weight copies, as that holds when
  // the vote is taken: a sequence that repeats the bytes of the one before
  // adds its weight to the copies read there instead of being read again.
  void WeighFrom(const int* weight) {
    assert(groups_ < SequencesPerFrame);
    groupBegin_[groups_] = count_;
    groupWeight_[groups_++] = weight;
  }

  // How many copies, weighed, carry value.
  int Tally(std::uint32_t value) const {
    int tally = 0;
    int group = -1, weight = 1;
    for (int i = 0; i < count_; ++i) {
      while (group + 1 < groups_ && groupBegin_[group + 1] <= i) weight = *groupWeight_[++group];
      if (values_[i] == value) tally += weight;
    }
    return tally;
  }

  // The first sequence of a frame whose copies part from those before it
  // for good, or 0: every group of sequences before it agrees on one value,
  // every one from it on another. A group speaks only where at least two of
  // its copies, and more than half, agree on a value that decode accepts,
  // so that a lone misread pack is damage and never a cut. Must come before
  // Winner, which reorders the copies.
  template <typename Decode>
  int PartsAt(Decode decode) const {
    if (count_ < 2 || groups_ < 2) return 0;
    std::uint32_t differ = 0;
    for (int i = 1; i < count_; ++i) differ |= values_[i] ^ values_[0];
    if (differ == 0) return 0;
    std::optional<std::uint32_t> first, second;
    int sequence = 0, at = 0;
    for (int g = 0; g < groups_; ++g) {
      const int end = g + 1 < groups_ ? groupBegin_[g + 1] : count_;
      const std::optional<std::uint32_t> said = GroupSays(groupBegin_[g], end, decode);
      if (said) {
        if (!first) {
          first = said;
        } else if (*said != *first) {
          if (second && *said != *second) return 0;
          if (!second) at = sequence;
          second = said;
        } else if (second) {
          return 0;  // back to the first value: damage between
        }
      }
      sequence += *groupWeight_[g];
    }
    return second ? at : 0;
  }

  // Whether two groups of sequences speak, as PartsAt has them speak, and
  // say different values. Must come before Winner.
  template <typename Decode>
  bool GroupsDiffer(Decode decode) const {
    std::optional<std::uint32_t> first;
    for (int g = 0; g < groups_; ++g) {
      const int end = g + 1 < groups_ ? groupBegin_[g + 1] : count_;
      const std::optional<std::uint32_t> said = GroupSays(groupBegin_[g], end, decode);
      if (said && first && *said != *first) return true;
      if (said) first = said;
    }
    return false;
  }

  // The most frequent value that decode accepts (earlier copies first among
  // equals); nothing when none is accepted.
  template <typename Decode>
  auto Winner(Decode decode) -> decltype(decode(std::uint32_t{})) {
    if (count_ == 0) return {};
    // Without an early exit, so that the compiler can test many at a time.
    std::uint32_t differ = 0;
    for (int i = 1; i < count_; ++i) differ |= values_[i] ^ values_[0];
    if (differ == 0) return decode(values_[0]);
    // Copies read from noise seldom decode: when there are few, finding that
    // none does spares the tally, whose loops the branch predictor cannot
    // foresee on such copies.
    if (count_ <= FewCopies) {
      bool any = false;
      for (int i = 0; i < count_; ++i) any |= decode(values_[i]).has_value();
      if (!any) return {};
    }
    // Disagreeing copies: the distinct values and their tallies, in the
    // order they first came.
    std::array<int, MostCopies> tally;
    int distinct = 0;
    int group = -1, weight = 1;
    for (int i = 0; i < count_; ++i) {
      while (group + 1 < groups_ && groupBegin_[group + 1] <= i) weight = *groupWeight_[++group];
      int d = 0;
      while (d < distinct && values_[d] != values_[i]) ++d;
      if (d == distinct) {
        values_[distinct] = values_[i];
        tally[static_cast<std::size_t>(distinct++)] = 0;
      }
      tally[static_cast<std::size_t>(d)] += weight;
    }
    // The first of the most frequent among those decode accepts: a value is
    // decoded only when it is more frequent than the best so far.
    decltype(decode(std::uint32_t{})) best{};
    int bestTally = 0;
    for (int i = 0; i < distinct; ++i) {
      const int t = tally[static_cast<std::size_t>(i)];
      if (t <= bestTally) continue;
      if (auto value = decode(values_[i])) {
        best = value;
        bestTally = t;
      }
    }
    return best;
  }

 private:
  template <typename Decode>
  std::optional<std::uint32_t> GroupSays(int begin, int end, Decode decode) const {
    for (int i = begin; i < end; ++i) {
      int same = 0;
      for (int j = begin; j < end; ++j) same += values_[j] == values_[i];
      if (same >= 2 && 2 * same > end - begin) {
        if (!decode(values_[i])) return std::nullopt;
        return values_[i];
      }
    }
    return std::nullopt;
  }

  std::uint32_t* values_ = nullptr;
  int room_ = 0;
  int count_ = 0;
  int groups_ = 0;
  int groupBegin_[SequencesPerFrame];
  const int* groupWeight_[SequencesPerFrame];
};

// A two-digit BCD field whose tens take tensBits bits; 100 or more for all
// ones or a digit above 9, which every range turns down. The decoders test
// their ranges with one branch: copies read from noise fail them at random.
unsigned Bcd(int field, int tensBits) {
  const unsigned units = static_cast<unsigned>(field & 0x0F);
  const unsigned tens = static_cast<unsigned>(field >> 4 & ((1 << tensBits) - 1));
  return tens * 10 + units + (units > 9 ? 100 : 0);
}

struct TimeOfDay {
  int hour, minute, second;
};

// Decoders are function objects, so that each vote's instance has its own
// inlined.
constexpr auto DecodeTime = [](std::uint32_t w) -> std::optional<TimeOfDay> {
  const unsigned second = Bcd(Byte(w, 1), 3), minute = Bcd(Byte(w, 2), 3),
                 hour = Bcd(Byte(w, 3), 2);
  if ((second > 59) | (minute > 59) | (hour > 23)) return {};
  return TimeOfDay{static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)};
};

struct Date {
  int year, month, day;
};

constexpr auto DecodeDate = [](std::uint32_t w) -> std::optional<Date> {
  const unsigned day = Bcd(Byte(w, 1), 2), month = Bcd(Byte(w, 2), 1), year = Bcd(Byte(w, 3), 4);
  if ((day - 1 > 30) | (month - 1 > 11) | (year > 99)) return {};
  return Date{static_cast<int>(year < 69 ? 2000 + year : 1900 + year), static_cast<int>(month),
              static_cast<int>(day)};
};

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

// The subcode and VAUX blocks of two sequences hold the same bytes after
// their identification, and so the same copies of every pack.
bool SamePackBlocksScalar(const std::uint8_t* a, const std::uint8_t* b) {
  for (int k = FirstSubcodeBlock; k < FirstVauxBlock + VauxBlocks; ++k) {
    const int at = k * DifBlockSize + 3;
    if (std::memcmp(a + at, b + at, DifBlockSize - 3) != 0) return false;
  }
  return true;
}

#if defined(__SSE2__)
// A block is five chunks of sixteen bytes, the first beginning with the
// three identification bytes, which are left out.
bool SamePackBlocksSse2(const std::uint8_t* a, const std::uint8_t* b) {
  static_assert(DifBlockSize % 16 == 0);
  const __m128i identification = _mm_setr_epi8(-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  auto chunk = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  for (int k = FirstSubcodeBlock; k < FirstVauxBlock + VauxBlocks; ++k) {
    const std::uint8_t* x = a + k * DifBlockSize;
    const std::uint8_t* y = b + k * DifBlockSize;
    __m128i same = _mm_or_si128(_mm_cmpeq_epi8(chunk(x), chunk(y)), identification);
    for (int c = 16; c < DifBlockSize; c += 16) {
      same = _mm_and_si128(same, _mm_cmpeq_epi8(chunk(x + c), chunk(y + c)));
    }
    if (_mm_movemask_epi8(same) != 0xFFFF) return false;
  }
  return true;
}
#endif

// Calls found(pack) for each pack from 0x60 to 0x63 (source, source control,
// date, time) in the VAUX blocks that begin at vaux, in the order they
// stand: one test for the four.
template <typename Found>
void VauxPacksScalar(const std::uint8_t* vaux, Found found) {
  for (int b = 0; b < VauxBlocks; ++b) {
    for (int n = 0; n < VauxPacks; ++n) {
      const std::uint8_t* pack = vaux + b * DifBlockSize + 3 + 5 * n;
      if ((pack[0] & 0xFC) == SourcePack) found(pack);
    }
  }
}

#if defined(__SSE2__)
// Sixteen bytes at a time, the five chunks of a block making one mask of 80
// bits, and one test for the three blocks, since most hold no date or time.
// The bits of a block's mask that stand for the first byte of a pack, below
// 64 and from 64 on.
constexpr auto VauxPackStarts = [] {
  std::array<std::uint64_t, 2> starts{};
  for (int n = 0; n < VauxPacks; ++n) {
    const int at = 3 + 5 * n;
    starts[static_cast<std::size_t>(at / 64)] |= std::uint64_t{1} << (at % 64);
  }
  return starts;
}();

template <typename Found>
void VauxPacksSse2(const std::uint8_t* vaux, Found found) {
  static_assert(DifBlockSize == 5 * 16);
  const __m128i type = _mm_set1_epi8(static_cast<char>(0xFC)),
                source = _mm_set1_epi8(static_cast<char>(SourcePack));
  auto hits = [&](const std::uint8_t* chunk) -> std::uint64_t {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, type), source)));
  };
  std::array<std::uint64_t, VauxBlocks> low, high;
  std::uint64_t any = 0;
  for (std::size_t b = 0; b < VauxBlocks; ++b) {
    const std::uint8_t* block = vaux + b * DifBlockSize;
    low[b] =
        (hits(block) | hits(block + 16) << 16 | hits(block + 32) << 32 | hits(block + 48) << 48) &
        VauxPackStarts[0];
    high[b] = hits(block + 64) & VauxPackStarts[1];
    any |= low[b] | high[b];
  }
  if (any == 0) return;
  for (std::size_t b = 0; b < VauxBlocks; ++b) {
    const std::uint8_t* block = vaux + b * DifBlockSize;
    for (std::uint64_t h = low[b]; h != 0; h &= h - 1) found(block + __builtin_ctzll(h));
    for (std::uint64_t h = high[b]; h != 0; h &= h - 1) found(block + 64 + __builtin_ctzll(h));
  }
}
#endif

}  // namespace

namespace detail {

// Copies are stored as they come and voted on once the frame has passed.
class FrameReading::State {
 public:
  State(DvSystem system, ReadPath path) : system_(system), path_(path) {
    masks_[TimecodeField] = TimecodeMask | (system == DvSystem::Dv525_60 ? DropFrameBit : 0);
    masks_[DateField] = masks_[AudioDateField] = DateMask;
    masks_[TimeField] = masks_[AudioTimeField] = TimeMask;
    masks_[RecMarksField] = RecMarkMask;
    masks_[QuantisationField] = QuantisationMask;
    masks_[SourceTypeField] = SourceTypeMask;
  }

  void Begin() {
    std::uint32_t* values = values_.data();
    for (std::size_t f = 0; f < Fields; ++f) {
      votes_[f].Reset(values, Room[f]);
      values += Room[f];
    }
    sequence_ = 0;
    read_ = -1;
    marks_ = 0;
    oddMarks_ = 0;
    audio16_ = audio12_ = 0;
    channels_.fill(0);
    apt_.fill(0);
  }

  void Sequence(const std::uint8_t* sequence, std::uint32_t marks) {
    assert(sequence_ < SequencesPerFrameOf(system_));
    // The subcode and VAUX blocks of most frames repeat from one sequence to
    // the next: those of a sequence are read only when they differ from the
    // sequence before, and otherwise count once more.
    if (sequence_ > 0 && SamePackBlocks(sequence, sequence - BlocksPerSequence * DifBlockSize)) {
      ++weight_[static_cast<std::size_t>(read_)];
    } else {
      read_ = sequence_;
      int& weight = weight_[static_cast<std::size_t>(read_)];
      weight = 1;
      for (const Field field : {TimecodeField, DateField, TimeField, SourceTypeField}) {
        votes_[field].WeighFrom(&weight);
      }
      ReadPackBlocks(sequence);
    }
    for (int g = 0; g < AudioGroups; ++g) {
      const std::uint8_t* audio = sequence + AudioBlockOf(g) * DifBlockSize;
      if (const Field field = AudioFields[audio[3]]) Add(field, audio + 3);
      const std::uint8_t* samples = audio + SamplesOffset;
      if (samples[0] == 0x80) {
        if (std::memcmp(samples, Error16.data(), SampleBytes) == 0) {
          ++audio16_;
        } else if (std::memcmp(samples, Error12.data(), SampleBytes) == 0) {
          ++audio12_;
        }
      }
    }
    // The header block's channel (FSC and FSP) and application type (APT).
    ++channels_[ChannelOfId1[sequence[1] >> 2 & 3]];
    ++apt_[sequence[4] & 7];
    marks_ += marks;
    if (sequence_ % 2 == 1) oddMarks_ += marks;
    marksBefore_ = marks != 0;
    ++sequence_;
  }

  FrameInfo End();
  bool MarksBefore() const { return marksBefore_; }

 private:
  FrameKind Kind();

  void Add(Field field, const std::uint8_t* pack) {
    votes_[field].Add(PackWord(pack) & masks_[field]);
  }

  bool SamePackBlocks(const std::uint8_t* a, const std::uint8_t* b) const {
#if defined(__SSE2__)
    if (path_ == ReadPath::Sse2) return SamePackBlocksSse2(a, b);
#endif
    return SamePackBlocksScalar(a, b);
  }

  // Nearly every slot holds no pack that is read, so each costs a table
  // lookup and a branch that is hardly ever taken, whatever the bytes.
  void ReadPackBlocks(const std::uint8_t* sequence) {
    for (int b = 0; b < SubcodeBlocks; ++b) {
      const std::uint8_t* block = sequence + (FirstSubcodeBlock + b) * DifBlockSize;
      for (int n = 0; n < SubcodePacks; ++n) {
        const std::uint8_t* pack = block + 6 + 8 * n;
        if (const Field field = SubcodeFields[pack[0]]) Add(field, pack);
      }
    }
    auto found = [this](const std::uint8_t* pack) {
      switch (pack[0]) {
        case SourcePack:
          Add(SourceTypeField, pack);
          break;
        case DatePack:
          Add(DateField, pack);
          break;
        case TimePack:
          Add(TimeField, pack);
          break;
        default:
          break;
      }
    };
    const std::uint8_t* vaux = sequence + FirstVauxBlock * DifBlockSize;
#if defined(__SSE2__)
    if (path_ == ReadPath::Sse2) {
      VauxPacksSse2(vaux, found);
      return;
    }
#endif
    VauxPacksScalar(vaux, found);
  }

  DvSystem system_;
  ReadPath path_;
  std::array<std::uint32_t, Fields> masks_{};
  std::array<Vote, Fields> votes_;
  std::array<std::uint32_t, AllRoom> values_;
  std::array<int, SequencesPerFrame> weight_{};
  int sequence_ = 0;
  int read_ = -1;  // the sequence whose pack blocks were last read
  std::uint32_t marks_ = 0;
  std::uint32_t oddMarks_ = 0;
  bool marksBefore_ = false;
  int audio16_ = 0, audio12_ = 0;
  std::array<int, 4> channels_{};
  std::array<int, 8> apt_{};
};

FrameInfo FrameReading::State::End() {
  assert(sequence_ == SequencesPerFrameOf(system_));
  FrameInfo info;
  info.videoConcealed = static_cast<std::uint16_t>(marks_ / MarkConcealed & 0xFFFF);
  info.videoErrors = static_cast<std::uint16_t>(marks_ / MarkError & 0xFFFF);
  info.videoOddSequences = static_cast<std::uint16_t>((oddMarks_ / MarkConcealed & 0xFFFF) +
                                                      (oddMarks_ / MarkError & 0xFFFF));
  const std::optional<int> quantised = votes_[QuantisationField].Winner(
      [](std::uint32_t w) { return std::optional<int>(static_cast<int>(w)); });
  // 0 says 16-bit samples, 1 says 12-bit; without either, a block of either
  // error pattern counts (no block can carry both).
  const bool counts16 = !quantised || *quantised == 0 || *quantised > 1;
  const bool counts12 = !quantised || *quantised == 1;
  info.audioErrors =
      static_cast<std::uint16_t>((counts16 ? audio16_ : 0) + (counts12 ? audio12_ : 0));

  const unsigned framesPerSecond = static_cast<unsigned>(FramesPerSecondOf(system_));
  auto decodeTimecode = [&](std::uint32_t w) -> std::optional<Timecode> {
    const unsigned frames = Bcd(Byte(w, 0), 2), seconds = Bcd(Byte(w, 1), 3),
                   minutes = Bcd(Byte(w, 2), 3), hours = Bcd(Byte(w, 3), 2);
    if ((frames >= framesPerSecond) | (seconds > 59) | (minutes > 59) | (hours > 23)) return {};
    return Timecode{static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                    static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frames),
                    (w & DropFrameBit) != 0};
  };
  // Parts of two frames whose identification fits across the cut (a
  // fragment's edge on a disk) tell of two timecodes or recording times.
  int parts = votes_[TimecodeField].PartsAt(decodeTimecode);
  if (parts == 0) parts = votes_[DateField].PartsAt(DecodeDate);
  if (parts == 0) parts = votes_[TimeField].PartsAt(DecodeTime);
  info.splicedAt = static_cast<std::uint8_t>(parts);
  info.partsDiffer = parts != 0 || votes_[TimecodeField].GroupsDiffer(decodeTimecode) ||
                     votes_[DateField].GroupsDiffer(DecodeDate) ||
                     votes_[TimeField].GroupsDiffer(DecodeTime);
  info.timecode = votes_[TimecodeField].Winner(decodeTimecode);

  std::optional<Date> day = votes_[DateField].Winner(DecodeDate);
  if (!day) day = votes_[AudioDateField].Winner(DecodeDate);
  std::optional<TimeOfDay> clock = votes_[TimeField].Winner(DecodeTime);
  if (!clock) clock = votes_[AudioTimeField].Winner(DecodeTime);
  if (day && clock) {
    info.recorded = RecordedAt{
        static_cast<std::uint16_t>(day->year),    static_cast<std::uint8_t>(day->month),
        static_cast<std::uint8_t>(day->day),      static_cast<std::uint8_t>(clock->hour),
        static_cast<std::uint8_t>(clock->minute), static_cast<std::uint8_t>(clock->second)};
  }

  info.channel = static_cast<std::uint8_t>(std::max_element(channels_.begin(), channels_.end()) -
                                           channels_.begin());
  info.kind = Kind();

  if (const std::optional<std::uint32_t> marks = votes_[RecMarksField].Winner(
          [](std::uint32_t w) { return std::optional<std::uint32_t>(w); })) {
    info.recStart = (*marks & RecStartBit) == 0;
    info.recEnd = (*marks & RecEndBit) == 0;
  }
  return info;
}

// A kind is told only when at least half as many copies as the frame has
// sequences agree on it, which real frames do many times over (six copies a
// sequence) and noise never does: a frame that does not say it stays
// Unknown and so splits no recording.
FrameKind FrameReading::State::Kind() {
  const int quorum = SequencesPerFrameOf(system_) / 2;
  Vote& vote = votes_[SourceTypeField];
  const std::optional<std::uint32_t> type =
      vote.Winner([](std::uint32_t w) { return std::optional<std::uint32_t>(w >> 8); });
  if (!type || vote.Tally(*type << 8) < quorum) return FrameKind::Unknown;
  switch (*type) {
    case 0x00: {
      // APT 1 is SMPTE's: DVCPRO; 0 is IEC's DV.
      const bool smpte = apt_[1] * 2 > sequence_;
      return smpte ? FrameKind::Dvcpro : FrameKind::Dv;
    }
    case 0x04:
      return FrameKind::Dvcpro50;
    case 0x14:
    case 0x15:
      return FrameKind::DvcproHd1080;
    case 0x18:
      return FrameKind::DvcproHd720;
    default:
      return FrameKind::Unknown;
  }
}

FrameReading::FrameReading(DvSystem system, ReadPath path)
    : path_(path), state_(std::make_unique<State>(system, path)) {}
FrameReading::~FrameReading() = default;
void FrameReading::Begin() { state_->Begin(); }
void FrameReading::Sequence(const std::uint8_t* sequence, std::uint32_t marks) {
  state_->Sequence(sequence, marks);
}
FrameInfo FrameReading::End() { return state_->End(); }
bool FrameReading::MarksBefore() const { return state_->MarksBefore(); }

FrameInfo ReadFrameInfo(const std::uint8_t* frame, DvSystem system, ReadPath path) {
  FrameReading::State state(system, path);
  state.Begin();
  for (int s = 0; s < SequencesPerFrameOf(system); ++s) {
    const std::uint8_t* sequence = frame + s * BlocksPerSequence * DifBlockSize;
    state.Sequence(sequence, SumOfMarks(sequence));
  }
  return state.End();
}

}  // namespace detail

FrameInfo ReadFrameInfo(const std::uint8_t* frame, DvSystem system) {
  return detail::ReadFrameInfo(frame, system, detail::ReadPath::Best);
}

std::int64_t FrameNumber(const Timecode& t, DvSystem system) {
  const std::int64_t framesPerSecond = FramesPerSecondOf(system);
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
