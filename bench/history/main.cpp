// Thirty days of typing in Notes against the store's data history, on a simulated clock: eight
// hours a day, the whole notes list pushed every 10 minutes (what the service keeps is the same
// as for pushes every few seconds: writes within a point only fold into it). Prints how much
// history is kept, how many points, and the longest gap between points in the last day.
//
//   quorvane-history-bench <notes.json> [days]
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/util.hpp"
#include "store/store.hpp"

using namespace qv;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorvane-history-bench <notes.json> [days]" << std::endl;
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  json notes = json::parse(text.str());
  int days = argc > 2 ? std::stoi(argv[2]) : 30;
  crypto::init();
  Settings s;
  Store store(":memory:", s);
  const int64_t kMin = 60'000, kHour = 60 * kMin, kDay = 24 * kHour;
  int64_t start = 1'800'000'000'000 / kDay * kDay;
  Actor a = store.people().authenticate(
      "ed25519:" + crypto::b64url_encode(crypto::random_bytes(32)), start);
  auto t0 = std::chrono::steady_clock::now();
  int64_t now = start;
  size_t pushes = 0;
  for (int d = 0; d < days; ++d) {
    for (int m = 0; m < 8 * 60; m += 10) {
      now = start + d * kDay + 9 * kHour + m * kMin;
      // A few words typed into one note since the last push.
      auto& note = notes[(d * 48 + m / 10) % notes.size()];
      note["text"] = note["text"].get<std::string>() + " typed " + std::to_string(pushes);
      json change = json::array({{{"key", "notes"}, {"value", notes}}});
      auto doc = read_json(change.dump());
      store.sync().push(a, "builtin:notes", doc.doc->root(), now);
      ++pushes;
    }
    store.sweep(now);
  }
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int64_t bytes = store.history().bytes({a.person, false});
  // Every point, newest first, paging back.
  std::vector<int64_t> times;
  size_t points = 0;
  std::optional<int64_t> before;
  for (;;) {
    json page = store.history().personal(a, "builtin:notes", before, std::nullopt);
    for (auto& p : page["points"]) {
      ++points;
      if (auto t = parse_rfc3339(p["at"].get<std::string>())) times.push_back(*t);
      before = p["id"].get<int64_t>();
    }
    if (!page["more"]) break;
  }
  int64_t gap = 0;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i - 1] > now - 8 * kHour) gap = std::max(gap, times[i - 1] - times[i]);
  std::cout << "notes: " << notes.size() << " (" << text.str().size() / 1e6 << " MB as JSON)"
            << std::endl;
  std::cout << "simulated: " << days << " days, " << pushes << " pushes in " << secs << " s"
            << std::endl;
  std::cout << "history kept: " << bytes / 1e6 << " MB in " << points
            << " points (aim: at most 100 MB)" << std::endl;
  std::cout << "longest gap between points in the last day's typing: " << gap / kMin
            << " min (aim: at most 10)" << std::endl;
  return 0;
}
