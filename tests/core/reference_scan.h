// The scan read window by window, exactly as the frame recovery is defined:
// a fresh positioned read of WindowSize bytes for every window and the frame
// test at every candidate in turn. The fast scan must match it everywhere.
#pragma once

#include "core/recover.h"

namespace kelmarin::test {

ScanResult ReferenceCopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                               const ScanReport& report);

// The same for either system, with the frames' source offsets and the
// unreadable windows that the options ask for. Stopping is not modelled.
ScanOutcome ReferenceCopyFrames(ScanSource& source, ScanOutput& output, std::int64_t size,
                                const ScanReport& report, const ScanOptions& options);

}  // namespace kelmarin::test
