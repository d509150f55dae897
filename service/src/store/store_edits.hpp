// Studio edits: what a person asks to change, worked on by their own agent or the service's AI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/zip.hpp"
#include "store/store_core.hpp"

namespace qv {

class Edits {
 public:
  explicit Edits(StoreCore& core);

  json list_edits(const Actor& a, const std::string& cart);
  json create_edit(const Actor& a, const std::string& cart, const json& body, int64_t now);
  json get_edit(const Actor& a, const std::string& cart, const std::string& edit);
  json stop_edit(const Actor& a, const std::string& cart, const std::string& edit, int64_t now);

  // A person's linked AI agent.
  json agent_waiting(const Actor& a);
  json agent_claim(const Actor& a, const std::string& edit, int64_t now);
  json agent_log(const Actor& a, const std::string& edit, const std::string& step, int64_t now);
  json agent_draft(const Actor& a, const std::string& edit, const std::vector<zip::File>& files,
                   const std::string& summary, int64_t now);
  json agent_fail(const Actor& a, const std::string& edit, const std::string& error, int64_t now);

  // The service's own AI: edits with `brain` "ai" wait as "queued" until a worker claims one.
  // The oldest queued edit of someone with no other claimed one, while fewer than
  // `max_running` are claimed service-wide.
  std::optional<AiJob> ai_claim(int max_running, int64_t now);
  // Whether a claimed edit still runs ("queued" or "working"); stopped or failed ones don't.
  bool ai_running(const std::string& edit);
  // A claimed edit gets its first answer: "queued" becomes "working". False once it ended.
  bool ai_start(const std::string& edit, int64_t now);
  // Appends a step; false once the edit ended.
  bool ai_log(const std::string& edit, const std::string& step, int64_t now);
  // Stores the checked files as the edit's draft; nullopt when the edit ended meanwhile.
  std::optional<json> ai_draft(const std::string& edit, const std::vector<zip::File>& files,
                               const std::string& summary, int64_t now);
  void ai_fail(const std::string& edit, const std::string& error, int64_t now);
  // At start: claimed edits that were working fail, queued ones wait to be claimed again.
  void ai_recover(int64_t now);

  // Edits whose worker went quiet for the stall time fail.
  void sweep(int64_t now);

 private:
  json edit_record(sql::Stmt& row);
  json edit_by_id(const std::string& id);
  // Stores `files` as a draft of the edit's cartridge, replacing an older ready draft.
  json save_draft(const std::string& edit, const std::string& cart, const std::string& person,
                  const std::vector<zip::File>& files, const std::string& summary, int64_t now);

  StoreCore& core_;
  sql::Db& db_;
  const Settings& s_;
};

}  // namespace qv
