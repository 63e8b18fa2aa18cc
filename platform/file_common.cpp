#include <utility>

#include "platform/files.h"

namespace kelmarin {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidHandle)), error_(other.error_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, InvalidHandle);
    error_ = other.error_;
  }
  return *this;
}

}  // namespace kelmarin
