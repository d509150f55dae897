// Cloud cartridges kept for offline use: the page names a cartridge it opened and the
// service's signed package address; the host downloads the package itself (libsoup, on
// the GLib loop), checks it with the package rules and keeps it unpacked.
#include <libsoup/soup.h>

#include <iostream>
#include <set>

#include "cart_cache.h"
#include "gobj.h"
#include "services.h"

namespace qv {

namespace {

// The size asked for in each asynchronous read of the body.
constexpr gsize kChunk = 64 * 1024;

// g_get_real_time gives microseconds; dividing by 1000 gives the milliseconds that
// CachedCart::opened holds.
int64_t now_ms() { return g_get_real_time() / 1000; }

void log_line(const std::string& line) { std::cerr << "quorvane: " << line << "\n"; }

// Shared by the opened handler and every Download: the session is made on first use, and running
// holds the key of each download in flight so the same version isn't fetched twice at once.
struct Downloads {
  HostContext* ctx;
  GPtr<SoupSession> session;
  std::set<std::string> running;  // "<id>/<version>"

  SoupSession* soup() {
    if (!session) {
      session = adopt(soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, nullptr));
      std::string agent = "Quorvane/" + ctx->config.version;
      soup_session_set_user_agent(session.get(), agent.c_str());
    }
    return session.get();
  }
};

struct Download {
  std::shared_ptr<Downloads> owner;
  std::string id;
  int64_t version;
  std::string service;  // the service the package came from
  GPtr<SoupMessage> msg;
  GPtr<GInputStream> stream;
  std::string body;

  // Whatever path ends a download, destroying the Download frees its key in running, so a later
  // open can try again.
  ~Download() { owner->running.erase(id + "/" + std::to_string(version)); }
};

// finish takes ownership, so the Download and its running key go when it returns, on every path.
void finish(std::unique_ptr<Download> d, const std::string& error) {
  HostContext& ctx = *d->owner->ctx;
  if (!error.empty()) {
    log_line("keeping " + d->id + " for offline use failed: " + error);
    return;
  }
  guint status = soup_message_get_status(d->msg.get());
  if (status < 200 || status > 299) {
    log_line("keeping " + d->id + " for offline use failed: the service answered " +
             std::to_string(status));
    return;
  }
  // The person may have changed service while the package travelled.
  if (!ctx.carts || ctx.carts->service() != d->service) return;
  try {
    ctx.carts->store(d->id, d->version, d->body, now_ms());
  } catch (const std::exception& e) {
    log_line("refused the package of " + d->id + ": " + e.what());
  }
}

void read_more(std::unique_ptr<Download> d);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // The Download was released into the callback's data; taking it back here means every return
  // frees it unless it is handed on.
  std::unique_ptr<Download> d(static_cast<Download*>(data));
  ErrorOut error;
  GBytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error));
  if (!chunk) return finish(std::move(d), error.message());
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
  // A read of zero bytes is the end of the stream and finishes with no error.
  if (size == 0) return finish(std::move(d), {});
  // Checked before appending, so the body never grows past max_package.
  if (d->body.size() + size > package::Limits{}.max_package)
    return finish(std::move(d), "the package is larger than a package may be");
  d->body.append(bytes, size);
  read_more(std::move(d));
}

void read_more(std::unique_ptr<Download> d) {
  GInputStream* stream = d->stream.get();
  // Ownership goes to GLib as a raw pointer until on_read takes it back.
  g_input_stream_read_bytes_async(stream, kChunk, G_PRIORITY_LOW, nullptr, on_read, d.release());
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Download> d(static_cast<Download*>(data));
  ErrorOut error;
  d->stream = adopt(soup_session_send_finish(SOUP_SESSION(source), result, error));
  if (!d->stream) return finish(std::move(d), error.message());
  read_more(std::move(d));
}

// The address must be on the service this host talks to.
bool on_service(const HostContext& ctx, const std::string& url) {
  // The URL must start with api_base followed by '/' and at least one more character, so a host
  // name that only begins with api_base's text is refused; spaces, tabs, line breaks and '#'
  // refuse it too.
  const std::string& base = ctx.config.api_base;
  return url.size() > base.size() + 1 && url.compare(0, base.size(), base) == 0 &&
         url[base.size()] == '/' && url.find_first_of(" \r\n\t#") == std::string::npos;
}

