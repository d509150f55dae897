// The session-bus name that marks the one host running on a data folder.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `app_id` followed by an element made from a hash of `data_dir`: hosts on different data
// folders (a test's devices on one bus) stay apart. Always a valid well-known bus name for a
// valid application id.
std::string instance_bus_name(std::string_view app_id, std::string_view data_dir);

}  // namespace qv
