/*
 * Registers the link schemes with the desktop for this user. A copy that no package installed, or
 * an AppImage, writes its own desktop entry under the user's applications folder and then makes it
 * the default handler in the user's mimeapps.list. A packaged copy writes no entry and only points
 * the defaults at the package's entry. The file helpers turn GLib errors into std::runtime_error,
 * so each failure they see reaches the caller of register_link_schemes.
 */
#include "link_scheme.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <stdexcept>

#include "desktop_entry.h"
#include "gobj.h"

namespace qv {

namespace {

void write_file(const std::string& path, const std::string& text) {
  ErrorOut error;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), error)) {
    throw std::runtime_error(error.message());
  }
}

std::string read_file_or_empty(const std::string& path) {
  char* raw = nullptr;
  gsize size = 0;
  ErrorOut error;
  if (!g_file_get_contents(path.c_str(), &raw, &size, error)) {
    // A missing file reads as empty, so the first registration builds mimeapps.list from nothing;
    // every other read error throws.
    if (g_error_matches(*static_cast<GError**>(error), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return {};
    throw std::runtime_error(error.message());
  }
  // The buffer that g_file_get_contents allocated is held by GChars while it is copied into the
  // returned string.
  GChars owned(raw);
  return std::string(raw, size);
}

void make_dir(const std::string& dir) {
  // Mode 0700 applies to each folder created here, parents included; a folder that already exists
  // is not an error.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot create " + dir + ": " + g_strerror(errno));
  }
}

}  // namespace

std::string handler_desktop_id(const Config& config) { return config.app_id + ".links.desktop"; }

std::string packaged_desktop_id(const Config& config) { return config.app_id + ".desktop"; }

namespace {

// set_default_handler runs once per configured scheme on the whole text, so every scheme ends up
// pointing at id. The file is written only when the text changed, so later starts with nothing new
// leave it untouched.
void make_default(const Config& config, const std::string& id) {
  std::string config_dir = g_get_user_config_dir();
  make_dir(config_dir);
  std::string list_path = config_dir + "/mimeapps.list";
  std::string list = read_file_or_empty(list_path);
  std::string updated = list;
  for (const auto& scheme : config.deep_link_schemes) {
    updated = set_default_handler(updated, "x-scheme-handler/" + scheme, id);
  }
  if (updated != list) write_file(list_path, updated);
}

}  // namespace

void register_link_schemes(const Config& config, const std::string& exe,
                           const std::string& install_kind) {
  // An AppImage takes the portable branch, like a copy that no package installed.
  if (!install_kind.empty() && install_kind != "appimage") {
    // The package's own entry handles the links; a per-user one would shadow it. A default
    // that an earlier portable copy set is pointed back at the package's entry.
    make_default(config, packaged_desktop_id(config));
    return;
  }
  // handler_desktop_entry is built from exe, so an empty path is refused before anything is
  // written.
  if (exe.empty()) throw std::runtime_error("the executable's path is unknown");
  std::string apps = std::string(g_get_user_data_dir()) + "/applications";
  make_dir(apps);
  std::string id = handler_desktop_id(config);
  // The entry is written before it is made the default, so mimeapps.list never names an entry that
  // doesn't exist yet. Rewriting it at each start keeps its path current after a move.
  write_file(apps + "/" + id, handler_desktop_entry(exe, config.app_id, config.deep_link_schemes));
  make_default(config, id);
}

}  // namespace qv
