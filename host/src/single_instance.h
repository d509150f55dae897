// One host per data folder: a later start on the same folder hands its link to the running
// host over the session bus and ends, so two processes never share the webview's storage.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "gobj.h"
#include "instance_name.h"

namespace qv {

// The bus name is held by a program that is not this one: nothing is handed to it.
struct ForeignOwner : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SingleInstance {
 public:
  enum class Role {
    first,        // this process holds the folder; links from later starts arrive here
    handed_over,  // another process holds it and took this start's link
    alone,        // no session bus: nothing to share with, run as started
  };
  // Answers whether this host took the start; false once its window has closed.
  using LinkHandler = std::function<bool(std::optional<std::string> link)>;

  // Holds or hands over the folder's bus name. A start hands over only to a process that runs
  // this program (`self`), and throws ForeignOwner for any other. Throws std::runtime_error
  // when the running host neither takes the link nor ends within a while.
  SingleInstance(const std::string& bus_name, const std::optional<std::string>& link,
                 const ProgramIdentity& self, LinkHandler on_link);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }

  // Lets the bus name go; later starts then run on their own.
  void release();

  // Called on the main loop for each later start; nullopt when it came without a link.
  bool deliver(std::optional<std::string> link) const { return on_link_(std::move(link)); }

 private:
  Role role_ = Role::alone;
  LinkHandler on_link_;
  std::string name_;
  GPtr<GDBusConnection> bus_;
  guint object_ = 0;
};

// The data folder as the webview names it, with symbolic links resolved when it exists.
std::string data_folder(const std::string& app_id);

// This process as another start would see it: the running executable (the image, for an
// AppImage) and its kind of install.
ProgramIdentity own_identity(const std::string& exe, const std::string& bundle_type);

}  // namespace qv
