// Update checks, downloads and installs: HTTP through libsoup on the GLib loop.
#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <functional>
#include <iostream>

#include "gobj.h"
#include "install.h"
#include "minisign.h"
#include "release.h"
#include "services.h"

namespace qv {

namespace {

// kMaxFeed is 1,048,576 bytes and kMaxDownload is 268,435,456 bytes. Both caps are checked before
// each append, so a body never grows past them. Reads ask for 64 KiB at a time, so a 10 MiB
// package takes about 160 reads.
constexpr std::size_t kMaxFeed = 1 << 20;         // a release document is small
constexpr std::size_t kMaxDownload = 256u << 20;  // far above any executable we ship
constexpr gsize kChunk = 64 * 1024;

// on_feed stores one Pending in ctx.resources under the number it hands the page. Only a download
// that passes every check fills verified, so install treats an empty vector as "not downloaded
// yet".
struct Pending {
  Release release;
  std::vector<std::uint8_t> verified;  // set once downloaded and checked
};

// The four commands capture one Updater through a shared_ptr, so they share one session; ctx is
// set in updater_commands before any command can run.
struct Updater {
  HostContext* ctx;
  GPtr<SoupSession> session;

  // The session is made on first use, so a host that never checks or downloads never creates one.
  // Both timeouts are 60 seconds, and the agent reads "Quorvane/" plus the configured version.
  SoupSession* soup() {
    if (!session) {
      session = adopt(soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, nullptr));
      std::string agent = "Quorvane/" + ctx->config.version;
      soup_session_set_user_agent(session.get(), agent.c_str());
    }
    return session.get();
  }
};

// One GET whose body is read in chunks, with a size cap and optional progress.
struct Fetch {
  GPtr<SoupMessage> msg;
  GPtr<GInputStream> stream;
  std::string body;
  // The body limit in bytes; zero would refuse any non-empty answer.
  std::size_t cap = 0;
  // Runs once the headers are in, with the Content-Length when it is positive and nullopt
  // otherwise.
  std::function<void(std::optional<goffset>)> on_start;
  std::function<void(std::size_t)> on_chunk;
  // Called once: an empty error means the body is complete (the status may still be bad).
  std::function<void(Fetch&, std::string error)> done;
};

// Declared ahead because on_read and read_more call each other, one read per turn of the loop.
void read_more(std::unique_ptr<Fetch> f);

// The Fetch travels through GLib as a raw pointer and is taken back into a unique_ptr here. Any
// return that does not pass it on to read_more deletes it right after done has run.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> f(static_cast<Fetch*>(data));
  ErrorOut error;
  GBytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error));
  if (!chunk) {
    f->done(*f, std::string("reading the answer failed: ") + error.message());
    return;
  }
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
  // A zero-byte read is the end of the stream, so the body is complete.
  if (size == 0) {
    f->done(*f, {});
    return;
  }
  // The check comes before the append. With 1,048,000 bytes held and a 65,536-byte chunk,
  // 1,113,536 is more than 1,048,576, so the fetch fails without storing the chunk.
  if (f->body.size() + size > f->cap) {
    f->done(*f, "the answer is larger than " + std::to_string(f->cap) + " bytes");
    return;
  }
  f->body.append(bytes, size);
  if (f->on_chunk) f->on_chunk(size);
  read_more(std::move(f));
}

// The stream is read out before f.release() appears in the call, because the order in which
// arguments are evaluated is unspecified; the callback then owns the Fetch.
void read_more(std::unique_ptr<Fetch> f) {
  GInputStream* stream = f->stream.get();
  g_input_stream_read_bytes_async(stream, kChunk, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  f.release());
}

// A transport failure ends the fetch here. The HTTP status is not checked at this point but left
// to done, which sees both the message and the body.
void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> f(static_cast<Fetch*>(data));
  ErrorOut error;
  f->stream = adopt(soup_session_send_finish(SOUP_SESSION(source), result, error));
  if (!f->stream) {
    f->done(*f, error.message());
    return;
  }
  if (f->on_start) {
    SoupMessageHeaders* h = soup_message_get_response_headers(f->msg.get());
    // A missing or zero length both become nullopt through the length > 0 test.
    goffset length = soup_message_headers_get_content_length(h);
    f->on_start(length > 0 ? std::optional<goffset>(length) : std::nullopt);
  }
  read_more(std::move(f));
}

