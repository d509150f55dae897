/*
 * Runs AI edits of a cartridge on a fixed set of worker threads. Each thread waits in
 * AiWorker::loop, claims queued edits from the store, and runs each one through an EditRun. An
 * EditRun holds the cartridge's files in memory and a chat conversation with the model server.
 * Each answer's tool calls read, write or delete those files until finish checks them as an upload
 * and saves a draft, or a limit, refusal or stop fails the edit. The slot's cancel flag, set by
 * stop, by the destructor, or by finding the edit no longer running in the store, is polled
 * between steps and during each HTTP call.
 */
#include "ai/ai_worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>

#include "base/json_reader.hpp"
#include "base/util.hpp"
#include "base/zip.hpp"
#include "ops/log.hpp"
#include "ops/metrics.hpp"

namespace qv {

namespace {

const size_t kMaxAnswer = 8 * 1024 * 1024;  // one model answer
const size_t kReadLimit = 100'000;          // bytes of a file shown to the model at once
const int kMaxStrikes = 3;                  // unusable answers before the edit fails
const int kMaxRefusals = 3;                 // drafts the package check may send back
const int kMaxAttempts = 8;                 // tries of one call (429, 5xx, no connection)

// The model server's answers are outside input: read with the bounded reader, then their shape
// is checked member by member. A chat completion nests only a few levels.
std::optional<json> parse_answer(std::string_view text) {
  // Depth is capped at 64; the other limits keep JsonLimits' defaults. The bounded document is
  // then converted to a json value for the member checks.
  JsonLimits limits;
  limits.max_depth = 64;
  JsonRead r = read_json(text, limits);
  if (!r) return std::nullopt;
  return r.doc->root().to_json();
}

// A compact dump that replaces invalid UTF-8 instead of throwing, since model text and file
// contents may hold any bytes. Its length is what size_ counts.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives an empty string for a missing or non-string member, so callers treat both as an empty
// value.
std::string text_of(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A short single line from the model, for the person's step list.
std::string one_line(const std::string& raw, size_t max) {
  std::string s;
  // Control characters and DEL become spaces, then the outer spaces are trimmed. Text that isn't
  // valid UTF-8 gives an empty line; valid text goes through utf8_prefix with `max`.
  for (char ch : raw) s += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ? ' ' : ch;
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  if (a == std::string::npos) return "";
  s = s.substr(a, b - a + 1);
  return valid_utf8(s) ? utf8_prefix(s, max) : "";
}

// A count of tokens from an answer's `usage`, whichever way the number is written.
std::optional<int64_t> count_of(const json& u, const char* name) {
  auto it = u.find(name);
  if (it == u.end() || !it->is_number()) return std::nullopt;
  // Read as a double so integer and float forms both count. NaN and negatives fail the n >= 0
  // test, and the cap at 1e15 keeps the cast in range. Example: 1234.9 gives 1234.
  double n = it->get<double>();
  if (!(n >= 0)) return std::nullopt;
  return n >= 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(n);
}

// The tokens a chat completion reports it used: `total_tokens`, else its two parts.
std::optional<int64_t> reported_tokens(const json& answer) {
  auto it = answer.find("usage");
  if (it == answer.end() || !it->is_object()) return std::nullopt;
  if (auto total = count_of(*it, "total_tokens")) return total;
  auto in = count_of(*it, "prompt_tokens"), out = count_of(*it, "completion_tokens");
  // Either part alone still counts: a prompt of 900 with no completion gives 900.
  if (!in && !out) return std::nullopt;
  return in.value_or(0) + out.value_or(0);
}

// Builds one function-tool declaration in the chat-completions format, with an object schema for
// its parameters and the names it requires.
json tool(const char* name, const char* description, json properties,
          std::vector<std::string> required) {
  return {
      {"type", "function"},
      {"function",
       {{"name", name},
        {"description", description},
        {"parameters",
         {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
}

// Built once on first use and shared by every call. The six tool names here must match the names
// `use` dispatches on.
const json& tools() {
  static const json t = json::array({
      tool("list_files", "Lists the cartridge's files with their sizes.", json::object(), {}),
      tool("read_file", "Reads one file of the cartridge.",
           {{"path", {{"type", "string"}, {"description", "Relative path, like index.html"}}}},
           {"path"}),
      tool(
          "write_file", "Writes a whole file (adds it, or replaces it).",
          {{"path", {{"type", "string"}, {"description", "Relative path, like index.html"}}},
           {"content", {{"type", "string"}, {"description", "The file's full new text"}}},
           {"step",
            {{"type", "string"}, {"description", "A few words for the person on what this does"}}}},
          {"path", "content"}),
      tool("delete_file", "Removes a file.",
           {{"path", {{"type", "string"}, {"description", "Relative path"}}}}, {"path"}),
      tool("finish", "Hands the changed cartridge to the person as a draft.",
           {{"summary",
             {{"type", "string"},
              {"description", "What changed, in one or two plain sentences for the person"}}}},
           {"summary"}),
      tool("give_up", "Ends without a change when it can't be made safely.",
           {{"reason", {{"type", "string"}, {"description", "Why, in a sentence for the person"}}}},
           {"reason"}),
  });
  return t;
}

}  // namespace

// One edit, from its claim to a draft or a failure.
class EditRun {
 public:
  // Holds references only. The worker, slot and job must outlive run(), which holds because loop
  // runs it to its end on the same thread.
  EditRun(AiWorker& w, AiWorker::Slot& slot, const AiJob& job) : w_(w), slot_(slot), job_(job) {}

  // Loads the base version's files, then seeds the conversation with the system prompt and the
  // opening. After that it alternates model calls and answers. Before each call it checks for a
  // stop, the step limit and the byte bound. ai_start marks the edit started only after the first
  // usable answer; a false from it ends the run without recording a failure.
  void run() {
    for (auto& f : w_.store_.carts().version_files(job_.cart, job_.base_version))
      files_[f.path] = f.data;
    messages_ = json::array();
    add({{"role", "system"}, {"content", std::string(kAiPrompt)}});
    add({{"role", "user"}, {"content", opening()}});
    for (int step = 0;; ++step) {
      if (ended()) return;
      // Example: with ai_steps at 20, the 21st pass fails before it calls.
      if (step >= w_.s_.ai_steps)
        return fail(
            "This change took more steps than this service allows for one change. Try asking "
            "for something smaller.");
      // size_ counts the whole conversation as sent. Checking before the call means a request past
      // the bound is never posted.
      if (size_ > bound())
        return fail(
            "This change grew past what this service sends to the model at once, so it stopped. "
            "Try asking for something smaller.");
      std::optional<json> message = call();
      if (!message) return;
      if (!started_) {
        started_ = true;
        if (!w_.store_.edits().ai_start(job_.edit, now_ms())) return;
      }
      if (!answer(*message)) return;
    }
  }

 private:
  // Lists each file with its byte size, or "(none yet)", then the person's words. File contents
  // are left for the model to fetch with read_file.
  std::string opening() const {
    std::string s = "The cartridge \"" + job_.cart_name + "\" has these files:\n";
    for (const auto& [path, data] : files_)
      s += "- " + path + " (" + std::to_string(data.size()) + " bytes)\n";
    if (files_.empty()) s += "(none yet)\n";
    s += "\nThe person asks:\n" + job_.prompt;
    return s;
  }

  // The conversation's bound in bytes, as sent; the tool results of one answer may fill half.
  size_t bound() const { return static_cast<size_t>(w_.s_.ai_context); }

  // Each message's dumped length plus one for the comma between array elements keeps size_ close
  // to what messages_ adds to the request body.
  void add(json message) {
    size_ += dump(message).size() + 1;
    messages_.push_back(std::move(message));
  }

  // A tool's result as it goes back to the model: whole while it fits, else a note that says
  // why it was left out. The model is told once that the change's share is used up; an eighth
  // of the bound stays for what it does then (writes, finish), and a result that doesn't fit
  // even so ends the edit.
  std::optional<std::string> fitted(std::string result) {
    // cost is the result as a JSON string plus 64 for the message fields around it. Example with a
    // bound of 800000: one answer's results may total 400000. Before the model is told its share
    // is spent, the conversation may reach 700000; after that, the full 800000.
    size_t cost = dump(json(result)).size() + 64;
    size_t room = told_full_ ? bound() : bound() - bound() / 8;
    // An answer's own half is checked first. The note that replaces the result isn't added to
    // answer_bytes_.
    if (answer_bytes_ + cost > bound() / 2) {
      result = "Left out: the results of one answer may hold at most " +
               StoreCore::size_text(static_cast<int64_t>(bound() / 2)) +
               ". Ask for fewer or smaller files at once.";
    } else if (size_ + cost > room) {
      if (told_full_) {
        fail(
            "The AI kept reading past what this service allows for one change, so the change "
            "stopped. Try asking for something smaller.");
        return std::nullopt;
      }
      // Becomes told_full_ only after the whole answer is handled, so the later results of this
      // same answer still face the tighter room.
      telling_full_ = true;
      result = "Left out: this change has read all that this service sends to the model (" +
               StoreCore::size_text(static_cast<int64_t>(bound())) +
               "). Finish with what you have, or give up.";
    } else {
      answer_bytes_ += cost;
    }
    return result;
  }

  // Asks the store on every step as well as reading the flag. It also sets the flag, so the HTTP
  // callback and pause see the stop too.
  bool ended() {
    if (slot_.cancel || !w_.store_.edits().ai_running(job_.edit)) {
      slot_.cancel = true;
      return true;
    }
    return false;
  }

  // Whether the call in flight should be dropped: the person stopped the edit (here, or seen
  // in the database at most a second late), or the service is ending.
  bool cancelled() {
    // Called from libcurl's progress callback, so the store is asked at most once a second; in
    // between, only the flag is read.
    if (slot_.cancel) return true;
    int64_t now = now_ms();
    if (now - last_check_ >= 1000) {
      last_check_ = now;
      if (!w_.store_.edits().ai_running(job_.edit)) slot_.cancel = true;
    }
    return slot_.cancel;
  }

  void fail(const std::string& sentence) {
    w_.store_.edits().ai_fail(job_.edit, sentence, now_ms());
    if (auto* m = ops::metrics()) m->ai_edit_ended("failed");
  }

  void log(const std::string& step) {
    if (step == last_step_) return;  // one answer may read the same file a thousand times
    last_step_ = step;
    // A false from ai_log is taken to mean the edit is no longer running; the flag makes the next
    // check end the run.
    if (!w_.store_.edits().ai_log(job_.edit, step, now_ms())) slot_.cancel = true;
  }

  // Goes only to the operator log, tagged with the edit. The person sees the fail and log
  // sentences instead.
  void note(const std::string& what) {
    log::warn("ai: " + what, {{"edit", job_.edit}});
  }

  // One model call with its retries; nullopt when the edit ended (failed, stopped, cancelled).
  std::optional<json> call() {
    // The conversation moves into the request and back, so it is never held twice.
    json req = {{"messages", std::move(messages_)},
                {"tools", tools()},
                {"tool_choice", "auto"},
                {"stream", false}};
    // The model name is sent only when one is set; otherwise the server picks its default.
    if (!w_.s_.ai_model.empty()) req["model"] = w_.s_.ai_model;
    std::string body = dump(req);
    // The body is dumped once and reused for every retry. messages_ is moved back out of req, and
    // req is cleared so the tool list doesn't linger during the wait.
    messages_ = std::move(req["messages"]);
    req = json();
    // start bounds the total time of all tries, waits included, by ai_wait.
    int64_t start = now_ms();
    bool told_waiting = false;
    for (int attempt = 1;; ++attempt) {
      auto began = std::chrono::steady_clock::now();
      // The lambda is polled by on_progress throughout the transfer.
      ai::Reply r = w_.client_.post(body, [this] { return cancelled(); });
      if (auto* m = ops::metrics()) {
        m->model_calls.Increment();
        m->model_call_seconds.Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      }
      // A stop seen after a completed call also drops that answer.
      if (r.kind == ai::Reply::kCancelled || slot_.cancel) return std::nullopt;
      std::string why;  // the sentence if this was the last try
      std::optional<int64_t> wait;
      if (r.kind == ai::Reply::kAnswered && r.status >= 200 && r.status < 300) {
        return read_answer(r.body, body.size());
      } else if (r.kind == ai::Reply::kAnswered && (r.status == 429 || r.status >= 500)) {
        note("model server answered " + std::to_string(r.status));
        why = r.status == 429 ? "The model server is too busy right now. Try again in a while."
                              : "The model server kept failing, so the change couldn't be made. "
                                "Try again later.";
        wait = r.retry_after_ms;
      } else if (r.kind == ai::Reply::kAnswered) {
        note("model server refused the call with " + std::to_string(r.status));
        fail(r.status == 401 || r.status == 403
                 ? "The model server refused this service's key, so the change couldn't be made."
                 : "The model server refused the request (status " + std::to_string(r.status) +
                       "), so the change couldn't be made.");
        return std::nullopt;
      } else if (r.kind == ai::Reply::kUnreachable) {
        // The person sees "Waiting" once, and only before the first answer; later connection drops
        // retry with no step shown.
        if (!told_waiting && !started_) log("Waiting for the model server");
        told_waiting = true;
        why = "The model server isn't answering, so the change couldn't be made. Try again later.";
      } else if (r.kind == ai::Reply::kTimedOut) {
        note("model call timed out");
        why = "The model server took too long to answer, so the change stopped.";
      } else if (r.kind == ai::Reply::kTooLarge) {
        fail("The model answered with more than this service takes, so the change stopped.");
        return std::nullopt;
      } else {
        note("model call failed: " + r.detail);
        fail("The service couldn't talk to the model server, so the change couldn't be made.");
        return std::nullopt;
      }
      // The backoff doubles from 500 ms: attempts 1, 2 and 3 wait 500, 1000 and 2000. The shift
      // stops at 6 (32000), and the cap makes that 30000. A Retry-After replaces it, clamped to 0
      // through 60000.
      int64_t delay = std::min<int64_t>(500LL << std::min(attempt - 1, 6), 30'000);
      if (wait) delay = std::min<int64_t>(std::max<int64_t>(*wait, 0), 60'000);
      // Gives up after the eighth failed try, or when the next wait would end past ai_wait from
      // the first try. `why` is the sentence for the kind of the last failure.
      if (attempt >= kMaxAttempts || now_ms() + delay - start > w_.s_.ai_wait) {
        fail(why);
        return std::nullopt;
      }
      // pause returns false on a stop or on shutdown, which ends the run without recording a
      // failure.
      if (!w_.pause(slot_, delay)) return std::nullopt;
    }
  }

  std::optional<json> read_answer(const std::string& text, size_t sent) {
    // Only choices[0].message is used. Each level's type is checked before access, so an odd
    // answer fails the edit instead of throwing.
    auto j = parse_answer(text);
    const json* message = nullptr;
    if (j && j->is_object() && j->contains("choices") && (*j)["choices"].is_array() &&
        !(*j)["choices"].empty() && (*j)["choices"][0].is_object()) {
      auto it = (*j)["choices"][0].find("message");
      if (it != (*j)["choices"][0].end() && it->is_object()) message = &*it;
    }
    if (!message) {
      note("model answer isn't a chat completion");
      fail("The model server's answer couldn't be read, so the change stopped.");
      return std::nullopt;
    }
    // What the server says it counted; without it, about four bytes a token.
    int64_t used = reported_tokens(*j).value_or(0);
    // Example: 40000 bytes sent and 4000 received with no usage counts as 11000 tokens.
    if (used <= 0) used = static_cast<int64_t>((sent + text.size()) / 4);
    tokens_ += used;
    if (auto* m = ops::metrics()) m->model_tokens.Increment(static_cast<double>(used));
    // tokens_ sums every call of this edit. The call that passes ai_tokens was still made, but its
    // answer is dropped.
    if (tokens_ > w_.s_.ai_tokens) {
      fail(
          "This change needed more work than this service allows for one change. Try asking "
          "for something smaller.");
      return std::nullopt;
    }
    return *message;
  }

  // Acts on one answer; false when the edit is over.
  bool answer(const json& message) {
    // Each malformed tool call counts a strike and is skipped. An answer with no usable call
    // counts one more strike and gets a reminder to use the tools.
    std::string content = text_of(message, "content");
    json calls = json::array();
    if (message.contains("tool_calls") && message["tool_calls"].is_array())
      for (const auto& c : message["tool_calls"]) {
        if (c.is_object() && !text_of(c, "id").empty() && c.contains("function") &&
            c["function"].is_object())
          calls.push_back(c);
        else
          ++strikes_;
      }
    if (calls.empty()) {
      if (++strikes_ >= kMaxStrikes) {
        fail("The AI answered without making the change, so nothing changed.");
        return false;
      }
      // Both the text answer and the reminder join the conversation, so the model sees what it
      // said.
      add({{"role", "assistant"}, {"content", content}});
      add({{"role", "user"},
           {"content",
            "Use the tools: write_file and delete_file to make the change, then finish with a "
            "summary (or give_up with a reason)."}});
      return true;
    }
    // The echo is rebuilt from the checked calls only, with arguments always as a string. This way
    // each tool_call_id sent back matches a call in this message. content is null when empty.
    json echo = {{"role", "assistant"},
                 {"content", content.empty() ? json(nullptr) : json(content)}};
    echo["tool_calls"] = json::array();
    for (const auto& c : calls) {
      json fn = {{"name", text_of(c["function"], "name")}};
      const json& args = c["function"].contains("arguments") ? c["function"]["arguments"] : json();
      fn["arguments"] = args.is_string() ? args.get<std::string>() : dump(args);
      echo["tool_calls"].push_back({{"id", c["id"]}, {"type", "function"}, {"function", fn}});
    }
    // A copy is kept because echo moves into messages_.
    json asked = echo["tool_calls"];
    add(std::move(echo));
    // The per-answer half-bound starts again with each answer.
    answer_bytes_ = 0;
    for (const auto& c : asked) {
      std::string result;
      Done done = use(c["function"]["name"].get<std::string>(),
                      c["function"]["arguments"].get<std::string>(), result);
      // A finish, a give_up or a stop ends the answer at once; the remaining calls aren't run and
      // get no results.
      if (done == Done::kEnded || slot_.cancel) return false;
      auto shown = fitted(std::move(result));
      if (!shown) return false;
      add({{"role", "tool"}, {"tool_call_id", c["id"]}, {"content", std::move(*shown)}});
      // Strikes are checked after each result is added, so a third bad call ends the edit even
      // partway through an answer.
      if (strikes_ >= kMaxStrikes) {
        fail("The AI kept answering in a way the service can't use, so the change stopped.");
        return false;
      }
    }
    told_full_ = told_full_ || telling_full_;
    return true;
  }

  enum class Done { kGoOn, kEnded };

  // Arguments arrive as a JSON string and go through the same bounded parser as answers; an empty
  // string counts as no arguments. Each tool writes its text for the model into `result`. Only
  // finish and give_up can end the edit.
  Done use(const std::string& name, const std::string& raw_args, std::string& result) {
    json args;
    if (!raw_args.empty()) {
      auto parsed = parse_answer(raw_args);
      if (!parsed || !parsed->is_object()) {
        ++strikes_;
        result = "Your arguments weren't a JSON object. Send the call again.";
        return Done::kGoOn;
      }
      args = std::move(*parsed);
    } else {
      args = json::object();
    }
    std::string path = text_of(args, "path");
    if (name == "list_files") {
      log("Looking at the files");
      for (const auto& [p, data] : files_)
        result += p + " (" + std::to_string(data.size()) + " bytes)\n";
      if (result.empty()) result = "There are no files yet.";
    } else if (name == "read_file") {
      auto it = files_.find(path);
      if (it == files_.end()) {
        result = "There's no file " + path + ".";
      } else if (!valid_utf8(it->second) || it->second.find('\0') != std::string::npos) {
        log("Reading " + one_line(path, 100));
        result = path + " is a binary file of " + std::to_string(it->second.size()) + " bytes.";
      } else {
        log("Reading " + one_line(path, 100));
        // Example: a 250000-byte file shows its first 100000 bytes, passed through utf8_prefix,
        // followed by a note that it goes on.
        result = it->second.size() <= kReadLimit
                     ? it->second
                     : utf8_prefix(it->second.substr(0, kReadLimit), kReadLimit) +
                           "\n[the file goes on; it is too long to show whole]";
      }
    } else if (name == "write_file") {
      if (!args.contains("content") || !args["content"].is_string()) {
        ++strikes_;
        result = "write_file needs `path` and `content` as text.";
      } else if (!zip::safe_path(path)) {
        result = "\"" + path + "\" isn't a plain relative path inside the cartridge.";
      } else if (path == "quorv.js" && files_.count(path)) {
        result = "quorv.js is the SDK and stays as it is.";
      } else {
        std::string step = one_line(text_of(args, "step"), 120);
        // Computed before the write so the step reads "Adding" or "Changing" correctly.
        bool added = !files_.count(path);
        if (step.empty()) step = (added ? "Adding " : "Changing ") + one_line(path, 100);
        log(step);
        files_[path] = args["content"].get<std::string>();
        result = "Wrote " + path + ".";
      }
    } else if (name == "delete_file") {
      if (!files_.count(path)) {
        result = "There's no file " + path + ".";
      } else if (path == "quorv.js") {
        result = "quorv.js is the SDK and stays as it is.";
      } else {
        log("Removing " + one_line(path, 100));
        files_.erase(path);
        result = "Removed " + path + ".";
      }
    } else if (name == "finish") {
      return finish(text_of(args, "summary"), result);
    } else if (name == "give_up") {
      // The model's reason, cleaned to one line of at most 500, becomes the failure sentence.
      std::string reason = one_line(text_of(args, "reason"), 500);
      fail(reason.empty() ? "The AI couldn't make this change." : reason);
      return Done::kEnded;
    } else {
      ++strikes_;
      result = "There's no tool named " + name + ".";
    }
    return Done::kGoOn;
  }

  // Checks the files as an upload is checked; a refusal goes back to the model.
  Done finish(const std::string& summary, std::string& result) {
    log("Checking the draft");
    std::vector<zip::File> list;
    for (const auto& [p, data] : files_) list.push_back({p, data});
    // Index first, as packages usually are.
    std::stable_partition(list.begin(), list.end(),
                          [](const zip::File& f) { return f.path == "index.html"; });
    std::vector<zip::File> checked;
    try {
      // The archive here is uncompressed, so its own size limit would count bytes twice.
      zip::Limits limits;
      // max_package is set 1 MiB above max_total, so the uncompressed archive can hold everything
      // max_total allows plus room for its headers.
      limits.max_package = limits.max_total + 1024 * 1024;
      checked = zip::read_package(zip::write(list), limits);
    } catch (const ApiError& e) {
      // Up to two refusals go back to the model as tool results; the third ends the edit with the
      // check's message.
      if (++refusals_ >= kMaxRefusals) {
        fail(
            std::string("The AI's change kept breaking the cartridge rules, so nothing changed: ") +
            e.what());
        return Done::kEnded;
      }
      log("Fixing what the check refused");
      result =
          std::string("The files were refused: ") + e.what() + " Fix this and call finish again.";
      return Done::kGoOn;
    }
    try {
      // A false from ai_draft means the edit is no longer running, so the run just stops. An
      // ApiError while saving fails the edit with its message.
      if (!w_.store_.edits().ai_draft(job_.edit, checked, one_line(summary, 2000), now_ms()))
        slot_.cancel = true;
      else if (auto* m = ops::metrics())
        m->ai_edit_ended("draft_ready");
    } catch (const ApiError& e) {
      fail(e.what());
    }
    // The draft path ends the edit whether or not the draft was saved.
    return Done::kEnded;
  }

  AiWorker& w_;
  AiWorker::Slot& slot_;
  const AiJob& job_;
  std::map<std::string, std::string> files_;
  json messages_;
  std::string last_step_;
  size_t size_ = 0;            // bytes of messages_ as sent
  size_t answer_bytes_ = 0;    // tool results shown whole for the current answer
  bool telling_full_ = false;  // this answer tells the model the change's share is used up
  bool told_full_ = false;     // an earlier answer did
  // Set on the first usable answer; it gates ai_start and the "Waiting" step.
  bool started_ = false;
  int64_t tokens_ = 0;
  // Counts bad answers and bad calls across the whole edit; it is never reset.
  int strikes_ = 0;
  int refusals_ = 0;
  // Starting at 0 makes the first cancelled() ask the store at once.
  int64_t last_check_ = 0;
};

// Creates at least one slot and thread even when ai_running is zero or negative. All slots exist
// before any thread starts, and each Slot's address stays fixed because slots_ holds unique_ptrs.
AiWorker::AiWorker(const Settings& settings, Store& store, std::string key)
    : s_(settings),
      store_(store),
      client_(settings.ai_url, std::move(key), settings.ai_timeout, kMaxAnswer) {
  int n = std::max(1, s_.ai_running);
  for (int i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
  for (auto& slot : slots_) threads_.emplace_back([this, s = slot.get()] { loop(*s); });
}

// Flags every slot under the lock so running calls are abandoned at their next progress poll, then
// joins the threads. An edit in flight ends without a failure record.
AiWorker::~AiWorker() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    for (auto& slot : slots_) slot->cancel = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// A counter rather than a flag, so each thread sees a wake even when several came while it was
// busy.
void AiWorker::wake() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

// Only the slot running that edit is flagged; an edit still queued isn't touched here.
void AiWorker::stop(const std::string& edit) {
  {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_)
      if (slot->edit == edit) slot->cancel = true;
  }
  cv_.notify_all();
}

// Sleeps up to ms, waking early on shutdown or on this slot's cancel; true means carry on.
bool AiWorker::pause(Slot& slot, int64_t ms) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return quit_ || slot.cancel.load(); });
  return !quit_ && !slot.cancel;
}

// After a wake or the one-second tick, claims edits until none is left and runs each to its end on
// this thread.
void AiWorker::loop(Slot& slot) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Queued edits are also looked for every second: a stop or a finished edit elsewhere
      // may have let one through.
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return quit_ || wakes_ != seen; });
      if (quit_) return;
      seen = wakes_;
    }
    for (;;) {
      std::optional<AiJob> job;
      try {
        // ai_claim is passed the running limit. A failure is logged and treated as nothing to
        // claim.
        job = store_.edits().ai_claim(s_.ai_running, now_ms());
      } catch (const std::exception& e) {
        log::error("ai: claiming an edit failed", {{"error", e.what()}});
      }
      if (!job) break;
      {
        std::lock_guard lock(mu_);
        if (quit_) return;  // the claim is released at the next start
        // slot.edit lets stop find this run. cancel is reset because it may still be set from the
        // previous edit.
        slot.edit = job->edit;
        slot.cancel = false;
      }
      try {
        EditRun(*this, slot, *job).run();
      } catch (const std::exception& e) {
        log::error("ai: an edit failed", {{"edit", job->edit}, {"error", e.what()}});
        // An exception from run fails the edit with a general sentence; a failure while recording
        // that is ignored.
        try {
          store_.edits().ai_fail(
              job->edit, "Something went wrong on our side, so the change stopped.", now_ms());
        } catch (const std::exception&) {
        }
      }
      // What a long conversation held goes back to the system, not just to the heap.
      malloc_trim(0);
      // The lock is held while edit is cleared, so stop can't flag this slot for an edit that has
      // already finished.
      std::lock_guard lock(mu_);
      slot.edit.clear();
      if (quit_) return;
    }
  }
}

}  // namespace qv