json describe(const HostContext& ctx, const CachedCart& c) {
  return {{"id", c.id},
          {"version", c.version},
          {"url", cart_address(ctx.cart_key, c.id, c.version, c.entry)},
          {"icon_url", c.icon ? json(cart_address(ctx.cart_key, c.id, c.version, *c.icon))
                              : json(nullptr)}};
}

std::string id_arg(const json& args) {
  std::string id = string_arg(args, "id");
  if (!valid_cart_id(id)) throw std::invalid_argument("`id` is not a cartridge id");
  return id;
}

}  // namespace

Commands cartridge_commands(HostContext& ctx) {
  // Held by the handler and by each Download, so it lives as long as either.
  auto downloads = std::make_shared<Downloads>();
  downloads->ctx = &ctx;
  return {
      // A cartridge opened: kept when it is new here, and marked as just opened.
      {"opened",
       [&ctx, downloads](const json& args, ReplyPtr reply) {
         std::string id = id_arg(args);
         // Without a cache the answer is always that nothing is kept.
         if (!ctx.carts) return reply->resolve(json{{"cached", false}});
         // A missing version reads as 0, which matches no kept copy and is refused below.
         int64_t version = args.value("version", int64_t{0});
         if (ctx.carts->has(id, version)) {
           ctx.carts->touch(id, now_ms());
           return reply->resolve(json{{"cached", true}});
         }
         std::string url = args.contains("package") && args["package"].is_string()
                               ? args["package"].get<std::string>()
                               : "";
         if (version <= 0 || url.empty()) return reply->resolve(json{{"cached", false}});
         // The invalid_argument reaches dispatch, which rejects the call as having invalid
         // arguments.
         if (!on_service(ctx, url))
           throw std::invalid_argument("the package address isn't on the service");
         // Binds the cache to the current service, dropping copies from another one before the
         // download starts.
         ctx.carts->belong_to(ctx.config.api_base);
         std::string key = id + "/" + std::to_string(version);
         // insert fails when this version is already downloading, and then nothing new starts.
         if (downloads->running.insert(key).second) {
           SoupMessage* raw = soup_message_new("GET", url.c_str());
           if (!raw) {
             downloads->running.erase(key);
             throw std::invalid_argument("the package address isn't an address");
           }
           auto d = std::make_unique<Download>();
           d->owner = downloads;
           d->id = id;
           d->version = version;
           d->service = ctx.config.api_base;
           d->msg = adopt(raw);
           SoupSession* session = downloads->soup();
           soup_session_send_async(session, raw, G_PRIORITY_LOW, nullptr, on_sent, d.release());
         }
         // The reply doesn't wait for the download; the copy is kept later, in finish.
         reply->resolve(json{{"cached", false}});
       }},
      // The kept copy of a cartridge, checked again, or null.
      {"lookup",
       [&ctx](const json& args, ReplyPtr reply) {
         std::string id = id_arg(args);
         auto c = ctx.carts ? ctx.carts->find(id) : std::nullopt;
         reply->resolve(c ? describe(ctx, *c) : json(nullptr));
       }},
      {"list",
       [&ctx](const json&, ReplyPtr reply) {
         json out = json::array();
         if (ctx.carts)
           for (const auto& c : ctx.carts->list()) out.push_back(describe(ctx, c));
         reply->resolve(out);
       }},
      // Every copy whose cartridge the page no longer lists leaves.
      {"keep",
       [&ctx](const json& args, ReplyPtr reply) {
         if (!args.contains("ids") || !args["ids"].is_array())
           throw std::invalid_argument("`ids` must be a list");
         std::set<std::string> ids;
         // Entries that aren't strings are ignored.
         for (const auto& v : args["ids"])
           if (v.is_string()) ids.insert(v.get<std::string>());
         // Answers how many copies keep_only dropped, or 0 without a cache.
         reply->resolve(ctx.carts ? ctx.carts->keep_only(ids) : 0);
       }},
      {"clear",
       [&ctx](const json&, ReplyPtr reply) {
         if (ctx.carts) ctx.carts->clear();
         reply->resolve(nullptr);
       }},
  };
}

}  // namespace qv
