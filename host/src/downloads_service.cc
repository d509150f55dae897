// Files the shell saves for the person (their data), in the download folder, never over another.
#include <glib.h>

#include "downloads.h"
#include "services.h"

namespace qv {

namespace {

// The largest file the page may hand over in one call.
constexpr size_t kMaxBytes = 256u << 20;

std::string download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  // No folder of the person's choosing: the one xdg-user-dirs would make.
  return std::string(g_get_home_dir()) + "/Downloads";
}

// The path as a person reads it: "~/Downloads/…" under the home folder.
std::string shown(const std::string& path) {
  std::string home = g_get_home_dir();
  if (!home.empty() && home != "/" && path.rfind(home + "/", 0) == 0) {
    std::string out = "~";
    out.append(path, home.size());
    return out;
  }
  return path;
}

}  // namespace

Commands downloads_commands(HostContext&) {
  return {
      {"save",
       [](const json& args, ReplyPtr reply) {
         std::string name = string_arg(args, "name");
         std::string text = string_arg(args, "text");
         if (text.size() > kMaxBytes) {
           reply->reject("That file is too big to save.");
           return;
         }
         try {
           std::string path = save_new_file(download_folder(), name, text);
           reply->resolve(json{{"path", path}, {"shown", shown(path)}});
         } catch (const SaveError& e) {
           reply->reject(e.what());
         }
       }},
  };
}

}  // namespace qv
