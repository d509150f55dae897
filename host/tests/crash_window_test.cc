/*
 * Tests CrashWindow, which allows a set number of crashes within a time span and then refuses
 * further reloads until clear is called, and crash_page_html, which builds the page shown after a
 * crash. record takes the crash time and returns whether the window should reload.
 */
#include "crash_window.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qv::CrashWindow;

TEST(CrashWindow, ReloadsUpToTheLimitWithinTheSpanThenStops) {
  CrashWindow w(3, 60s);
  auto t = CrashWindow::Clock::time_point{} + 1h;
  EXPECT_TRUE(w.record(t));
  EXPECT_TRUE(w.record(t + 1s));
  EXPECT_TRUE(w.record(t + 2s));
  EXPECT_FALSE(w.record(t + 3s));
  EXPECT_FALSE(w.record(t + 4s));
}

TEST(CrashWindow, CrashesSpreadOverALongSessionAlwaysReload) {
  CrashWindow w(3, 60s);
  auto t = CrashWindow::Clock::time_point{} + 1h;
  // Crashes 25 s apart never put more than three inside a 60 s span (for example 0, 25 and 50), so
  // the limit of 3 is never passed.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(w.record(t + i * 25s)) << "crash " << i;
}

TEST(CrashWindow, ClearingStartsTheCountAgain) {
  CrashWindow w(1, 60s);
  auto t = CrashWindow::Clock::time_point{} + 1h;
  EXPECT_TRUE(w.record(t));
  EXPECT_FALSE(w.record(t + 1s));
  w.clear();
  EXPECT_TRUE(w.record(t + 2s));
}

TEST(CrashWindow, ThePageSaysWhatHappenedAndOffersToTryAgain) {
  std::string html = qv::crash_page_html("host://localhost/index.html");
  EXPECT_NE(html.find("Quorvane stopped working"), std::string::npos);
  // The retry button carries the page address in data-to.
  EXPECT_NE(html.find(R"(data-to="host://localhost/index.html">Try again</button>)"), std::string::npos);
}
