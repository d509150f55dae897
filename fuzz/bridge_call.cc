// Page-to-host calls as the webview hands them over: parsed, checked and dispatched.
#include <cstdlib>

#include "bridge_core.h"

namespace {

constexpr std::string_view kKey = "0123456789abcdefghij";

struct CountingReply : qv::Reply {
  int answers = 0;
  void send_value(const qv::json&) override { ++answers; }
  void send_error(std::string_view) override { ++answers; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::Registry registry = [] {
    qv::Registry r;
    // A handler that answers from its arguments, as the real ones do.
    r.bind("app", {{"version", [](const qv::json& args, qv::ReplyPtr reply) {
                      reply->resolve(args.dump());
                    }}});
    return r;
  }();
  static const qv::PermissionSet permissions = registry.permission_set();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = qv::parse_call(text);
  if (auto* call = std::get_if<qv::Call>(&parsed)) {
    if (!call->args.is_object()) std::abort();
    qv::split_command(call->cmd);
  }
  for (const char* page : {"host://localhost/index.html", "https://evil.test/"}) {
    auto reply = std::make_shared<CountingReply>();
    qv::dispatch(registry, permissions, kKey, text, {page, "main"}, reply, [](std::string_view) {});
    if (reply->answers != 1) std::abort();  // every call is answered exactly once
  }
  return 0;
}
