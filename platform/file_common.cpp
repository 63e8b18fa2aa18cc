/*
 * Moves open files and folders between objects so that a system handle has one owner: the source
 * is left with InvalidHandle and has nothing to close.
 */
#include <utility>

#include "platform/files.h"

namespace kelmarin {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidHandle)), error_(other.error_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first; overwriting it would leak it.
    Close();
    handle_ = std::exchange(other.handle_, InvalidHandle);
    error_ = other.error_;
  }
  return *this;
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, InvalidHandle)),
      error_(other.error_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, InvalidHandle);
    error_ = other.error_;
  }
  return *this;
}

}  // namespace kelmarin
