/*
 * Draws one progress line over itself by returning to its start with '\r' instead of ending it.
 * FormatStatus computes the text from its arguments alone; StatusLine adds the clock and remembers
 * in shown_ how many columns to overwrite. Start must come before Update, which takes the size and
 * the elapsed time from it. Clear goes before other output on the same terminal.
 */
#include "cli/status_line.h"

#include <algorithm>

#include "cli/console.h"

namespace kelmarin::cli {

namespace {

// Counts the bytes that begin a UTF-8 character, skipping continuation bytes (10xxxxxx): "é" is
// two bytes but one column.
std::size_t Columns(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The name cut to at most columns characters, its end kept.
std::string Shortened(std::string_view name, std::size_t columns) {
  if (Columns(name) <= columns || columns < 2) return std::string(name);
  // One column goes to the ellipsis. The walk back spends keep only on a character's first byte,
  // so no character is cut: "holiday.dv" in 8 columns becomes "…iday.dv".
  std::size_t keep = columns - 1;
  std::size_t at = name.size();
  while (at > 0 && keep > 0) {
    --at;
    if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) --keep;
  }
  std::string shortened = "…";
  shortened.append(name.substr(at));
  return shortened;
}

}  // namespace

std::string FormatStatus(std::string_view name, std::int64_t position, std::int64_t size,
                         std::int64_t frames, double seconds, std::size_t width,
                         std::int64_t unreadable) {
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  position = std::clamp<std::int64_t>(position, 0, std::max<std::int64_t>(size, 0));
  const int percent = size > 0 ? static_cast<int>(position * 100 / size) : 100;
  char text[160];
  // n is where the next piece is written. snprintf returns the length it wanted, so longer pieces
  // need a larger text to keep n inside it.
  int n = std::snprintf(text, sizeof text, "  %3d%%  %lld frames", percent,
                        static_cast<long long>(frames));
  if (unreadable > 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  %lld B unreadable",
                       static_cast<long long>(unreadable));
  }
  // Both conditions keep the divisions below from zero. With 250 of 1000 MB read in 10 s, the rate
  // is 25 MB/s and 0:00:30 is left.
  if (seconds >= 0.5 && position > 0) {
    const double rate = static_cast<double>(position) / seconds;
    const auto left = static_cast<long long>(static_cast<double>(size - position) / rate + 0.5);
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                       "  %.0f MB/s  %lld:%02lld:%02lld left", rate / 1e6, left / 3600,
                       left / 60 % 60, left % 60);
  }
  const std::string tail(text, static_cast<std::size_t>(n));
  // The name keeps at least 8 columns, even if the line then exceeds width.
  const std::size_t room = width > tail.size() + 8 ? width - tail.size() : 8;
  return Shortened(name, room) + tail;
}

void StatusLine::Start(std::string name, std::int64_t size) {
  name_ = std::move(name);
  size_ = size;
  start_ = std::chrono::steady_clock::now();
  // Set one interval back so that the first Update draws at once.
  lastDraw_ = start_ - Interval;
}

void StatusLine::Update(std::int64_t position, std::int64_t frames, std::int64_t unreadable) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < Interval) return;
  lastDraw_ = now;
  const std::string text = FormatStatus(name_, position, size_, frames,
                                        std::chrono::duration<double>(now - start_).count(),
                                        79, unreadable);
  const std::size_t columns = Columns(text);
  std::string line = "\r";
  line += text;
  // Spaces cover what a longer line left behind: after 60 columns, a text of 55 gets five, and
  // shown_ stays 60 until Clear.
  if (columns < shown_) line.append(shown_ - columns, ' ');
  shown_ = std::max(columns, shown_);
  WriteText(stream_, line);
}

void StatusLine::Clear() {
  if (!enabled_ || shown_ == 0) return;
  std::string blank = "\r";
  blank.append(shown_, ' ');
  // The second '\r' lets the next output begin at the left edge.
  blank += '\r';
  WriteText(stream_, blank);
  shown_ = 0;
}

}  // namespace kelmarin::cli
