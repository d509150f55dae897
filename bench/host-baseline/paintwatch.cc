// Starts a program and watches its window from outside, so the program needs no option of
// its own: reports the time from exec to the first frame that shows content, then, after
// an idle wait, the memory of the program and all of its processes, then stops them.
//
//   paintwatch <idle-ms> <timeout-ms> <program> [args...]
//
// Prints one JSON line: {"first_paint_ms", "rss_kib", "pss_kib", "processes"} or {"error"}.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A frame "shows content" once the window holds more than a few distinct colours:
// an empty window or a blank page has one or two.
bool shows_content(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height && colours.size() < 64; y += 3) {
    for (int x = 0; x < a.width && colours.size() < 64; x += 3) {
      colours.insert(XGetPixel(img, x, y));
    }
  }
  XDestroyImage(img);
  if (std::getenv("PAINTWATCH_TRACE")) std::fprintf(stderr, "frame: %zu colours\n", colours.size());
  return colours.size() >= 24;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    all.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, ppid] : all) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

long smaps_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

Window find_toplevel(Display* d, Window root) {
  Window r, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &r, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width >= 300 &&
          a.height >= 300 && !a.override_redirect) {
        found = children[i];
      }
    }
    if (children) XFree(children);
  }
  return found;
}

int fail(const char* why) {
  std::printf("{\"error\":\"%s\"}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: paintwatch <idle-ms> <timeout-ms> <program> [args...]");
  int idle_ms = std::atoi(argv[1]);
  int timeout_ms = std::atoi(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no display");
  // The watched window may go away between two requests; that is not our error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int damage_event, damage_error;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) return fail("no DAMAGE extension");
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[3], argv + 3);
    _exit(127);
  }

  Window win = 0;
  Damage damage = 0;
  double first_paint = -1;
  int fd = ConnectionNumber(d);
  while (first_paint < 0 && ms_since(t0) < timeout_ms) {
    if (!XPending(d)) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      timeval tv{0, 20000};
      select(fd + 1, &set, nullptr, nullptr, &tv);
      if (!XPending(d)) {
        // Nothing reported; a window may have appeared before we could subscribe to it.
        if (!win && (win = find_toplevel(d, root))) {
          damage = XDamageCreate(d, win, XDamageReportNonEmpty);
          if (shows_content(d, win)) first_paint = ms_since(t0);
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return fail("the program exited");
        continue;
      }
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && !win) {
      if ((win = find_toplevel(d, root))) damage = XDamageCreate(d, win, XDamageReportNonEmpty);
    } else if (ev.type == damage_event + XDamageNotify && win) {
      XDamageSubtract(d, damage, None, None);
      if (shows_content(d, win)) first_paint = ms_since(t0);
    }
  }
  if (first_paint < 0) {
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return fail("no painted frame before the timeout");
  }

  usleep(static_cast<useconds_t>(idle_ms) * 1000);
  long rss = 0, pss = 0;
  auto tree = process_tree(child);
  for (pid_t p : tree) {
    rss += smaps_field(p, "Rss");
    pss += smaps_field(p, "Pss");
  }
  // The program's own helpers (the web and network processes) may sit outside its group.
  for (pid_t p : tree) kill(p, SIGTERM);
  kill(-child, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) break;
    usleep(50000);
  }
  kill(-child, SIGKILL);
  waitpid(child, nullptr, WNOHANG);
  XCloseDisplay(d);
  std::printf("{\"first_paint_ms\":%.1f,\"rss_kib\":%ld,\"pss_kib\":%ld,\"processes\":%zu}\n",
              first_paint, rss, pss, tree.size());
  return 0;
}
