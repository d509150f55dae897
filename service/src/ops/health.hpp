// Liveness and readiness: what /healthz and /readyz answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::ops {

class Health {
 public:
  // When the database last answered (milliseconds, 0: never), safe on any thread.
  using LastAnswer = std::function<int64_t()>;

  void database(LastAnswer last) { last_answer_ = std::move(last); }
  void migrated() { migrated_ = true; }
  void draining() { draining_ = true; }
  bool is_draining() const { return draining_; }

  struct Answer {
    int status;
    std::string body;  // one line
  };
  // Alive: the process answers; nothing else is touched.
  static Answer healthz() { return {200, "ok\n"}; }
  // Ready: the database answered within the last second, migrations are done, not draining.
  Answer readyz(int64_t now_ms) const;

 private:
  LastAnswer last_answer_;
  std::atomic<bool> migrated_{false};
  std::atomic<bool> draining_{false};
};

// The process's one instance.
Health& health();

}  // namespace qv::ops
