// Whether the webview should draw without the GPU path.
#pragma once

namespace qv {

// Decides before GTK starts whether this machine renders GL in software; if so, asks GTK
// for its cairo renderer (unless the person chose one). Returns the decision.
bool prefer_software_rendering();

}  // namespace qv
