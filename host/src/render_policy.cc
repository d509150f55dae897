// Workaround: with no GPU, Mesa's software GL makes WebKit's compositing and GTK's GL
// renderer slower than plain drawing (measured by bench/host-start). Goes when WebKit picks
// this by itself on software GL.
#include "render_policy.h"

#include <dirent.h>
#include <glib.h>

#include <cstring>
#include <string_view>

namespace qv {

namespace {

bool has_render_node() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool prefer_software_rendering() {
  const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  bool software = !has_render_node() || (forced && std::string_view(forced) != "0");
  if (software) g_setenv("GSK_RENDERER", "cairo", /*overwrite=*/FALSE);
  return software;
}

}  // namespace qv
