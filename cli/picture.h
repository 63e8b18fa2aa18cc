// The picture of a run (--picture FILE): one HTML page with a section for
// each source and each merge, drawn in inline SVG so that it needs no script
// and no other file. Its size is set by the cells and columns it draws,
// whatever the size of a source or the number of its frames.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/recordings.h"
#include "cli/report.h"
#include "core/recover.h"

namespace kelmarin::cli {

// What a stretch of the source holds, from the worst down.
enum class CellState : std::uint8_t {
  NoDv,
  Whole,
  Rejoined,
  Damaged,
  Salvaged,
  Lost,
  Unreadable,
};
const char* CellStateName(CellState state);  // "unreadable", "whole frames", ...

// One frame written, as the picture takes it.
struct PictureFrame {
  std::int64_t sourceOffset = 0;
  std::int64_t bytes = 0;
  std::uint32_t recording = 0;  // numbered from 0 by first frames
  int videoEven = 0;            // video blocks concealed or in error
  int videoOdd = 0;
  int audio = 0;  // audio blocks of the error code
  bool salvaged = false;
  // A rejoined frame: where each of its parts lies, the first where it was
  // cut; empty when not rejoined.
  std::vector<std::int64_t> parts;
  // Frames of its recording that should lie between it and the one before
  // it; a timecode that does not follow on from that frame's.
  std::int64_t missingBefore = 0;
  bool timecodeJump = false;
};

// A fixed grid of cells over the source's bytes and a fixed row of columns
// over its frames in output order, filled in one pass over what the scan
// found.
class SourcePicture {
 public:
  static constexpr int Cells = 1024;
  static constexpr int CellsPerRow = 64;
  static constexpr int Columns = 720;

  SourcePicture() = default;
  SourcePicture(std::int64_t sourceBytes, std::int64_t frames, DvSystem system);
  // The source's size, frames, unreadable and untried stretches and lost
  // frames as its report gives them; the frames themselves come through
  // Frame, and the recordings through Recordings.
  explicit SourcePicture(const SourceReport& report);

  void Unreadable(std::int64_t offset, std::int64_t length);
  void Lost(std::int64_t offset, std::int64_t length);
  // Frame index in output order (from 0 to frames less one).
  void Frame(std::int64_t index, const PictureFrame& frame);

  struct Cell {
    CellState state = CellState::NoDv;
    std::uint32_t recording = 0;  // of its first whole frame
    bool recordings = false;      // frames of more than one recording
    std::int64_t whole = 0, damaged = 0, rejoined = 0, salvaged = 0, lost = 0;
    std::int64_t unreadable = 0;  // bytes
  };
  struct Column {
    std::int64_t first = -1, last = -1;  // frames; -1: none
    std::int64_t worst = -1;             // the frame whose damage is drawn
    int videoEven = 0, videoOdd = 0, audio = 0;
    std::int64_t damaged = 0, salvaged = 0, missing = 0, jumps = 0;
    std::int64_t recordingStart = 0;  // the listing's number of a recording begun here, or 0
  };

  std::int64_t cellBytes() const { return cellBytes_; }
  int cellCount() const { return cellCount_; }
  const Cell& cell(int i) const { return cells_[static_cast<std::size_t>(i)]; }
  const Column& column(int i) const { return columns_[static_cast<std::size_t>(i)]; }
  std::int64_t sourceBytes() const { return sourceBytes_; }
  std::int64_t frames() const { return frames_; }
  DvSystem system() const { return system_; }
  // The recordings as --list numbers them: each marks where it begins.
  void Recordings(const std::vector<RecordingReport>& recordings);

 private:
  void Mark(std::int64_t begin, std::int64_t end, CellState state, std::uint32_t recording = 0);

  std::int64_t sourceBytes_ = 0;
  std::int64_t frames_ = 0;
  DvSystem system_ = DvSystem::Dv625_50;
  std::int64_t cellBytes_ = 1;
  int cellCount_ = 0;
  std::array<Cell, Cells> cells_{};
  std::array<Column, Columns> columns_{};
};

// One section of the page.
struct PictureSection {
  std::string heading;  // the source or the merge's name
  std::string status;   // as the report has it
  std::string error;    // what failed, as the report's error
  std::string summary;  // the summary line as said
  bool hasSource = false;
  SourcePicture picture;
  std::vector<std::string> listing;  // --list's lines, without their newlines
  std::int64_t recordings = 0;       // listing holds at most MostListed of them
  struct Transfer {
    std::string source;
    std::int64_t frames = 0;
    std::int64_t blocksUsed = 0;
  };
  std::vector<Transfer> transfers;  // a merge's
};

// A source's section: its report's words and the picture of its frames.
PictureSection SourceSection(const SourceReport& report, SourcePicture picture);
// A merge's section: its transfers and the damage left in the frames merged.
PictureSection MergeSection(const MergeReport& report);
// Where each job leaves its section of the page.
using PictureSink = std::function<void(const PictureSection&)>;

// The recordings listed as --list lists them, at most MostListed of them.
inline constexpr std::size_t MostListed = 200;
void ListRecordings(PictureSection& section, const std::vector<RecordingReport>& recordings,
                    DvSystem system);

// The page is written as the run goes: its head, each section as its job
// ends (numbered from 1), its tail; or all at once.
std::string PictureHead();
std::string PictureSectionText(const PictureSection& section, std::size_t number);
std::string PictureTail();
std::string PicturePage(const std::vector<PictureSection>& sections);

}  // namespace kelmarin::cli
