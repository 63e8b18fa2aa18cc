// How the program words what it says of a source: the job says it on the
// console, the picture shows the same summary beside the source's damage.
#pragma once

#include <cstdint>
#include <string>

#include "cli/report.h"
#include "core/recover.h"
#include "platform/files.h"

namespace kelmarin::cli {

// Why a source could not be opened for the scan.
std::string OpenFailure(const SourceFile& source);
const char* KindName(SourceFile::Kind kind);  // "file" or "device"

const char* SystemTitle(DvSystem system);   // "625/50" or "525/60"
std::string Megabytes(std::int64_t bytes);  // "12.0 MB"
std::string Plural(std::int64_t n, const char* one, const char* many);
std::string Plural(std::size_t n, const char* one, const char* many);

// What a scan that could not read all of the source found: the stretches,
// what was skipped, the frames lost and salvaged.
std::string UnreadableMessage(const SourceReport& report, std::int64_t unreadableBytes,
                              std::int64_t untriedBytes);
// A source without frames of its system, after counting the other's.
std::string OtherSystemMessage(DvSystem system, std::int64_t otherFrames);
// ", 2 frames rejoined, 3 frames missing by timecode": what the recordings
// hold less or more than a scan finds.
std::string RejoinedAndMissing(const SourceReport& report);
// ", 2 frames lost" where the source could be read (a channel without its
// partners); those lost to unreadable bytes are told of with them.
std::string LostWhereReadable(const SourceReport& report);
// "250 frames, 36.0 MB, 2 recordings, 1 damaged frame ... in 0.3 s", where
// the frames went left to the caller.
std::string SummaryLine(const SourceReport& report, std::int64_t bytes, double seconds);

}  // namespace kelmarin::cli
