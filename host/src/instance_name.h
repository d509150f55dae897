// The session-bus name that marks the one host running on a data folder.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `app_id` followed by an element made from a hash of `data_dir`: hosts on different data
// folders (a test's devices on one bus) stay apart. Always a valid well-known bus name for a
// valid application id.
std::string instance_bus_name(std::string_view app_id, std::string_view data_dir);

// What makes a running process this program: its executable's path and how it was installed
// ("deb", "appimage", or empty for a portable copy). For an AppImage the path is the image's.
struct ProgramIdentity {
  std::string exe;
  std::string kind;
};

// The path in a /proc/<pid>/exe link. An executable replaced since it started (an update renamed
// a new file over it, or dpkg unpacked a new one) reads "<path> (deleted)": the path is the
// same program's.
std::string exe_of_link(std::string_view link);

// Whether the owner of our bus name runs this program: the same path and the same kind of
// install. Anything unknown is not.
bool same_program(const ProgramIdentity& owner, const ProgramIdentity& self);

}  // namespace qv
