// The per-user registration of the link scheme: a desktop entry and the default handler.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// One argument for an Exec line, double-quoted and escaped; throws for a path that a
// desktop entry cannot carry (a line break).
std::string exec_quote(std::string_view arg);

// The entry that starts `exe` for links of `schemes`.
std::string handler_desktop_entry(std::string_view exe, std::string_view icon,
                                  std::span<const std::string> schemes);

// `existing` (a mimeapps.list) with `mime` made to default to `desktop_id`; every other
// line stays as it was.
std::string set_default_handler(std::string_view existing, std::string_view mime,
                                std::string_view desktop_id);

// The first argument when it is a link of one of `schemes`, else nullopt.
std::optional<std::string> deep_link_argument(int argc, const char* const* argv,
                                              std::span<const std::string> schemes);

}  // namespace qv
