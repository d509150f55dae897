// How many times the page's process may go down before the page stops being reloaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace qv {

// Counts the page's crashes within a recent span of time: a few crashes spread over a long
// session reload each time; a page that keeps crashing gets the crash page instead.
class CrashWindow {
 public:
  using Clock = std::chrono::steady_clock;

  CrashWindow(std::size_t limit, Clock::duration span) : limit_(limit), span_(span) {}

  // Records a crash at `now`; true while the crashes within the span stay within the limit.
  bool record(Clock::time_point now);

  // Forgets every crash (the person asked to try again).
  void clear() { crashes_.clear(); }

 private:
  std::size_t limit_;
  Clock::duration span_;
  std::deque<Clock::time_point> crashes_;
};

// The page shown in place of the shell after too many crashes; "Try again" loads `retry_url`.
std::string crash_page_html(const std::string& retry_url);

}  // namespace qv
