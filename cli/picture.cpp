/*
 * Builds an HTML page that shows where the bytes of a source are damaged and how damage is spread
 * over its frames. SourcePicture gathers the marks: Mark sorts byte ranges into at most Cells
 * cells, and Frame also adds each frame to one or more of Columns columns, so the drawing stays
 * the same size however long the source. Both scales are set at construction, so the size and the
 * frame count must be known before the first mark. SourceSection and MergeSection pair a report
 * with its picture, and PictureSectionText writes the result as HTML, to stand between PictureHead
 * and PictureTail.
 */
#include "cli/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/console.h"
#include "cli/source_messages.h"

namespace kelmarin::cli {

namespace {

// Pixels: video damage rises above the drawing's axis and audio hangs below
// it; a cell is a square one pixel short of CellSize, the gap between them
// keeping each cell apart on screen and on paper.
constexpr int GraphWidth = SourcePicture::Columns;
constexpr int VideoHeight = 80;
constexpr int AudioHeight = 40;
constexpr int CellSize = 11;

// Indexed by the numeric value of CellState, so the order here must follow that enum. The empty
// entry for whole frames is never used as a colour: CellColour and Legend both branch before they
// reach it.
constexpr const char* StateColours[] = {
    "#dcdcdc",  // no DV
    "",         // whole frames: the recording's hue
    "#8a4dff",  // rejoined
    "#e040b0",  // damaged
    "#ffb000",  // salvaged
    "#ff6000",  // lost
    "#c00000",  // unreadable
};
// Taken modulo the size of the table, so with these eight hues the ninth recording looks like the
// first. Transfers uses the same hues for its bars.
constexpr const char* RecordingColours[] = {"#2e9e44", "#2a7fd4", "#17a398", "#6b9b1e",
                                            "#3d55c4", "#2f8c6a", "#4aa3df", "#4d7a30"};
constexpr const char* EvenColour = "#1f5fbf";
constexpr const char* OddColour = "#f08020";
constexpr const char* AudioColour = "#c00000";

const char* CellColour(const SourcePicture::Cell& cell) {
  if (cell.state != CellState::Whole) return StateColours[static_cast<int>(cell.state)];
  // Where several recordings share a cell, this is the hue of the first one marked there; the
  // tooltip adds "and others".
  return RecordingColours[cell.recording % std::size(RecordingColours)];
}

// Control characters are dealt with first, then markup, in a single pass over the characters, so
// that the ampersand of an entity just written is not escaped again.
std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : EscapeControls(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Plural for the page's counts, whatever their integer type.
std::string Count(std::int64_t n, const char* one, const char* many) {
  return Plural(n, one, many);
}

// A cell's tooltip: its bytes and what they hold, worst first.
std::string CellText(const SourcePicture::Cell& cell, std::int64_t begin, std::int64_t end) {
  // The end is exclusive, hence the minus one: a cell from 0 to 1000 reads as bytes 0 to 999.
  // Cells passes only ranges that hold at least one byte.
  std::string text = "bytes " + std::to_string(begin) + "\u2013" + std::to_string(end - 1);
  std::string held;
  // The first item follows a colon and later ones a comma, so an empty held also tells that
  // nothing was added yet.
  auto add = [&](const std::string& what) { held += (held.empty() ? ": " : ", ") + what; };
  if (cell.unreadable > 0) add(Count(cell.unreadable, "byte", "bytes") + " unreadable");
  if (cell.lost > 0) add(Count(cell.lost, "frame", "frames") + " lost");
  if (cell.salvaged > 0) add(Count(cell.salvaged, "frame", "frames") + " salvaged");
  if (cell.damaged > 0) add(Count(cell.damaged, "damaged frame", "damaged frames"));
  if (cell.rejoined > 0) add(Count(cell.rejoined, "frame", "frames") + " rejoined");
  if (cell.whole > 0) {
    // Recordings are counted from 0 in a cell and from 1 on the page.
    add(Count(cell.whole, "whole frame", "whole frames") + " of recording " +
        std::to_string(cell.recording + 1) + (cell.recordings ? " and others" : ""));
  }
  if (held.empty()) add("no DV");
  return text + held;
}

// Height in pixels of a bar for this many blocks, where most blocks reach the full height. With
// 5400 as most and 80 pixels, one block gives 80 * 0.693 / 8.594, about 6.5 pixels, where a linear
// scale would give 0.015. Zero blocks give no bar, and any other count at least one pixel.
double Scaled(int blocks, int most, int height) {
  if (blocks <= 0) return 0;
  // Logarithmic, so that one block shows as plainly as a frame in ruins.
  return std::max(1.0, height * std::log1p(blocks) / std::log1p(most));
}

// Fixed notation with one decimal, since bar heights are fractions of a pixel.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Lists the states from worst to least, the reverse of the order in StateColours. Whole frames
// have no colour of their own, so the first recording's hue stands for them.
void Legend(std::string& out) {
  out += "<p class=\"legend\">";
  const CellState states[] = {CellState::Unreadable, CellState::Lost,     CellState::Salvaged,
                              CellState::Damaged,    CellState::Rejoined, CellState::Whole,
                              CellState::NoDv};
  for (const CellState s : states) {
    const char* colour =
        s == CellState::Whole ? RecordingColours[0] : StateColours[static_cast<int>(s)];
    out += "<span><i style=\"background:" + std::string(colour) + "\"></i>" + CellStateName(s) +
           (s == CellState::Whole ? " (a hue for each recording)" : "") + "</span> ";
  }
  out +=
      "<br><span><i style=\"background:" + std::string(EvenColour) +
      "\"></i>video blocks, even DIF sequences</span> <span><i style=\"background:" + OddColour +
      "\"></i>video blocks, odd DIF sequences</span> <span><i style=\"background:" + AudioColour +
      "\"></i>audio blocks of the error code</span></p>\n";
}

void Cells(std::string& out, const SourcePicture& p) {
  // Rounded up, so that a last row only partly filled still has its height; a source of no bytes
  // gives no rows.
  const int rows = (p.cellCount() + SourcePicture::CellsPerRow - 1) / SourcePicture::CellsPerRow;
  out += "<svg class=\"cells\" width=\"" + std::to_string(SourcePicture::CellsPerRow * CellSize) +
         "\" height=\"" + std::to_string(rows * CellSize) + "\">\n";
  for (int i = 0; i < p.cellCount(); ++i) {
    const std::int64_t begin = i * p.cellBytes();
    // The last cell can hold fewer bytes than the others, so its end is cut to the size of the
    // source.
    const std::int64_t end = std::min(begin + p.cellBytes(), p.sourceBytes());
    const SourcePicture::Cell& cell = p.cell(i);
    out += "<rect id=\"c" + std::to_string(i) + "\" x=\"" +
           std::to_string(i % SourcePicture::CellsPerRow * CellSize) + "\" y=\"" +
           std::to_string(i / SourcePicture::CellsPerRow * CellSize) + "\" width=\"" +
           std::to_string(CellSize - 1) + "\" height=\"" + std::to_string(CellSize - 1) +
           "\" fill=\"" + CellColour(cell) + "\" data-state=\"" + CellStateName(cell.state) +
           "\"><title>" + Escape(CellText(cell, begin, end)) + "</title></rect>\n";
  }
  out += "</svg>\n";
}

// The tooltip of a column. The block counts are those of its worst frame alone, while damaged,
// salvaged, missing and jumps are sums over the frames of the column.
std::string ColumnText(const SourcePicture::Column& c) {
  if (c.first < 0) return "no frame";
  std::string text = "frames " + std::to_string(c.first) + "\u2013" + std::to_string(c.last);
  if (c.recordingStart > 0) text += "; recording " + std::to_string(c.recordingStart) + " begins";
  // worst stays negative while no frame of the column has a damaged block.
  if (c.worst >= 0) {
    text += "; worst frame " + std::to_string(c.worst) + ": " +
            Count(c.videoEven, "video block", "video blocks") + " in even sequences, " +
            std::to_string(c.videoOdd) + " in odd, " +
            Count(c.audio, "audio block", "audio blocks");
  }
  if (c.damaged > 0) text += "; " + Count(c.damaged, "damaged frame", "damaged frames");
  if (c.salvaged > 0) text += "; " + Count(c.salvaged, "frame", "frames") + " salvaged";
  if (c.missing > 0) text += "; " + Count(c.missing, "frame", "frames") + " missing";
  if (c.jumps > 0) text += "; " + Count(c.jumps, "timecode jump", "timecode jumps");
  return text;
}

// The most blocks of a frame, for the scale: the video and audio blocks of
// four channels.
constexpr int MostVideo = 4 * 1350;
constexpr int MostAudio = 4 * 108;

void Columns(std::string& out, const SourcePicture& p) {
  // The axis is at 14 + 80 = 94 and the height is 94 + 40 + 12 = 146. The 14 pixels on top hold
  // the recording numbers and the triangles, the 12 at the bottom the dots of salvaged frames.
  // Marks wider than their column need these margins: the white rectangle of the next column,
  // drawn later, covers 14 to 134 and would paint over them there.
  constexpr int top = 14, axis = top + VideoHeight, height = axis + AudioHeight + 12;
  out += "<svg class=\"damage\" width=\"" + std::to_string(GraphWidth) + "\" height=\"" +
         std::to_string(height) + "\">\n<line x1=\"0\" y1=\"" + std::to_string(axis) + "\" x2=\"" +
         std::to_string(GraphWidth) + "\" y2=\"" + std::to_string(axis) + "\" stroke=\"#888\"/>\n";
  for (int i = 0; i < SourcePicture::Columns; ++i) {
    const SourcePicture::Column& c = p.column(i);
    const std::string x = std::to_string(i);
    // The white rectangle gives the whole height of the column a surface to point at, so that the
    // tooltip also shows where there is no bar.
    out += "<g id=\"f" + x + "\"><title>" + Escape(ColumnText(c)) + "</title><rect x=\"" + x +
           "\" y=\"" + std::to_string(top) + "\" width=\"1\" height=\"" +
           std::to_string(VideoHeight + AudioHeight) + "\" fill=\"#fff\"/>";
    if (c.first >= 0) {
      const int video = c.videoEven + c.videoOdd;
      const double up = Scaled(video, MostVideo, VideoHeight);
      if (up > 0) {
        // The even sequences' share of the bar nearest the axis, the odd's above.
        const double even = up * c.videoEven / video;
        // SVG counts y downwards, so a bar rises by subtracting from the axis. For one even and
        // one odd block the total is about 10.2 pixels: the even part starts at y 88.9 and the odd
        // part above it at 83.8, each 5.1 high.
        out += "<rect x=\"" + x + "\" y=\"" + Number(axis - even) + "\" width=\"1\" height=\"" +
               Number(even) + "\" fill=\"" + EvenColour + "\"/>";
        out += "<rect x=\"" + x + "\" y=\"" + Number(axis - up) + "\" width=\"1\" height=\"" +
               Number(up - even) + "\" fill=\"" + OddColour + "\"/>";
      }
      if (const double down = Scaled(c.audio, MostAudio, AudioHeight); down > 0) {
        out += "<rect x=\"" + x + "\" y=\"" + std::to_string(axis) + "\" width=\"1\" height=\"" +
               Number(down) + "\" fill=\"" + AudioColour + "\"/>";
      }
      if (c.recordingStart > 0) {
        out += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + x + "\" y2=\"" +
               std::to_string(axis + AudioHeight) + "\" stroke=\"#000\"/><text x=\"" + x +
               "\" y=\"10\">" + std::to_string(c.recordingStart) + "</text>";
      }
      // Both triangles take the same place, so a jump hides missing frames in the same column; the
      // tooltip still names both.
      if (c.jumps > 0) {
        out += "<path d=\"M" + x + " " + std::to_string(top) + "l-3 -5h6z\" fill=\"#800080\"/>";
      } else if (c.missing > 0) {
        out += "<path d=\"M" + x + " " + std::to_string(top) + "l-3 -5h6z\" fill=\"#ff6000\"/>";
      }
      if (c.salvaged > 0) {
        out += "<circle cx=\"" + x + "\" cy=\"" + std::to_string(height - 5) +
               "\" r=\"2.5\" fill=\"#ffb000\"/>";
      }
    }
    out += "</g>\n";
  }
  out += "</svg>\n";
}

// Each listing line is split at its tabs into table cells, so the headings must stay in step with
// the fields of ListLine. Two tabs in a row give an empty cell, which keeps later fields under
// their headings.
void Listing(std::string& out, const PictureSection& s) {
  if (s.recordings == 0) return;
  out +=
      "<table class=\"recordings\"><tr><th>#</th><th>recorded</th><th>first timecode</th>"
      "<th>last timecode</th><th>duration</th><th>frames</th><th>damaged</th><th>output</th>"
      "<th>format</th><th>picture</th></tr>\n";
  for (const std::string& line : s.listing) {
    out += "<tr>";
    std::size_t from = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', from);
      // Without a further tab, the count passed to substr is far too large and substr cuts it at
      // the end of the line, so the last field needs no case of its own.
      out += "<td>" + Escape(line.substr(from, tab - from)) + "</td>";
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  // The listing is capped by ListRecordings while recordings is the full count; the difference is
  // what the table leaves out.
  if (s.recordings > static_cast<std::int64_t>(s.listing.size())) {
    out += "<p>and " +
           Count(s.recordings - static_cast<std::int64_t>(s.listing.size()), "more recording",
                 "more recordings") +
           ": --list lists them all</p>\n";
  }
}

void Transfers(std::string& out, const PictureSection& s) {
  std::int64_t blocks = 0;
  for (const auto& t : s.transfers) blocks += t.blocksUsed;
  out +=
      "<table class=\"transfers\"><tr><th>transfer</th><th>frames</th><th>blocks given</th>"
      "<th></th></tr>\n";
  for (std::size_t i = 0; i < s.transfers.size(); ++i) {
    const auto& t = s.transfers[i];
    // A transfer's share of all blocks given, as a bar of at most 300 pixels: 30 blocks against 10
    // give 225.0 and 75.0. When no transfer gave any, the check avoids a division by zero and the
    // bars are empty.
    const double share =
        blocks > 0 ? 300.0 * static_cast<double>(t.blocksUsed) / static_cast<double>(blocks) : 0;
    out += "<tr><td>" + Escape(t.source) + "</td><td>" + std::to_string(t.frames) + "</td><td>" +
           std::to_string(t.blocksUsed) + "</td><td><svg width=\"300\" height=\"10\"><rect " +
           "width=\"" + Number(share) + "\" height=\"10\" fill=\"" +
           RecordingColours[i % std::size(RecordingColours)] + "\"/></svg></td></tr>\n";
  }
  out += "</table>\n";
}

}  // namespace

// The name appears in the legend and, unescaped, in the data-state attribute of each cell, so it
// must hold no quotes or markup characters.
const char* CellStateName(CellState state) {
  switch (state) {
    case CellState::NoDv:
      return "no DV";
    case CellState::Whole:
      return "whole frames";
    case CellState::Rejoined:
      return "rejoined frame";
    case CellState::Damaged:
      return "damaged frame";
    case CellState::Salvaged:
      return "salvaged frame";
    case CellState::Lost:
      return "lost frame";
    case CellState::Unreadable:
      return "unreadable";
  }
  return "";
}

// Sizes the cells so that the source fits in Cells of them. Were Cells 1000, a source of 2500
// bytes would get 3 bytes to a cell and 834 cells, and one of 500 bytes would get 500 cells of a
// byte each. A size of zero or less leaves no cells, but a cell size of 1, so the divisions in
// Mark stay valid.
SourcePicture::SourcePicture(std::int64_t sourceBytes, std::int64_t frames, DvSystem system)
    : sourceBytes_(std::max<std::int64_t>(sourceBytes, 0)), frames_(frames), system_(system) {
  cellBytes_ = std::max<std::int64_t>(1, (sourceBytes_ + Cells - 1) / Cells);
  cellCount_ = static_cast<int>((sourceBytes_ + cellBytes_ - 1) / cellBytes_);
}

// Starts from what the report alone can tell: stretches not read or not tried, which count alike,
// and lost frames, each taken as one frame size long. Other frames come through Frame. Without a
// known size there are no cells and these marks fall away.
SourcePicture::SourcePicture(const SourceReport& report)
    : SourcePicture(report.size.value_or(0), report.frames, report.system) {
  for (const Stretch& s : report.unreadable) Unreadable(s.offset, s.length);
  for (const Stretch& s : report.untried) Unreadable(s.offset, s.length);
  for (const std::int64_t at : report.lostFrames) Lost(at, FrameSizeOf(report.system));
}

// Marks every cell that the range from begin up to, not including, end touches. Ranges are first
// cut to the source, which keeps the indexes within the cells. A frame counts once in each cell it
// touches, so frame counts added up over cells can exceed the number of frames.
void SourcePicture::Mark(std::int64_t begin, std::int64_t end, CellState state,
                         std::uint32_t recording) {
  begin = std::max<std::int64_t>(begin, 0);
  end = std::min(end, sourceBytes_);
  if (begin >= end) return;
  const int first = static_cast<int>(begin / cellBytes_);
  // The last byte is end - 1, so a range that stops on a cell's border does not touch the next
  // one. With 100 bytes to a cell, 250 to 400 gives cells 2 and 3.
  const int last = static_cast<int>((end - 1) / cellBytes_);
  for (int i = first; i <= last; ++i) {
    Cell& c = cells_[static_cast<std::size_t>(i)];
    switch (state) {
      case CellState::Unreadable:
        // Only the overlap with this cell is added, so that the bytes are not counted twice: for
        // 250 to 400 with cells of 100, cell 2 gets 50 and cell 3 gets 100.
        c.unreadable += std::min(end, (i + 1) * cellBytes_) - std::max(begin, i * cellBytes_);
        break;
      case CellState::Lost:
        ++c.lost;
        break;
      case CellState::Salvaged:
        ++c.salvaged;
        break;
      case CellState::Damaged:
        ++c.damaged;
        break;
      case CellState::Rejoined:
        ++c.rejoined;
        break;
      case CellState::Whole:
        // The first whole frame decides the cell's recording; a later one from another recording
        // only sets the flag.
        if (c.whole == 0) {
          c.recording = recording;
        } else if (c.recording != recording) {
          c.recordings = true;
        }
        ++c.whole;
        break;
      case CellState::NoDv:
        break;
    }
    // Relies on CellState running from least to worst. The cell then shows its worst state
    // whatever the order of the marks.
    c.state = std::max(c.state, state);
  }
}

void SourcePicture::Unreadable(std::int64_t offset, std::int64_t length) {
  Mark(offset, offset + length, CellState::Unreadable);
}

void SourcePicture::Lost(std::int64_t offset, std::int64_t length) {
  Mark(offset, offset + length, CellState::Lost);
}

// Enters a frame in both drawings: by its place in the source in the cells, by its index in the
// columns. For the cells, salvaged goes before rejoined and rejoined before damaged, so a rejoined
// frame with damaged blocks shows as damaged only in its columns.
void SourcePicture::Frame(std::int64_t index, const PictureFrame& frame) {
  const bool damaged = frame.videoEven + frame.videoOdd + frame.audio > 0;
  const std::int64_t end = frame.sourceOffset + frame.bytes;
  if (frame.salvaged) {
    Mark(frame.sourceOffset, end, CellState::Salvaged);
  } else if (!frame.parts.empty()) {
    // Where it was cut and where its other parts lay: each a cell of its own.
    for (const std::int64_t part : frame.parts) Mark(part, part + 1, CellState::Rejoined);
  } else {
    Mark(frame.sourceOffset, end, damaged ? CellState::Damaged : CellState::Whole, frame.recording);
  }
  // Comes after the cells are marked, so a frame whose index is out of range still shows among the
  // bytes.
  if (frames_ <= 0 || index < 0 || index >= frames_) return;
  // The columns the frame takes: one of many frames, or many for one frame
  // when there are fewer frames than columns.
  const std::int64_t from = index * Columns / frames_;
  // Were Columns 1000, frame 1 of 3 would take columns 333 to 665, and frame 7 of 5000 would take
  // column 1 alone, where the lower bound of from + 1 keeps the range from being empty.
  const std::int64_t to = std::max(from + 1, (index + 1) * Columns / frames_);
  for (std::int64_t i = from; i < to; ++i) {
    Column& c = columns_[static_cast<std::size_t>(i)];
    // first is set once and last each time, so the pair gives the column's range when frames
    // arrive in rising order.
    if (c.first < 0) c.first = index;
    c.last = index;
    const int blocks = frame.videoEven + frame.videoOdd + frame.audio;
    // The three counts are replaced together, so the bar shows one real frame and not a mixture.
    // Frames without damage never count as worst, and of equals the first stays: after 3, 7 and 7
    // blocks it is the second frame.
    if (blocks > 0 && (c.worst < 0 || blocks > c.videoEven + c.videoOdd + c.audio)) {
      c.worst = index;
      c.videoEven = frame.videoEven;
      c.videoOdd = frame.videoOdd;
      c.audio = frame.audio;
    }
    // A frame stretched over several columns is counted in each of them, so these sums hold for
    // one column and must not be added up across columns.
    c.damaged += damaged;
    c.salvaged += frame.salvaged;
    c.missing += frame.missingBefore;
    c.jumps += frame.timecodeJump;
  }
}

// Numbers the column where each recording starts, from 1, as 0 means that none does. If several
// start in one column, the first in the list keeps it. Columns draws the number only where a frame
// was entered as well.
void SourcePicture::Recordings(const std::vector<RecordingReport>& recordings) {
  if (frames_ <= 0) return;
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    const std::int64_t first = recordings[r].firstFrame;
    if (first < 0 || first >= frames_) continue;
    Column& c = columns_[static_cast<std::size_t>(first * Columns / frames_)];
    if (c.recordingStart == 0) c.recordingStart = static_cast<std::int64_t>(r) + 1;
  }
}

// Keeps the full count but at most MostListed lines, so that a source with very many recordings
// does not swell the page. A second call replaces the earlier listing.
void ListRecordings(PictureSection& section, const std::vector<RecordingReport>& recordings,
                    DvSystem system) {
  section.recordings = static_cast<std::int64_t>(recordings.size());
  section.listing.clear();
  for (std::size_t i = 0; i < recordings.size() && i < MostListed; ++i) {
    std::string line = ListLine(static_cast<std::int64_t>(i) + 1, recordings[i], system,
                                recordings[i].output.value_or(""));
    // The line's own newline would otherwise end up in the last table cell.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    section.listing.push_back(std::move(line));
  }
}

// The picture should already hold the frames, which only the caller has seen; this adds the starts
// of the recordings before moving it into the section. The cells are drawn only if the report
// knows the source's size.
PictureSection SourceSection(const SourceReport& report, SourcePicture picture) {
  PictureSection s;
  s.heading = report.source;
  s.status = report.status;
  s.error = report.error;
  s.hasSource = report.size.has_value();
  picture.Recordings(report.recordings);
  s.picture = std::move(picture);
  ListRecordings(s, report.recordings, report.system);
  return s;
}

PictureSection MergeSection(const MergeReport& report) {
  PictureSection s;
  s.heading = "merge " + report.name;
  s.status = report.status;
  s.error = report.error;
  s.summary = Count(report.frames, "frame", "frames") + ", " +
              Count(report.damagedBlocks, "damaged block", "damaged blocks") + " left";
  for (const MergeReport::Transfer& t : report.sources) {
    s.transfers.push_back({t.source, t.frames, t.blocksUsed});
  }
  // A merge has no single source whose bytes could be mapped, so the size is 0: Frame then marks
  // no cells and fills only the columns.
  SourcePicture picture(0, report.frames, report.merged.system);
  // The merged frames are known by their damage alone: each column gets a
  // frame of its own, whole unless the damage says otherwise.
  for (int c = 0; c < SourcePicture::Columns && report.frames > 0; ++c) {
    // With fewer frames than columns the same index comes up several times; an empty frame raises
    // no count, so the repeats change nothing.
    picture.Frame(c * report.frames / SourcePicture::Columns, {});
  }
  for (const DamageReport& d : report.merged.damage) {
    PictureFrame f;
    // Which sequences a merged frame's marks lie in is not kept.
    f.videoEven = d.videoConcealed + d.videoErrors;
    f.audio = d.audioErrors;
    picture.Frame(d.frame, f);
  }
  picture.Recordings(report.merged.recordings);
  s.picture = std::move(picture);
  ListRecordings(s, report.merged.recordings, report.merged.system);
  return s;
}

// Styles are inline, so the page needs no other file. The body opened here is closed by
// PictureTail, with any number of sections between.
std::string PictureHead() {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>kelmarin-cli: the damage of each source</title>\n<style>\n"
      "body{font:14px sans-serif;margin:16px;color:#111;background:#fff}\n"
      "h2{font-size:16px;margin:24px 0 4px;word-break:break-all}\n"
      "svg{display:block;margin:6px 0}svg text{font:9px sans-serif}\n"
      ".legend span{margin-right:12px;white-space:nowrap}\n"
      ".legend i{display:inline-block;width:10px;height:10px;margin-right:4px}\n"
      "table{border-collapse:collapse;font-size:12px}td,th{padding:1px 8px;text-align:left}\n"
      "section{page-break-inside:avoid}\n</style></head><body>\n"
      "<h1>kelmarin-cli</h1>\n";
  Legend(out);
  return out;
}

// The number makes the section's id and should differ for each section of a page. Parts with
// nothing to show are left out: transfers, the cells when the size is unknown, the graph when
// there are no frames, the table when there are no recordings.
std::string PictureSectionText(const PictureSection& s, std::size_t number) {
  std::string out = "<section id=\"s" + std::to_string(number) + "\"><h2>" + Escape(s.heading) +
                    "</h2>\n<p class=\"summary\">" + Escape(s.status) +
                    (s.summary.empty() ? "" : ": " + Escape(s.summary)) + "</p>\n";
  if (!s.error.empty()) out += "<p class=\"error\">" + Escape(s.error) + "</p>\n";
  if (!s.transfers.empty()) Transfers(out, s);
  if (s.hasSource) {
    out += "<p>The source's bytes, " + std::to_string(s.picture.cellBytes()) +
           " to a cell, left to right and down:</p>\n";
    Cells(out, s.picture);
  }
  if (s.picture.frames() > 0) {
    out += "<p>Damage over time, " + Count(s.picture.frames(), "frame", "frames") +
           " in output order: video blocks up, audio blocks down, recordings numbered as "
           "--list numbers them; &#9660; a timecode jump (purple) or frames missing (orange), "
           "&#9679; a salvaged frame.</p>\n";
    Columns(out, s.picture);
  }
  Listing(out, s);
  out += "</section>\n";
  return out;
}

std::string PictureTail() { return "</body></html>\n"; }

// Joins the whole page in memory, with sections numbered from 1. The head, section and tail
// functions give the same text piece by piece.
std::string PicturePage(const std::vector<PictureSection>& sections) {
  std::string out = PictureHead();
  for (std::size_t i = 0; i < sections.size(); ++i) out += PictureSectionText(sections[i], i + 1);
  return out + PictureTail();
}

}  // namespace kelmarin::cli