// As in read_more, the message is read before ownership goes to the callback.
void start_fetch(SoupSession* session, std::unique_ptr<Fetch> f) {
  SoupMessage* msg = f->msg.get();
  soup_session_send_async(session, msg, G_PRIORITY_DEFAULT, nullptr, on_sent, f.release());
}

// This gives "404 Not Found", or just "404" when the server sent no reason phrase.
std::string status_text(SoupMessage* msg) {
  const char* reason = soup_message_get_reason_phrase(msg);
  return std::to_string(soup_message_get_status(msg)) +
         (reason && *reason ? std::string(" ") + reason : "");
}

// Only 2xx counts; a 3xx that reaches here is a failure.
bool ok_status(SoupMessage* msg) {
  guint s = soup_message_get_status(msg);
  return s >= 200 && s < 300;
}

// The platform and architecture are fixed, while the version and bundle type come from the running
// host. The feed URL, the release choice and the signed claims all use this one target.
FeedTarget feed_target(const HostContext& ctx) {
  return {"linux", "x86_64", ctx.config.version, ctx.bundle_type};
}

// Shared by every callback in the chain so the job lives until it is answered. next is the index
// of the URL to try, and last_error keeps the newest failure for the final rejection.
struct CheckJob {
  std::shared_ptr<Updater> up;
  ReplyPtr reply;
  std::vector<std::string> urls;
  std::size_t next = 0;
  std::string last_error;
  std::vector<std::pair<std::string, std::string>> headers;
};

void check_next(std::shared_ptr<CheckJob> job);

// Transport errors and non-2xx answers move on to the next endpoint. A 204 resolves null at once,
// without asking the other endpoints. An exception while reading the release rejects at once as
// well.
void on_feed(const std::shared_ptr<CheckJob>& job, Fetch& f, const std::string& error) {
  if (!error.empty()) {
    job->last_error = "The update feed could not be reached: " + error;
    check_next(job);
    return;
  }
  SoupMessage* msg = f.msg.get();
  if (soup_message_get_status(msg) == SOUP_STATUS_NO_CONTENT) {
    job->reply->resolve(nullptr);
    return;
  }
  if (!ok_status(msg)) {
    job->last_error = "The update feed answered " + status_text(msg);
    check_next(job);
    return;
  }
  HostContext& ctx = *job->up->ctx;
  try {
    std::optional<Release> offered = read_release(f.body, feed_target(ctx));
    // No release for this target, or one that is not newer than the running version, both answer
    // null, meaning no update.
    if (!offered || !is_update(*offered, ctx.config.version)) {
      job->reply->resolve(nullptr);
      return;
    }
    Release& r = *offered;
    // The post-increment hands out a fresh number; the page passes it back as rid to download and
    // install.
    std::uint32_t rid = ctx.next_resource++;
    json answer = {{"rid", rid},
                   {"available", true},
                   {"currentVersion", ctx.config.version},
                   {"version", r.version},
                   {"rawJson", r.raw}};
    if (r.pub_date) answer["date"] = *r.pub_date;
    if (r.notes) answer["body"] = *r.notes;
    ctx.resources[rid] = std::make_shared<Pending>(Pending{std::move(r), {}});
    job->reply->resolve(answer);
  } catch (const std::exception& e) {
    job->reply->reject(e.what());
  }
}

// Endpoints are tried in configured order until one answers. For example, if the first answers 500
// and the second cannot be reached, the rejection carries the second's error. With no endpoints at
// all, last_error is empty and the fixed message is used.
void check_next(std::shared_ptr<CheckJob> job) {
  if (job->next >= job->urls.size()) {
    job->reply->reject(job->last_error.empty() ? "No update endpoint is configured"
                                               : job->last_error);
    return;
  }
  const std::string& url = job->urls[job->next++];
  SoupMessage* raw = soup_message_new("GET", url.c_str());
  // An address libsoup cannot parse counts as a failed endpoint, and the chain goes on by
  // recursion.
  if (!raw) {
    job->last_error = "The update endpoint is not a valid address: " + url;
    check_next(job);
    return;
  }
  auto f = std::make_unique<Fetch>();
  f->msg = adopt(raw);
  f->cap = kMaxFeed;
  SoupMessageHeaders* h = soup_message_get_request_headers(raw);
  bool has_accept = false;
  // The page's headers replace same-named defaults. Accept is matched without regard to case, and
  // application/json is added only when the page gave none.
  for (const auto& [name, value] : job->headers) {
    soup_message_headers_replace(h, name.c_str(), value.c_str());
    has_accept |= g_ascii_strcasecmp(name.c_str(), "accept") == 0;
  }
  if (!has_accept) soup_message_headers_replace(h, "Accept", "application/json");
  // Capturing job keeps the job alive while the request is in flight.
  f->done = [job](Fetch& fetch, std::string error) { on_feed(job, fetch, error); };
  start_fetch(job->up->soup(), std::move(f));
}

