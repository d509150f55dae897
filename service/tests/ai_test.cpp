// The model client's reading of Retry-After, and the AI settings on the command line.
#include <gtest/gtest.h>

#include "ai/ai_client.hpp"
#include "settings.hpp"

namespace qv {
namespace {

// Plain seconds become milliseconds; a date becomes its distance from `now`, clamped at 0 once
// past. Empty, non-numeric, negative and overflowing values give nullopt.
TEST(AiRetryAfter, TakesSecondsOrAnHttpDateAndIgnoresTheRest) {
  const int64_t now = 1'784'000'000'000;  // 2026-07-14T03:33:20Z
  struct Case {
    const char* value;
    std::optional<int64_t> ms;
  } cases[] = {
      {"0", 0},
      {"3", 3000},
      {"120", 120'000},
      {"Tue, 14 Jul 2026 03:33:30 GMT", 10'000},
      {"Tue, 14 Jul 2026 03:00:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::parse_retry_after(c.value, now), c.ms) << c.value;
}

TEST(AiSettings, TheAiIsOffUntilAModelServerIsNamed) {
  EXPECT_FALSE(parse_command_line({}).settings.ai_enabled());
  // The trailing slash is trimmed from the URL and "90s" reads as 90,000 ms.
  Settings s = parse_command_line({"--ai-url", "http://127.0.0.1:8080/v1/", "--ai-running", "3",
                                   "--ai-wait", "90s"})
                   .settings;
  EXPECT_TRUE(s.ai_enabled());
  EXPECT_EQ(s.ai_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.ai_running, 3);
  EXPECT_EQ(s.ai_wait, 90'000);
  // Each of these must throw: a URL with a non-HTTP scheme, one with no scheme at all, zero
  // running and a step count that isn't a number.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--ai-url", "file:///etc/passwd"},
                                       {"--ai-url", "127.0.0.1:8080"},
                                       {"--ai-running", "0"},
                                       {"--ai-steps", "many"}})
    EXPECT_THROW(parse_command_line(bad), std::invalid_argument) << bad[0] << " " << bad[1];
}

}  // namespace
}  // namespace qv
