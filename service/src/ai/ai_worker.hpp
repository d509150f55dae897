// The service's own AI: worker threads that take queued edits and drive a model server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_client.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace qv {

// The system prompt, built into the executable from ai_prompt.md.
extern const char kAiPrompt[];

class AiWorker {
 public:
  // Starts `settings.ai_running` threads. `key` is the model server's key ("" for none).
  AiWorker(const Settings& settings, Store& store, std::string key);
  // Abandons the calls in flight and joins the threads; their edits stay as they are.
  ~AiWorker();
  AiWorker(const AiWorker&) = delete;
  AiWorker& operator=(const AiWorker&) = delete;

  // A new edit was queued: a free thread takes it now rather than at its next look.
  void wake();
  // The person stopped `edit`: its thread drops the call in flight at once.
  void stop(const std::string& edit);

  // One thread's current edit and its cancel flag.
  struct Slot {
    std::string edit;
    std::atomic<bool> cancel{false};
  };

 private:
  void loop(Slot& slot);
  // Sleeps up to `ms`; false when the edit was cancelled or the worker is ending.
  bool pause(Slot& slot, int64_t ms);
  friend class EditRun;

  Settings s_;
  Store& store_;
  ai::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  uint64_t wakes_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
};

}  // namespace qv
