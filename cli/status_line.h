// The status line on a terminal: the source, how far, how fast, how many
// frames, how long still; redrawn in place a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelmarin::cli {

// The line's text, at most width columns when the name allows. A rate and a
// time left appear once seconds is large enough to say something, the bytes
// found unreadable once there are any.
std::string FormatStatus(std::string_view name, std::int64_t position, std::int64_t size,
                         std::int64_t frames, double seconds, std::size_t width = 79,
                         std::int64_t unreadable = 0);

class StatusLine {
 public:
  StatusLine(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled) {}

  void Start(std::string name, std::int64_t size);
  // Redraws at most every Interval.
  void Update(std::int64_t position, std::int64_t frames, std::int64_t unreadable = 0);
  // Takes the line off the screen, for a message or the end.
  void Clear();

 private:
  static constexpr std::chrono::milliseconds Interval{200};

  std::FILE* stream_;
  bool enabled_;
  std::string name_;
  std::int64_t size_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::size_t shown_ = 0;  // columns on screen
};

}  // namespace kelmarin::cli
