// The window "main": its webview, the host scheme, the bridge and automation.
#pragma once

#include <string>
#include <vector>

#include "gobj.h"
#include "host_context.h"

namespace qv {

class MainWindow {
 public:
  // Opens the window on the configured page. `scripts` are injected into every load.
  MainWindow(HostContext& ctx, const std::vector<std::string>& scripts, bool software_rendering);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

 private:
  HostContext& ctx_;
  GPtr<WebKitWebContext> context_;
  GPtr<WebKitNetworkSession> session_;
  GPtr<WebKitUserContentManager> content_;
};

}  // namespace qv
