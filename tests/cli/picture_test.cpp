// The picture's page read back as text: the cells over a source's bytes and
// the columns over its frames carry what the run found there, and the page
// keeps its size whatever the size of the source.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/picture.h"

namespace kelmarin::cli {
namespace {

constexpr std::int64_t Frame = 144000;
// 1024 cells of 14,400 bytes: ten to a frame.
constexpr std::int64_t TenCellsAFrame = SourcePicture::Cells * Frame / 10;

std::string Page(const SourcePicture& picture) {
  PictureSection section;
  section.heading = "source.dv";
  section.status = "restored";
  section.hasSource = true;
  section.picture = picture;
  return PicturePage({section});
}

// The element of the page whose id is given, up to its end.
std::string Element(const std::string& page, const std::string& id) {
  // The closing quote keeps c1 from matching c10. Cutting at the line's end relies on the page
  // writing each element, with its tooltip, on one line.
  const std::size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  const std::size_t end = page.find('\n', at);
  return page.substr(at, end - at);
}

PictureFrame At(std::int64_t slot, std::uint32_t recording = 0) {
  PictureFrame f;
  f.sourceOffset = slot * Frame;
  f.bytes = Frame;
  f.recording = recording;
  return f;
}

// Frames in slots 0 to count less one, back to back, each changed by edit.
void Frames(SourcePicture& p, std::int64_t count,
            const std::function<void(std::int64_t, PictureFrame&)>& edit = {}) {
  // index counts the frames written, slot their place in the source. An edit that sets bytes to 0
  // drops the frame, and the next slot takes its index.
  std::int64_t index = 0;
  for (std::int64_t slot = 0; slot < count; ++slot) {
    PictureFrame f = At(slot);
    if (edit) edit(slot, f);
    if (f.bytes > 0) p.Frame(index++, f);
  }
}

// No cell lies beyond the last.
static_assert(SourcePicture::Cells == 1024);
constexpr const char* LastCellPlusOne = "c1024";

struct Expect {
  std::string id;    // c: a cell, f: a column
  std::string text;  // found in its element: its state, its colour, its tooltip
};

// frames is the count the picture is built for, and fill must hand over as many: 99 where slot 10
// is dropped, 0 where there is just an unreadable stretch.
struct Case {
  const char* name;
  std::int64_t size;
  std::int64_t frames;
  std::function<void(SourcePicture&)> fill;
  std::vector<Expect> expect;
};

// With columns f0 to f719, frame n of 100 begins in column n * 7.2 rounded down: frame 5 in column
// 36, frame 99 in column 712, and column 719 still shows frame 99.
TEST(Picture, CellsAndColumnsCarryWhatTheRunFound) {
  const Case cases[] = {
      {"a run of whole frames",
       TenCellsAFrame,
       100,
       [](SourcePicture& p) { Frames(p, 100); },
       {{"c0", "data-state=\"whole frames\""},
        {"c0", "fill=\"#2e9e44\""},
        {"c0", "bytes 0\u201314399: 1 whole frame of recording 1"},
        {"c999", "whole frames"},
        {"c1000", "data-state=\"no DV\""},
        {"f0", "frames 0\u20130<"},
        {"f719", "frames 99\u201399<"}}},
      {"a damaged frame, told by sequence",
       TenCellsAFrame,
       100,
       [](SourcePicture& p) {
         Frames(p, 100, [](std::int64_t slot, PictureFrame& f) {
           // Slot 5 is cells 50 to 59, so 49 and 60 must stay whole. Column 35 still belongs to
           // frame 4, since 35 / 7.2 is 4.86.
           if (slot == 5) f.videoEven = 3, f.videoOdd = 40, f.audio = 2;
         });
       },
       {{"c49", "whole frames"},
        {"c50", "data-state=\"damaged frame\""},
        {"c59", "1 damaged frame"},
        {"c60", "whole frames"},
        {"f36",
         "worst frame 5: 3 video blocks in even sequences, 40 in odd, 2 audio blocks; 1 damaged"},
        {"f35", "frames 4\u20134<"}}},
      {"a salvaged frame",
       TenCellsAFrame,
       100,
       [](SourcePicture& p) {
         Frames(p, 100, [](std::int64_t slot, PictureFrame& f) {
           // The frame has damaged blocks as well, yet its state must read salvaged. 7 * 7.2 is
           // 50.4, hence column 50.
           if (slot == 7) f.salvaged = true, f.videoEven = 12;
         });
       },
       {{"c70", "data-state=\"salvaged frame\""},
        {"c70", "1 frame salvaged"},
        {"f50", "1 frame salvaged"},
        {"f50", "<circle"}}},
      {"a lost frame between two written",
       TenCellsAFrame,
       99,
       [](SourcePicture& p) {
         // This gives the loss its place in the source, cells 100 to 109, while missingBefore
         // tells it to the frame after. That frame has index 10 of 99, and 10 * 720 / 99 is 72.7,
         // hence column 72.
         p.Lost(10 * Frame, Frame);
         Frames(p, 100, [](std::int64_t slot, PictureFrame& f) {
           if (slot == 10) f.bytes = 0;
           if (slot == 11) f.missingBefore = 1;
         });
       },
       {{"c100", "data-state=\"lost frame\""},
        {"c109", "1 frame lost"},
        {"c110", "whole frames"},
        {"f72", "1 frame missing"}}},
      {"an unreadable stretch",
       TenCellsAFrame,
       0,
       [](SourcePicture& p) { p.Unreadable(20 * Frame, 3 * Frame); },
       {{"c199", "no DV"},
        {"c200", "data-state=\"unreadable\""},
        {"c200", "fill=\"#c00000\""},
        {"c229", "14400 bytes unreadable"},
        {"c230", "no DV"}}},
      {"two recordings that take turns",
       TenCellsAFrame,
       100,
       [](SourcePicture& p) {
         Frames(p, 100, [](std::int64_t slot, PictureFrame& f) {
           // Even slots get recording 0 and odd ones 1, shown as 1 and 2, so the colour must
           // change at c10 and come back at c20.
           f.recording = static_cast<std::uint32_t>(slot % 2);
         });
       },
       {{"c0", "fill=\"#2e9e44\""},
        {"c10", "fill=\"#2a7fd4\""},
        {"c10", "whole frame of recording 2"},
        {"c20", "fill=\"#2e9e44\""}}},
      {"a rejoined frame: where it was cut and where its rest lay",
       TenCellsAFrame,
       3,
       [](SourcePicture& p) {
         p.Frame(0, At(0));
         PictureFrame joined = At(1);
         // The cut part begins at byte 147,000, in cell 10, and the rest at slot 60, cell 600. The
         // whole frame at slot 60 shares cell 600, where the rejoined state must win. Cell 11
         // stays empty.
         joined.sourceOffset = Frame + 3000;
         joined.parts = {Frame + 3000, 60 * Frame};
         p.Frame(1, joined);
         p.Frame(2, At(60));
       },
       {{"c10", "data-state=\"rejoined frame\""},
        {"c600", "data-state=\"rejoined frame\""},
        {"c600", "1 frame rejoined"},
        {"c11", "no DV"}}},
      {"a stretch smaller than a cell colours it whole",
       TenCellsAFrame,
       100,
       [](SourcePicture& p) {
         // The stretch covers bytes 2,160,100 to 2,160,611, inside cell 150, which ends at
         // 2,174,399. The whole frame is added later and must not paint over it.
         p.Unreadable(15 * Frame + 100, 512);
         Frames(p, 100);
       },
       {{"c150", "data-state=\"unreadable\""},
        {"c150", "512 bytes unreadable, 1 whole frame"},
        {"c151", "whole frames"}}},
      {"the last cell is partial",
       10'000'005,
       1,
       [](SourcePicture& p) {
         PictureFrame f;
         // A cell is 10,000,005 / 1024 rounded up, 9766 bytes, so the last begins at 1023 * 9766 =
         // 9,990,618 and holds 9387. The frame begins at 9,856,005, in cell 1009.
         f.sourceOffset = 10'000'005 - Frame;
         f.bytes = Frame;
         p.Frame(0, f);
       },
       {{"c1023", "bytes 9990618\u201310000004: 1 whole frame"},
        {"c1008", "no DV"},
        {"c1009", "whole frames"},
        {"f0", "frames 0\u20130<"},
        {"f719", "frames 0\u20130<"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourcePicture picture(c.size, c.frames, DvSystem::Dv625_50);
    c.fill(picture);
    const std::string page = Page(picture);
    for (const Expect& e : c.expect) {
      EXPECT_NE(Element(page, e.id).find(e.text), std::string::npos)
          << e.id << " lacks " << e.text << ": " << Element(page, e.id);
    }
    // Element gives an empty string for an absent id, so this shows that rounding makes no cell
    // past c1023.
    EXPECT_EQ(Element(page, LastCellPlusOne), "");
  }
}

TEST(Picture, RecordingsAreNumberedWhereTheyBeginAsListed) {
  SourcePicture picture(TenCellsAFrame, 100, DvSystem::Dv625_50);
  // These frames all carry recording 0, so the second mark has to come from the reports handed to
  // Recordings. Frame 50 begins in column 360.
  Frames(picture, 100);
  std::vector<RecordingReport> recordings(2);
  recordings[0].firstFrame = 0;
  recordings[0].frames = 50;
  recordings[1].firstFrame = 50;
  recordings[1].frames = 50;
  picture.Recordings(recordings);
  const std::string page = Page(picture);
  EXPECT_NE(Element(page, "f0").find("recording 1 begins"), std::string::npos);
  EXPECT_NE(Element(page, "f360").find("recording 2 begins"), std::string::npos);
  EXPECT_NE(Element(page, "f360").find(">2</text>"), std::string::npos);
  EXPECT_EQ(Element(page, "f361").find("begins"), std::string::npos);
}

// Outside text reaches the page as text, never as markup.
TEST(Picture, EscapesNamesAndListing) {
  PictureSection section;
  section.heading = "<script>a&b\".dv";
  section.status = "failed";
  section.summary = "cannot open: <b>";
  section.listing = {"1\t-\t-\t-\t-\t1\t0\tout/<i>.dv\tDV\t720x576"};
  section.recordings = 1;
  const std::string page = PicturePage({section});
  // The searches cover the whole page, so they also fail if the page's own markup uses one of
  // these tags.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;a&amp;b&quot;.dv"), std::string::npos);
  EXPECT_NE(page.find("<td>out/&lt;i&gt;.dv</td>"), std::string::npos);
}

// Sources alike but for their size give pages alike: 100 frames and an hour
// of tape, each with a damaged frame halfway; a few frames at the start of
// 50 MB and of 64 GiB, with an unreadable stretch halfway.
TEST(Picture, PageSizeDoesNotGrowWithTheSource) {
  auto tape = [](std::int64_t frames) {
    SourcePicture p(frames * Frame, frames, DvSystem::Dv625_50);
    Frames(p, frames, [frames](std::int64_t slot, PictureFrame& f) {
      if (slot == frames / 2) f.videoEven = 20, f.videoOdd = 20;
    });
    return Page(p);
  };
  auto image = [](std::int64_t bytes) {
    SourcePicture p(bytes, 20, DvSystem::Dv625_50);
    Frames(p, 20);
    // 1 MiB spans about 22 cells of the 50 MB image but lies within one 64 MiB cell of the other.
    p.Unreadable(bytes / 2, 1 << 20);
    return Page(p);
  };
  const std::string small = tape(100), hour = tape(90'000);
  const std::string smallImage = image(50'000'000), bigImage = image(std::int64_t{64} << 30);
  std::printf("page bytes: 100 frames %zu, 90000 frames %zu; 50 MB image %zu, 64 GiB image %zu\n",
              small.size(), hour.size(), smallImage.size(), bigImage.size());
  auto ratio = [](const std::string& a, const std::string& b) {
    return static_cast<double>(a.size()) / static_cast<double>(b.size());
  };
  // Offsets and counts with more digits lengthen the text a little, hence the 5 percent of room.
  EXPECT_NEAR(ratio(hour, small), 1.0, 0.05);
  EXPECT_NEAR(ratio(bigImage, smallImage), 1.0, 0.05);
}

}  // namespace
}  // namespace kelmarin::cli
