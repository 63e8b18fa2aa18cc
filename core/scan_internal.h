// The scan's building blocks, visible to the tests and the benchmark.
// Internal to core/.
#pragma once

#include <cstdint>
#include <span>

#include "core/recover.h"

namespace kelmarin::detail {

// The frame block (0 to BlocksPerFrame - 1) whose identification the three
// bytes at id carry, or -1 when they name none. Only the tested bits count.
int BlockNamedBy(const std::uint8_t* id);

// The earliest candidate c in [0, last] at which IsFrameAt(window, c, system)
// holds, or -1; last is at most the system's frame size. The frame's bytes of
// every candidate up to last must be readable; nothing past the frame of
// candidate last is read.
std::int64_t FindFrameScalar(const std::uint8_t* window, std::int64_t last,
                             DvSystem system = DvSystem::Dv625_50);
#if defined(__SSE2__)
std::int64_t FindFrameSse2(const std::uint8_t* window, std::int64_t last,
                           DvSystem system = DvSystem::Dv625_50);
#endif
std::int64_t FindFrame(const std::uint8_t* window, std::int64_t last,
                       DvSystem system = DvSystem::Dv625_50);

// CopyFrames over a caller's buffer of at least the system's window size + 1
// bytes. The source is read in pieces as large as the buffer allows, each byte
// once, while outputs and reports stay those of reading every window afresh.
ScanOutcome CopyFramesWith(std::span<std::uint8_t> buffer, ScanSource& source, ScanOutput& output,
                           std::int64_t size, const ScanReport& report,
                           const ScanOptions& options = {});

}  // namespace kelmarin::detail
