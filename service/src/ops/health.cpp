/*
 * Decides the /readyz answer by checking draining, then migrations, then how recently the database
 * answered; health() returns one static instance.
 */
#include "ops/health.hpp"

#include <cstdio>

namespace qv::ops {

Health::Answer Health::readyz(int64_t now_ms) const {
  if (draining_) return {503, "draining\n"};
  if (!migrated_) return {503, "migrations not done\n"};
  if (last_answer_) {
    int64_t last = last_answer_();
    if (last <= 0) return {503, "database not answering\n"};
    // For example, a last answer 2500 ms ago reads "database silent for 2.5 s".
    if (now_ms - last > 1000) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "database silent for %.1f s\n", (now_ms - last) / 1000.0);
      return {503, buf};
    }
  }
  return {200, "ready\n"};
}

Health& health() {
  static Health h;
  return h;
}

}  // namespace qv::ops
