/*
 * Picks the FrameAt instance for a DV system at run time and applies it at buffer + offset.
 */
#include "core/frame_layout.h"
#include "core/recover.h"

namespace kelmarin {

// Without a system given, only the Dv625_50 layout is tried.
bool IsFrameAt(const std::uint8_t* buffer, std::int64_t offset) {
  return FrameAt<DvSystem::Dv625_50>(buffer + offset);
}

bool IsFrameAt(const std::uint8_t* buffer, std::int64_t offset, DvSystem system) {
  return system == DvSystem::Dv525_60 ? FrameAt<DvSystem::Dv525_60>(buffer + offset)
                                      : FrameAt<DvSystem::Dv625_50>(buffer + offset);
}

}  // namespace kelmarin
