// The merge's decisions on records of frames: which frames of several
// transfers are one tape frame, and which copy of each block to keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "core/merge.h"
#include "tests/core/dv_synth.h"

namespace kelmarin {
namespace {

using test::Bytes;

// Tape frame n as a transfer's record: its timecode, and content digests
// that differ from every other frame's.
TransferFrame TapeFrame(int n) {
  TransferFrame f;
  f.info.timecode =
      Timecode{10, static_cast<std::uint8_t>(n / 1500), static_cast<std::uint8_t>(n / 25 % 60),
               static_cast<std::uint8_t>(n % 25)};
  for (int i = 0; i < TransferFrame::Samples; ++i) {
    f.content[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((n * 1000 + i) % 65535 + 1);
  }
  // Which tape frame it is, for the tests alone: the plan never looks.
  f.sourceOffset = n;
  return f;
}

// Tape frames [from, to) show one still picture, each with its timecode.
void Still(std::vector<TransferFrame>& t, int from, int to) {
  for (TransferFrame& f : t) {
    if (f.sourceOffset >= from && f.sourceOffset < to) f.content = TapeFrame(from).content;
  }
}

// The frames at [from, to) of a transfer say nothing: packs lost.
std::function<void(std::vector<TransferFrame>&)> PacksLost(int from, int to) {
  return [=](std::vector<TransferFrame>& t) {
    for (int i = from; i < to; ++i) t[static_cast<std::size_t>(i)].info = {};
  };
}

// Picture n of DVCPRO HD 720p: two channels, two pictures to a timecode.
TransferFrame Picture720(int n) {
  TransferFrame f = TapeFrame(n);
  f.info.timecode = TapeFrame(n / 2).info.timecode;
  f.info.kind = FrameKind::DvcproHd720;
  f.info.channels = 2;
  return f;
}

std::vector<TransferFrame> Transfer(
    const std::vector<int>& tapeFrames,
    const std::function<void(std::vector<TransferFrame>&)>& damage = {}) {
  std::vector<TransferFrame> t;
  for (const int n : tapeFrames) t.push_back(TapeFrame(n));
  if (damage) damage(t);
  return t;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> r;
  for (int n = from; n < to; ++n) r.push_back(n);
  return r;
}

// The tape frame of each merged frame, told by the content of its first copy,
// and how many copies each has.
std::vector<std::pair<int, int>> Picture(const MergePlan& plan,
                                         const std::vector<std::vector<TransferFrame>>& transfers) {
  std::vector<std::pair<int, int>> picture;
  for (const std::vector<FrameCopy>& copies : plan.frames) {
    const TransferFrame& f = transfers[static_cast<std::size_t>(copies.front().transfer)]
                                      [static_cast<std::size_t>(copies.front().frame)];
    picture.emplace_back(static_cast<int>(f.sourceOffset), static_cast<int>(copies.size()));
  }
  return picture;
}

TEST(PlanMerge, EveryTapeFrameOnceInOrderWhateverEachTransferLacks) {
  struct Case {
    const char* name;
    std::vector<std::vector<TransferFrame>> transfers;
    std::vector<std::pair<int, int>> picture;  // tape frame, copies
  };
  auto counted = [](std::vector<int> copies, int from = 0) {
    std::vector<std::pair<int, int>> p;
    for (std::size_t i = 0; i < copies.size(); ++i)
      p.emplace_back(from + static_cast<int>(i), copies[i]);
    return p;
  };
  std::vector<int> late = Range(3, 10), early = Range(0, 7);
  std::vector<int> stutter = Range(0, 10);
  stutter.insert(stutter.begin() + 5, 4);
  std::vector<int> drops = {0, 1, 2, 5, 6, 7, 8, 9};
  // Runs of tape frames from 0 on: how many, with how many copies each.
  auto runs = [](std::vector<std::pair<int, int>> lengths) {
    std::vector<std::pair<int, int>> p;
    for (const auto& [length, copies] : lengths) {
      for (int i = 0; i < length; ++i) p.emplace_back(static_cast<int>(p.size()), copies);
    }
    return p;
  };
  std::vector<int> repeated = Range(0, 30);
  repeated.insert(repeated.begin() + 16, 15);
  std::vector<int> dropped = Range(0, 60);
  dropped.erase(dropped.begin() + 36, dropped.begin() + 41);
  std::vector<int> dropped70 = Range(0, 70);
  dropped70.erase(dropped70.begin() + 36, dropped70.begin() + 41);
  auto pictures720 = [](std::vector<int> pictures, int still) {
    std::vector<TransferFrame> t;
    for (const int n : pictures) {
      t.push_back(Picture720(n));
      if (n == still + 1) t.back().content = Picture720(still).content;
    }
    return t;
  };
  std::vector<int> pictureRepeated = Range(0, 20);
  pictureRepeated.insert(pictureRepeated.begin() + 10, 9);
  const Case cases[] = {
      {"bars before the longest transfer starts, each frame its own timecode",
       {Transfer(Range(8, 30), [](auto& t) { Still(t, 0, 12); }),
        Transfer(Range(0, 14), [](auto& t) { Still(t, 0, 12); })},
       runs({{8, 1}, {6, 2}, {16, 1}})},
      {"a dropout beside the intact copy",
       {Transfer(Range(0, 30)), Transfer(Range(0, 30),
                                         [](auto& t) {
                                           for (int i = 10; i < 20; ++i) {
                                             t[static_cast<std::size_t>(i)].info = {};
                                             t[static_cast<std::size_t>(i)].content = {};
                                           }
                                         })},
       runs({{30, 2}})},
      {"unmarked errors in a few per cent of the blocks of a frame without packs",
       {Transfer(Range(0, 30)), Transfer(Range(0, 30),
                                         [](auto& t) {
                                           PacksLost(10, 15)(t);
                                           for (int i = 0; i < 5; ++i)
                                             t[12].content[static_cast<std::size_t>(i * 9)] ^= 1;
                                         })},
       runs({{30, 2}})},
      {"unmarked errors in a few per cent of a frame's blocks",
       {Transfer(Range(0, 30)), Transfer(Range(0, 30),
                                         [](auto& t) {
                                           for (int i = 0; i < 5; ++i)
                                             t[12].content[static_cast<std::size_t>(i * 9)] ^= 1;
                                           for (int i = 0; i < 3; ++i)
                                             t[20].content[static_cast<std::size_t>(i * 5)] ^= 1;
                                         })},
       runs({{30, 2}})},
      {"a deck's repeat where the packs are lost",
       {Transfer(repeated, PacksLost(10, 21)), Transfer(Range(0, 30))},
       runs({{15, 2}, {1, 3}, {14, 2}})},
      {"packs and picture lost where the other transfer dropped frames",
       {Transfer(Range(0, 60),
                 [](auto& t) {
                   for (int i = 35; i < 46; ++i) {
                     t[static_cast<std::size_t>(i)].info = {};
                     t[static_cast<std::size_t>(i)].content = {};
                   }
                 }),
        Transfer(dropped)},
       runs({{36, 2}, {5, 1}, {19, 2}})},
      {"packs and picture lost where the longer transfer dropped frames",
       {Transfer(Range(0, 60),
                 [](auto& t) {
                   for (int i = 35; i < 46; ++i) {
                     t[static_cast<std::size_t>(i)].info = {};
                     t[static_cast<std::size_t>(i)].content = {};
                   }
                 }),
        Transfer(dropped70)},
       runs({{36, 2}, {5, 1}, {19, 2}, {10, 1}})},
      {"packs lost where the other transfer dropped frames",
       {Transfer(Range(0, 60), PacksLost(35, 46)), Transfer(dropped)},
       runs({{36, 2}, {5, 1}, {19, 2}})},
      {"720p: a still pair is two pictures, a third of a timecode a repeat",
       {pictures720(pictureRepeated, 4), pictures720(Range(0, 20), 4)},
       runs({{9, 2}, {1, 3}, {10, 2}})},

      {"one starts late, one stops early",
       {Transfer(Range(0, 10)), Transfer(late), Transfer(early)},
       counted({2, 2, 2, 3, 3, 3, 3, 2, 2, 2})},
      {"drops in the longest, the others fill them",
       {Transfer(drops), Transfer(Range(0, 6)), Transfer(Range(4, 10))},
       counted({2, 2, 2, 1, 2, 3, 2, 2, 2, 2})},
      {"a deck's stutter is two copies of one frame",
       {Transfer(stutter), Transfer(Range(0, 10))},
       counted({2, 2, 2, 2, 3, 2, 2, 2, 2, 2})},
      {"packs lost in a stretch: placed by content",
       {Transfer(Range(0, 10)), Transfer(Range(0, 10),
                                         [](std::vector<TransferFrame>& t) {
                                           for (int i = 3; i < 7; ++i)
                                             t[static_cast<std::size_t>(i)].info = {};
                                         })},
       counted({2, 2, 2, 2, 2, 2, 2, 2, 2, 2})},
      {"a timecode misread as its neighbour's",
       {Transfer(Range(0, 10)),
        Transfer(Range(0, 10),
                 [](std::vector<TransferFrame>& t) { t[5].info.timecode = t[4].info.timecode; })},
       counted({2, 2, 2, 2, 2, 2, 2, 2, 2, 2})},
      {"a worn tape: a timecode in four misread as its neighbour's",
       {Transfer(Range(0, 40)), Transfer(Range(0, 40),
                                         [](std::vector<TransferFrame>& t) {
                                           for (std::size_t i = 2; i < 40; i += 4)
                                             t[i].info.timecode = t[i - 1].info.timecode;
                                         })},
       runs({{40, 2}})},
      {"timecode that restarts in a second recording",
       {Transfer({0, 1, 2, 3},
                 [](std::vector<TransferFrame>& t) {
                   t[2].info.timecode = t[0].info.timecode;
                   t[3].info.timecode = t[1].info.timecode;
                 }),
        Transfer({0, 1, 2, 3},
                 [](std::vector<TransferFrame>& t) {
                   t[2].info.timecode = t[0].info.timecode;
                   t[3].info.timecode = t[1].info.timecode;
                 })},
       counted({2, 2, 2, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergePlan plan = PlanMerge(c.transfers);
    EXPECT_EQ(Picture(plan, c.transfers), c.picture);
    EXPECT_EQ(plan.leftOut, std::vector<bool>(c.transfers.size(), false));
  }
}

// The tape frame of each merged frame, in order.
std::vector<int> TapeOrder(const MergePlan& plan,
                           const std::vector<std::vector<TransferFrame>>& transfers) {
  std::vector<int> order;
  for (const auto& [frame, copies] : Picture(plan, transfers)) order.push_back(frame);
  return order;
}

// Transfers made at random from one tape (late starts, early stops, drops,
// stutters, packs lost in stretches, misread timecodes, dropouts, unmarked
// errors, a still picture whose frames each say their timecode), now and
// then in a chain or with a transfer of another tape among them: every copy
// of every transfer of the tape is placed once, in its transfer's order, and
// every tape frame some transfer holds is one merged frame, in tape order,
// whatever the order of the transfers.
TEST(PlanMerge, RandomTransfersOfOneTapeLineUp) {
  std::mt19937 rng(25);
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int length = 40 + static_cast<int>(rng() % 200);
    // Bars and tone over eight frames, somewhere.
    const int still =
        rng() % 2 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(length - 8)) : -100;
    auto inStill = [&](int n) { return n >= still - 1 && n <= still + 8; };
    std::vector<std::vector<TransferFrame>> transfers;
    std::set<int> held;
    const int count = 2 + static_cast<int>(rng() % 3);
    // Now and then a chain: each transfer holds a stretch that overlaps
    // only the next one's.
    const bool chain = rng() % 4 == 0;
    for (int t = 0; t < count; ++t) {
      std::vector<int> frames;
      int from = static_cast<int>(rng() % 20), to = length - static_cast<int>(rng() % 20);
      if (chain) {
        from = t * length / (count + 1);
        to = (t + 2) * length / (count + 1);
      }
      for (int n = from; n < to; ++n) {
        if (rng() % 30 == 0) continue;  // dropped
        frames.push_back(n);
        if (rng() % 60 == 0 && !inStill(n)) frames.push_back(n);  // a stutter
      }
      std::vector<TransferFrame> transfer = Transfer(
          frames, [&](std::vector<TransferFrame>& made) { Still(made, still, still + 8); });
      // Packs lost on twenty frames in a row, none dropped or repeated
      // there: where neither packs nor content tell, nor does the order of
      // two frames that each transfer holds alone. Nor can anything tell a
      // still picture's frames that lost their packs.
      auto plain = [&](std::size_t i) {
        return i > 0 && i + 1 < frames.size() && frames[i - 1] + 1 == frames[i] &&
               frames[i] + 1 == frames[i + 1] && !inStill(frames[i]);
      };
      if (rng() % 2 == 0 && transfer.size() > 30) {
        const std::size_t begin = 1 + rng() % (transfer.size() - 25);
        std::size_t end = begin;
        while (end < begin + 20 && plain(end)) ++end;
        if (end == begin + 20) {
          for (std::size_t i = begin; i < end; ++i) transfer[i].info = {};
        }
      }
      // A timecode misread as its neighbour's, on a frame said once.
      if (transfer.size() > 2 && rng() % 2 == 0) {
        const std::size_t i = 1 + rng() % (transfer.size() - 2);
        if (plain(i) && transfer[i - 1].info.timecode) {
          transfer[i].info.timecode = transfer[i - 1].info.timecode;
        }
      }
      // A dropout of three frames between two that say their timecode.
      auto told = [&](std::size_t i) {
        return transfer[i].info.timecode == TapeFrame(frames[i]).info.timecode;
      };
      if (transfer.size() > 6 && rng() % 3 == 0) {
        const std::size_t i = 1 + rng() % (transfer.size() - 5);
        if (plain(i) && plain(i + 1) && plain(i + 2) && told(i - 1) && told(i) && told(i + 1) &&
            told(i + 2) && told(i + 3)) {
          for (std::size_t k = i; k < i + 3; ++k) {
            transfer[k].info = {};
            transfer[k].content = {};
          }
        }
      }
      // Unmarked errors in a few blocks of a frame that says its timecode.
      if (!transfer.empty() && rng() % 2 == 0) {
        TransferFrame& f = transfer[rng() % transfer.size()];
        if (f.info.timecode) {
          for (std::size_t k = 0; k < 3; ++k) f.content[k * 11] ^= 0x5A;
        }
      }
      held.insert(frames.begin(), frames.end());
      transfers.push_back(std::move(transfer));
    }
    // Now and then a transfer of another tape among them.
    std::vector<bool> leftOut(transfers.size(), false);
    if (rng() % 4 == 0) {
      const std::size_t at = rng() % (transfers.size() + 1);
      transfers.insert(transfers.begin() + static_cast<std::ptrdiff_t>(at),
                       Transfer(Range(5000, 5000 + length)));
      leftOut.insert(leftOut.begin() + static_cast<std::ptrdiff_t>(at), true);
    }
    const MergePlan plan = PlanMerge(transfers);
    EXPECT_EQ(plan.leftOut, leftOut);
    std::vector<std::int64_t> next(transfers.size(), 0);
    for (const std::vector<FrameCopy>& copies : plan.frames) {
      const std::int64_t n = transfers[static_cast<std::size_t>(copies.front().transfer)]
                                      [static_cast<std::size_t>(copies.front().frame)]
                                          .sourceOffset;
      for (const FrameCopy& c : copies) {
        EXPECT_EQ(transfers[static_cast<std::size_t>(c.transfer)][static_cast<std::size_t>(c.frame)]
                      .sourceOffset,
                  n);
        EXPECT_EQ(c.frame, next[static_cast<std::size_t>(c.transfer)]++);
      }
    }
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      EXPECT_EQ(next[t], leftOut[t] ? 0 : static_cast<std::int64_t>(transfers[t].size()));
    }
    const std::vector<int> tape = TapeOrder(plan, transfers);
    EXPECT_EQ(tape, std::vector<int>(held.begin(), held.end()));
    std::reverse(transfers.begin(), transfers.end());
    EXPECT_EQ(TapeOrder(PlanMerge(transfers), transfers), tape);
  }
}

// What the tape is: the largest group of transfers that share frames,
// whichever is longest; a transfer that shares nothing with it, or that
// shows other pictures at its timecodes, is left out.
TEST(PlanMerge, TheLargestGroupOfTransfersThatShareFramesIsTheTape) {
  // Tape B begins with the same black leader at the same timecodes as tape
  // A, no date on either, then other pictures at the same timecodes.
  auto tapeB = [](int from, int to) {
    return Transfer(Range(from, to), [](std::vector<TransferFrame>& t) {
      for (TransferFrame& f : t) {
        if (f.sourceOffset >= 10)
          f.content = TapeFrame(static_cast<int>(f.sourceOffset) + 700).content;
        f.sourceOffset += f.sourceOffset >= 10 ? 700 : 0;
      }
    });
  };
  struct Case {
    const char* name;
    std::vector<std::vector<TransferFrame>> transfers;
    std::vector<bool> leftOut, otherTape;
    std::vector<int> tape;
  };
  const Case cases[] = {
      {"a transfer of another tape among them",
       {Transfer(Range(0, 10)), Transfer(Range(500, 505)), Transfer(Range(2, 8))},
       {false, true, false},
       {false, false, false},
       Range(0, 10)},
      {"a longer transfer of another tape",
       {Transfer(Range(0, 20)), Transfer(Range(500, 540)), Transfer(Range(5, 25))},
       {false, true, false},
       {false, false, false},
       Range(0, 25)},
      {"a longer tape that shares the black leader",
       {Transfer(Range(0, 30)), tapeB(0, 40), Transfer(Range(3, 30))},
       {false, true, false},
       {false, true, false},
       Range(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergePlan plan = PlanMerge(c.transfers);
    EXPECT_EQ(plan.leftOut, c.leftOut);
    EXPECT_EQ(plan.otherTape, c.otherTape);
    std::vector<int> tape;
    for (const auto& [frame, copies] : Picture(plan, c.transfers)) tape.push_back(frame);
    EXPECT_EQ(tape, c.tape);
  }
}

// A transfer that goes back on the tape: captured in sessions out of order,
// or from a deck that rewound a little. Every tape frame once, every copy
// of every transfer placed once; in tape order where some transfer holds
// the tape in order.
TEST(PlanMerge, ATransferThatGoesBackOnTheTapeHoldsEachFrameOnce) {
  auto joined = [](std::vector<std::vector<int>> parts) {
    std::vector<int> all;
    for (const std::vector<int>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // Tape frames 100 to 129 are a second recording whose timecode starts
  // again at that of frame 0, on the same black as the first, without a
  // date: nothing goes back there.
  auto restarted = [](std::vector<TransferFrame>& t) {
    Still(t, 0, 10);
    for (TransferFrame& f : t) {
      if (f.sourceOffset < 100) continue;
      f.info.timecode = TapeFrame(static_cast<int>(f.sourceOffset) - 100).info.timecode;
      if (f.sourceOffset < 110) f.content = TapeFrame(0).content;
    }
  };
  struct Case {
    const char* name;
    std::vector<std::vector<int>> transfers;
    std::function<void(std::vector<TransferFrame>&)> damage;
    std::vector<int> tape;  // empty: each tape frame once, in any order
  };
  const Case cases[] = {
      {"sessions out of order beside a transfer in order",
       {joined({Range(60, 125), Range(0, 70)}), Range(0, 125)},
       {},
       Range(0, 125)},
      {"a transfer in order beside sessions out of order",
       {Range(0, 125), joined({Range(60, 125), Range(0, 70)})},
       {},
       Range(0, 125)},
      {"two transfers in sessions out of order",
       {joined({Range(60, 125), Range(0, 70)}), joined({Range(50, 125), Range(0, 60)})},
       {},
       {}},
      {"a deck that rewound five frames",
       {joined({Range(0, 51), Range(46, 101)}), Range(0, 101)},
       {},
       Range(0, 101)},
      {"a second recording whose timecode starts again on the same black",
       {joined({Range(0, 30), Range(100, 130)}), joined({Range(0, 30), Range(100, 130)})},
       restarted,
       joined({Range(0, 30), Range(100, 130)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<TransferFrame>> transfers;
    for (const std::vector<int>& frames : c.transfers) transfers.push_back(Transfer(frames, c.damage));
    const MergePlan plan = PlanMerge(transfers);
    EXPECT_EQ(plan.leftOut, std::vector<bool>(transfers.size(), false));
    std::vector<std::set<std::int64_t>> placed(transfers.size());
    for (const std::vector<FrameCopy>& copies : plan.frames) {
      const std::int64_t n = transfers[static_cast<std::size_t>(copies.front().transfer)]
                                      [static_cast<std::size_t>(copies.front().frame)]
                                          .sourceOffset;
      for (const FrameCopy& copy : copies) {
        EXPECT_EQ(transfers[static_cast<std::size_t>(copy.transfer)]
                           [static_cast<std::size_t>(copy.frame)]
                               .sourceOffset,
                  n);
        EXPECT_TRUE(placed[static_cast<std::size_t>(copy.transfer)].insert(copy.frame).second);
      }
    }
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      EXPECT_EQ(placed[t].size(), transfers[t].size());
    }
    std::vector<int> tape = TapeOrder(plan, transfers);
    if (c.tape.empty()) {
      std::sort(tape.begin(), tape.end());
      const std::set<int> each(c.transfers[0].begin(), c.transfers[0].end());
      EXPECT_EQ(tape, std::vector<int>(each.begin(), each.end()));
    } else {
      EXPECT_EQ(tape, c.tape);
    }
  }
}

// Three partial transfers that overlap in a chain, each only with the next:
// the same tape in every order of the arguments.
TEST(PlanMerge, AChainOfPartialTransfersIsOneTapeInEveryOrder) {
  std::vector<std::vector<int>> chain = {Range(0, 50), Range(40, 90), Range(80, 125)};
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    std::vector<std::vector<TransferFrame>> transfers;
    for (const int t : order) transfers.push_back(Transfer(chain[static_cast<std::size_t>(t)]));
    const MergePlan plan = PlanMerge(transfers);
    EXPECT_EQ(plan.leftOut, std::vector<bool>(3, false));
    std::vector<int> tape;
    for (const auto& [frame, copies] : Picture(plan, transfers)) tape.push_back(frame);
    EXPECT_EQ(tape, Range(0, 125));
  } while (std::next_permutation(order.begin(), order.end()));
}

// One channel of a frame, its slot j's block with STA sta and a first data
// byte of fill.
void SetVideo(Bytes& frame, int sequence, int video, int sta, std::uint8_t fill) {
  std::uint8_t* block = frame.data() + sequence * 12000 + (7 + video + video / 15) * 80;
  block[3] = static_cast<std::uint8_t>(sta << 4 | (block[3] & 0x0F));
  block[4] = fill;
}

TEST(ChooseBlocks, AnUnmarkedBlockOverAMarkedOneAndMostCopiesOverOne) {
  const Bytes tape = test::MakeFrame(5);
  auto clean = [&] {
    Bytes f = tape;
    for (int s = 0; s < 12; ++s) {
      for (int v = 0; v < 135; ++v) SetVideo(f, s, v, 0, 0x11);
    }
    return f;
  };
  Bytes a = clean(), b = clean(), c = clean();
  SetVideo(a, 0, 0, 0xF, 0x99);  // marked in a: b's and c's
  SetVideo(b, 1, 1, 0, 0x55);    // an unmarked byte error in b: outvoted
  SetVideo(a, 2, 2, 0x2, 0x21);  // marked in every copy: a's stays
  SetVideo(b, 2, 2, 0x7, 0x22);
  SetVideo(c, 2, 2, 0xA, 0x23);
  SetVideo(a, 3, 3, 0, 0x31);  // every copy differs, unmarked: the earliest
  SetVideo(b, 3, 3, 0, 0x32);
  SetVideo(c, 3, 3, 0, 0x33);
  Bytes out(tape.size());
  const std::uint8_t* copies[] = {a.data(), b.data(), c.data()};
  const BlockChoice choice =
      ChooseBlocks(copies, static_cast<std::int64_t>(tape.size()), DvSystem::Dv625_50, out.data());
  Bytes expected = clean();
  SetVideo(expected, 2, 2, 0x2, 0x21);
  SetVideo(expected, 3, 3, 0, 0x31);
  // Random payload: the audio blocks are no error code, subcode and VAUX not empty.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(choice.damaged, 1);
  EXPECT_EQ(choice.used[0] + choice.used[1] + choice.used[2], 1800);
  EXPECT_EQ(choice.used[1] + choice.used[2], 1);
}

// Two copies that differ in one subcode block: the one whose timecode pack
// says what the frame's other packs say wins, though it is the later copy.
TEST(ChooseBlocks, PacksThatAgreeWithTheFrameOverOnesThatDoNot) {
  Bytes a = test::MakeFrame(6);
  for (int s = 0; s < 12; ++s) {
    for (int b = 1; b <= 2; ++b) {
      for (int n = 0; n < 6; ++n) {
        std::uint8_t* pack = a.data() + s * 12000 + b * 80 + 6 + 8 * n;
        const std::uint8_t timecode[] = {0x13, 0x07, 0x58, 0x59, 0x09};
        std::copy(std::begin(timecode), std::end(timecode), pack);
      }
    }
  }
  Bytes b = a;
  a[4 * 12000 + 80 + 6 + 1] = 0x06;  // misread in the earlier copy
  Bytes out(a.size());
  const std::uint8_t* copies[] = {a.data(), b.data()};
  ChooseBlocks(copies, static_cast<std::int64_t>(a.size()), DvSystem::Dv625_50, out.data());
  EXPECT_EQ(out, b);
}

// A frame of channels over random payload, its video blocks unmarked.
Bytes SoundFrame(std::uint32_t seed, int channels = 1) {
  Bytes frame;
  for (int c = 0; c < channels; ++c)
    test::Append(frame, test::MakeFrame(seed + static_cast<std::uint32_t>(c)));
  for (int c = 0; c < channels; ++c) {
    for (int s = 0; s < 12; ++s) {
      for (int v = 0; v < 135; ++v)
        frame[static_cast<std::size_t>(c * 144000 + s * 12000 + (7 + v + v / 15) * 80 + 3)] &= 0x0F;
    }
  }
  return frame;
}

// Writes the timecode HH:MM:SS:FF into every pack of both subcode blocks of
// every sequence of a 625/50 frame.
void SetTimecode(Bytes& frame, int hours, int minutes, int seconds, int frames) {
  auto bcd = [](int n) { return static_cast<std::uint8_t>(n / 10 << 4 | n % 10); };
  const std::uint8_t pack[] = {0x13, bcd(frames), bcd(seconds), bcd(minutes), bcd(hours)};
  for (int s = 0; s < 12; ++s) {
    for (int b = 1; b <= 2; ++b) {
      for (int n = 0; n < 6; ++n) {
        std::copy(std::begin(pack), std::end(pack), frame.data() + s * 12000 + b * 80 + 6 + 8 * n);
      }
    }
  }
}

// Two copies read every timecode pack of a frame differently, so that their
// packs tie: the one that continues the merged frame before wins, and
// without one the earlier copy; never the lower value.
TEST(ChooseBlocks, APackTieGoesToTheValueThatContinuesThenToTheEarlierCopy) {
  struct Case {
    const char* name;
    std::array<int, 4> earlier, later;
    std::optional<std::array<int, 4>> before;
    bool laterWins;
  };
  const Case cases[] = {
      {"the later copy misread it lower", {10, 0, 5, 8}, {10, 0, 5, 3}, {{10, 0, 5, 7}}, false},
      {"the earlier copy misread it lower", {10, 0, 5, 3}, {10, 0, 5, 8}, {{10, 0, 5, 7}}, true},
      {"the next second", {10, 0, 5, 0}, {10, 0, 6, 0}, {{10, 0, 5, 24}}, true},
      {"the next hour", {11, 0, 0, 0}, {10, 0, 0, 0}, {{10, 59, 59, 24}}, false},
      {"no frame before: the earlier copy", {10, 0, 5, 8}, {10, 0, 5, 3}, std::nullopt, false},
      {"neither continues: the earlier copy",
       {10, 0, 5, 9},
       {10, 0, 5, 3},
       {{10, 0, 5, 20}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes a = test::MakeFrame(6), b = a, previous = test::MakeFrame(7);
    SetTimecode(a, c.earlier[0], c.earlier[1], c.earlier[2], c.earlier[3]);
    SetTimecode(b, c.later[0], c.later[1], c.later[2], c.later[3]);
    if (c.before)
      SetTimecode(previous, (*c.before)[0], (*c.before)[1], (*c.before)[2], (*c.before)[3]);
    Bytes out(a.size());
    const std::uint8_t* copies[] = {a.data(), b.data()};
    ChooseBlocks(copies, static_cast<std::int64_t>(a.size()), DvSystem::Dv625_50, out.data(),
                 {.unread = {}, .previous = c.before ? previous.data() : nullptr});
    EXPECT_EQ(out, c.laterWins ? b : a);
  }
}

// The earlier copy lost bytes to a bad sector: zeros, which may even pass
// for a header block, or the tail of a block that looks sound. The other
// copy's blocks are the tape's.
TEST(ChooseBlocks, ABlockNotReadWholeIsTakenLast) {
  struct Case {
    const char* name;
    ByteStretch unread;
  };
  const Case cases[] = {
      {"a header read as zeros", {0, 80}},
      {"video blocks cut by sector edges", {3 * 12000 + 7 * 80 + 40, 512}},
      {"a sector over subcode, VAUX and audio", {5 * 12000 + 80, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tape = SoundFrame(8);
    Bytes a = tape;
    std::fill_n(a.begin() + c.unread.offset, c.unread.length, 0);
    const std::vector<std::vector<ByteStretch>> unread = {{c.unread}, {}};
    const std::uint8_t* copies[] = {a.data(), tape.data()};
    Bytes out(tape.size());
    const BlockChoice choice =
        ChooseBlocks(copies, static_cast<std::int64_t>(tape.size()), DvSystem::Dv625_50, out.data(),
                     {.unread = unread, .previous = nullptr});
    EXPECT_EQ(out, tape);
    EXPECT_EQ(choice.damaged, 0);
    EXPECT_EQ(choice.used[1], (c.unread.offset % 80 + c.unread.length + 79) / 80);
  }
}

// A sector that every copy lost, in the second channel of a DVCPRO50
// frame: its slots get their identification, with the channel's bits, and
// say that they are damaged, so that the merged frame passes the frame test
// and counts them.
TEST(ChooseBlocks, ASlotNoCopyReadIsMadeAnewAndMarked) {
  Bytes tape = SoundFrame(9, 2);
  for (std::size_t at = 144000; at < tape.size(); at += 80) tape[at + 1] |= 0x0F;
  const std::int64_t lostAt = 144000 + 3 * 12000 + 400;  // VAUX 5, audio 0, video 0-4
  // Known to be unread, or zeros in copies alike byte for byte, which no
  // copy's blocks stand for: either way the slots are the copies' no more.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "unread" : "zeros alike");
    std::vector<Bytes> copies = {tape, tape};
    if (known) copies[1][100] ^= 1;  // the copies differ elsewhere
    for (Bytes& copy : copies) std::fill_n(copy.begin() + lostAt, 512, 0);
    std::vector<std::vector<ByteStretch>> unread(2);
    if (known) unread = {{{lostAt, 512}}, {{lostAt, 512}}};
    const std::uint8_t* bytes[] = {copies[0].data(), copies[1].data()};
    Bytes out(tape.size());
    const BlockChoice choice =
        ChooseBlocks(bytes, static_cast<std::int64_t>(tape.size()), DvSystem::Dv625_50,
                     out.data(), {.unread = unread, .previous = nullptr});
    EXPECT_TRUE(IsFrameAt(out.data(), 0));
    EXPECT_TRUE(IsFrameAt(out.data(), 144000));
    for (int j = 155; j <= 161; ++j) {
      const std::uint8_t* block = out.data() + 144000 + 3 * 12000 + j % 150 * 80;
      SCOPED_TRACE(testing::Message() << "block " << j % 150);
      EXPECT_EQ(block[1] & 0x0F, 0x0F);
      if (j % 150 == 6) {
        for (int i = 8; i < 80; i += 2) {
          EXPECT_EQ(block[i], 0x80);
          EXPECT_EQ(block[i + 1], 0x00);
        }
      } else if (j % 150 > 6) {
        EXPECT_EQ(block[3] >> 4, 0xF);
      }
    }
    EXPECT_EQ(choice.damaged, 6);
    // Everywhere else the tape's.
    Bytes rest = out;
    std::copy_n(tape.begin() + lostAt - 80, 640, rest.begin() + lostAt - 80);
    EXPECT_EQ(rest, tape);
  }
}

}  // namespace
}  // namespace kelmarin
