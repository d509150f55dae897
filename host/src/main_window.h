// The window "main": its webview, the host scheme, the bridge and automation. The web context
// and its storage live as long as this object; the window can close and open again.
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

  // Opens the window again after it was closed (the host stayed without it); presents it
  // when it is open.
  void open();

 private:
  HostContext& ctx_;
  GPtr<WebKitWebContext> context_;
  GPtr<WebKitNetworkSession> session_;
  GPtr<WebKitUserContentManager> content_;
  GPtr<WebKitSettings> settings_;
  bool opened_ = false;
};

}  // namespace qv