// The pending update the page names by number; null (after answering) when it is gone.
std::shared_ptr<Pending> pending_for(HostContext& ctx, const json& args, const ReplyPtr& reply) {
  // at and get throw when rid is missing or is not an unsigned number.
  auto rid = args.at("rid").get<std::uint32_t>();
  auto it = ctx.resources.find(rid);
  if (it == ctx.resources.end()) {
    reply->reject("The update was closed");
    return nullptr;
  }
  return std::static_pointer_cast<Pending>(it->second);
}

// Downloads and verifies; `then` runs with the verified bytes kept in `pending`.
void download(const std::shared_ptr<Updater>& up, std::shared_ptr<Pending> pending,
              std::optional<std::string> progress, ReplyPtr reply, std::function<void()> then) {
  HostContext& ctx = *up->ctx;
  SoupMessage* raw = soup_message_new("GET", pending->release.url.c_str());
  if (!raw) {
    reply->reject("The update's address is not valid: " + pending->release.url);
    return;
  }
  auto f = std::make_unique<Fetch>();
  f->msg = adopt(raw);
  f->cap = kMaxDownload;
  // Events go out only when the page named a channel. They come in order: Started, one Progress
  // per chunk, then Finished after verification.
  if (progress) {
    std::string event = *progress;
    f->on_start = [&ctx, event](std::optional<goffset> length) {
      ctx.emit(event, {{"event", "Started"},
                       {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
    };
    f->on_chunk = [&ctx, event](std::size_t n) {
      ctx.emit(event, {{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
  }
  // The steps run in order: transport error, HTTP status, then the signature over the exact body
  // with the configured key, then the signed claims against the release and target, then the
  // newer-version test again. The bytes are kept only after all of them pass.
  f->done = [&ctx, pending, progress, reply, then](Fetch& fetch, std::string error) {
    if (!error.empty()) {
      reply->reject("The update could not be downloaded: " + error);
      return;
    }
    if (!ok_status(fetch.msg.get())) {
      reply->reject("The update could not be downloaded: the server answered " +
                    status_text(fetch.msg.get()));
      return;
    }
    try {
      std::string sig = decode_signature_setting(pending->release.signature);
      auto data =
          std::span(reinterpret_cast<const std::uint8_t*>(fetch.body.data()), fetch.body.size());
      std::string trusted = verify_minisign(data, sig, ctx.config.updater_key);
      check_signed_claims(trusted, pending->release, feed_target(ctx));
      if (!is_update(pending->release, ctx.config.version)) {
        throw UpdateError("the update is not newer than the running version");
      }
      // verified is set only here, after every check has passed.
      pending->verified.assign(data.begin(), data.end());
    } catch (const std::exception& e) {
      reply->reject(e.what());
      return;
    }
    if (progress) ctx.emit(*progress, {{"event", "Finished"}});
    then();
  };
  start_fetch(up->soup(), std::move(f));
}

constexpr const char* kDebType = "application/vnd.debian.binary-package";

// Keeps the verified package where the person can find it: one file, the newest.
std::string save_package(const HostContext& ctx, const Pending& pending) {
  std::string dir =
      std::string(g_get_user_cache_dir()) + "/" + ctx.config.app_id + "/updates";
  // g_mkdir_with_parents also succeeds when the folder already exists.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    throw std::runtime_error("Cannot keep the update: " + dir + ": " + g_strerror(errno));
  }
  if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(d)) {
      if (g_str_has_suffix(name, ".deb")) g_unlink((dir + "/" + name).c_str());
    }
    g_dir_close(d);
  }
  // The version passed the semantic-version check, so it is safe in a file name.
  std::string path = dir + "/quorvane_" + pending.release.version + "_amd64.deb";
  ErrorOut error;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(pending.verified.data()),
                           static_cast<gssize>(pending.verified.size()), error)) {
    throw std::runtime_error("Cannot keep the update: " + std::string(error.message()));
  }
  return path;
}

// A packaged copy hands the verified package to the system's installer and ends, as an
// installer that replaces the program would have it.
void hand_over_package(HostContext& ctx, Pending& pending, const ReplyPtr& reply) {
  // path stays empty when save_package throws, so the generic message then names no file.
  std::string path;
  try {
    path = save_package(ctx, pending);
    open_with_default_program(ctx, path, kDebType);
  } catch (const NoDefaultProgram&) {
    // path is set here, since the default-program call runs only after save_package has returned.
    reply->reject("No software installer was found. The update is saved as " +
                  path + "; install it with: sudo apt install " + path);
    return;
  } catch (const std::exception& e) {
    std::string where = path.empty() ? "" : " The update is saved as " + path + ".";
    reply->reject(std::string(e.what()) + "." + where);
    return;
  }
  std::cerr << "quorvane: handed version " << pending.release.version << " to the installer ("
            << path << ")\n";
  // The flag is set and the call answered before the quit, so the page gets its reply before the
  // loop ends.
  ctx.handed_over = true;
  reply->resolve(nullptr);
  if (ctx.app) g_application_quit(G_APPLICATION(ctx.app));
}

// The target decides between handing a package to the system installer and replacing the
// executable at ctx.exe_path in place. Only the package route quits the app.
void install(HostContext& ctx, Pending& pending, const ReplyPtr& reply) {
  if (pending.verified.empty()) {
    reply->reject("The update has not been downloaded");
    return;
  }
  if (installs_through_package(feed_target(ctx))) {
    hand_over_package(ctx, pending, reply);
    return;
  }
  try {
    install_executable(ctx.exe_path, pending.verified);
  } catch (const std::exception& e) {
    reply->reject(e.what());
    return;
  }
  std::cerr << "quorvane: installed version " << pending.release.version << " at " << ctx.exe_path
            << "\n";
  reply->resolve(nullptr);
}

// A missing or null onEvent means no progress events. A value that is not a string makes get
// throw, and a name without the prefix throws std::invalid_argument.
std::optional<std::string> progress_event(const json& args) {
  auto it = args.find("onEvent");
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::string name = it->get<std::string>();
  // Progress goes to the page's own channel only, never to another event.
  if (!name.starts_with("updater://progress/")) throw std::invalid_argument("bad progress channel");
  return name;
}

}  // namespace

Commands updater_commands(HostContext& ctx) {
  auto up = std::make_shared<Updater>();
  up->ctx = &ctx;
  return {
      {"check",
       [up](const json& args, ReplyPtr reply) {
         auto job = std::make_shared<CheckJob>();
         job->up = up;
         job->reply = std::move(reply);
         if (auto h = args.find("headers"); h != args.end() && h->is_object()) {
           for (const auto& [name, value] : h->items()) {
             job->headers.emplace_back(name, value.get<std::string>());
           }
         }
         for (const auto& tmpl : up->ctx->config.updater_endpoints) {
           job->urls.push_back(endpoint_url(tmpl, feed_target(*up->ctx)));
         }
         check_next(job);
       }},
      {"download",
       [up](const json& args, ReplyPtr reply) {
         auto pending = pending_for(*up->ctx, args, reply);
         if (!pending) return;
         // progress_event runs before download, so a bad channel throws before any request is
         // sent.
         download(up, pending, progress_event(args), reply, [reply] { reply->resolve(nullptr); });
       }},
      {"install",
       [up](const json& args, ReplyPtr reply) {
         if (auto pending = pending_for(*up->ctx, args, reply)) install(*up->ctx, *pending, reply);
       }},
      {"download_and_install",
       [up](const json& args, ReplyPtr reply) {
         auto pending = pending_for(*up->ctx, args, reply);
         if (!pending) return;
         // The continuation holds pending by shared_ptr, so the verified bytes stay alive for
         // install even if the resource entry is removed meanwhile.
         HostContext* ctx = up->ctx;
         download(up, pending, progress_event(args), reply,
                  [ctx, pending, reply] { install(*ctx, *pending, reply); });
       }},
  };
}

}  // namespace qv
