#include "core/frame_layout.h"
#include "core/recover.h"

namespace kelmarin {

bool IsFrameAt(const std::uint8_t* buffer, std::int64_t offset) {
  const std::uint8_t* block = buffer + offset;
  for (std::size_t j = 0; j < kFrameIdWords.size(); ++j, block += DifBlockSize) {
    if (!BlockMatches(block, j)) return false;
  }
  return true;
}

}  // namespace kelmarin
