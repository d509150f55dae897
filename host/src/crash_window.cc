/*
 * Keeps a sliding window of crash times so the host can choose between reloading the page and
 * showing a static crash page, and builds that page's HTML with a retry button that loads a given
 * address.
 */
#include "crash_window.h"

#include <string>

namespace qv {

// Crashes at least one span old are dropped before the new one is counted, so with limit 3 the
// fourth crash inside one span returns false, and it stays recorded.
bool CrashWindow::record(Clock::time_point now) {
  while (!crashes_.empty() && now - crashes_.front() >= span_) crashes_.pop_front();
  crashes_.push_back(now);
  return crashes_.size() <= limit_;
}

std::string crash_page_html(const std::string& retry_url) {
  // Plain and self-contained: the shell's own files are what keeps failing.
  return R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quorvane</title>
<meta name="color-scheme" content="light dark">
<style>
body{font:15px/1.5 system-ui,sans-serif;max-width:30em;margin:18vh auto;padding:0 24px}
h1{font-size:20px;margin:0 0 8px}button{margin-top:12px;padding:8px 16px;font:inherit;border:0;
border-radius:8px;background:#222;color:#fff}
@media (prefers-color-scheme:dark){button{background:#eee;color:#111}}
</style></head><body>
<h1>Quorvane stopped working</h1>
<p>Its page crashed several times in a row, so it was not started again. Your cartridges and data are safe on this device.</p>
<p><button id="retry" autofocus onclick="location.href = this.dataset.to" data-to=")" +
         retry_url + R"(">Try again</button></p>
</body></html>)";
}

}  // namespace qv
