/*
 * Words the counts of a source's report as text; each function returns its string, prints nothing
 * and keeps no state. Plural and Megabytes phrase the numbers for the others. SummaryLine appends
 * RejoinedAndMissing and LostWhereReadable, which are either empty or begin with their own comma.
 * UnreadableMessage tells of lost frames too, so LostWhereReadable stays silent once any stretch
 * was unreadable or skipped.
 */
#include "cli/source_messages.h"

#include <cstdio>

#include "cli/options.h"

namespace kelmarin::cli {

std::string OpenFailure(const SourceFile& source) {
  switch (source.kind) {
    case SourceFile::Kind::Folder:
      return "is a folder";
    case SourceFile::Kind::Other:
      return "is neither a file nor a block device";
    default:
      // Any kind but the two above ends here, so the text makes sense only after an open that
      // failed and set error.
      return "cannot open: " + ErrorText(source.error);
  }
}

const char* KindName(SourceFile::Kind kind) {
  return kind == SourceFile::Kind::Device ? "device" : "file";
}

const char* SystemTitle(DvSystem system) {
  return system == DvSystem::Dv525_60 ? "525/60" : "625/50";
}

std::string Megabytes(std::int64_t bytes) {
  char text[32];
  // Decimal megabytes, rounded to a tenth: 144,000 bytes give "0.1 MB", and less than 50,000 shows
  // as "0.0 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string Plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  // The cast selects the signed overload; without it this call would pick itself again and never
  // return.
  return Plural(static_cast<std::int64_t>(n), one, many);
}

std::string UnreadableMessage(const SourceReport& report, std::int64_t unreadableBytes,
                              std::int64_t untriedBytes) {
  std::string list;
  std::size_t shown = 0;
  for (const Stretch& s : report.unreadable) {
    // The test sees shown before it is incremented: ten stretches are listed and an eleventh
    // becomes ", ...". Below, shown is already 1 for the first stretch, which therefore gets no
    // comma. The count in the message still covers all of them.
    if (shown++ == 10) {
      list += ", ...";
      break;
    }
    list += (shown > 1 ? ", " : "") + std::to_string(s.length) + " bytes at " +
            std::to_string(s.offset);
  }
  std::string message = "could not read " +
                        Plural(report.unreadable.size(), "stretch", "stretches") + " (" +
                        Megabytes(unreadableBytes) + "): " + list;
  if (!report.untried.empty()) message += "; skipped " + Megabytes(untriedBytes) + " untried";
  if (!report.lostFrames.empty()) {
    message += "; " + Plural(report.lostFrames.size(), "frame", "frames") +
               " lost (--salvage writes them)";
  }
  if (!report.salvaged.empty()) {
    message += "; " + Plural(report.salvaged.size(), "frame", "frames") + " salvaged";
  }
  return message;
}

std::string OtherSystemMessage(DvSystem system, std::int64_t otherFrames) {
  if (otherFrames == 0) return "no DV frame at all";
  const DvSystem other = system == DvSystem::Dv625_50 ? DvSystem::Dv525_60 : DvSystem::Dv625_50;
  return std::string("no ") + SystemTitle(system) + " DV frame, but " +
         Plural(otherFrames, "frame", "frames") + " of " + SystemTitle(other) +
         " DV: use --system " + SystemName(other);
}

std::string RejoinedAndMissing(const SourceReport& report) {
  std::string said;
  if (!report.rejoined.empty()) {
    said += ", " + Plural(report.rejoined.size(), "frame", "frames") + " rejoined";
  }
  std::int64_t missing = 0;
  // A recording without a count of missing frames adds nothing, so unknown reads the same as none.
  for (const RecordingReport& r : report.recordings) missing += r.missingFrames.value_or(0);
  if (missing > 0) said += ", " + Plural(missing, "frame", "frames") + " missing by timecode";
  return said;
}

std::string LostWhereReadable(const SourceReport& report) {
  if (report.lostFrames.empty() || !report.unreadable.empty() || !report.untried.empty()) {
    return {};
  }
  return ", " + Plural(report.lostFrames.size(), "frame", "frames") + " lost";
}

std::string SummaryLine(const SourceReport& report, std::int64_t bytes, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::int64_t damaged = 0;
  for (const RecordingReport& r : report.recordings) damaged += r.damagedFrames;
  // Damaged frames are stated even when there are none, as "0 damaged frames", while rejoined,
  // missing and lost frames appear only above zero.
  return Plural(report.frames, "frame", "frames") + ", " + Megabytes(bytes) + ", " +
         Plural(report.recordings.size(), "recording", "recordings") + ", " +
         Plural(damaged, "damaged frame", "damaged frames") + RejoinedAndMissing(report) +
         LostWhereReadable(report) + " in " + time;
}

}  // namespace kelmarin::cli
