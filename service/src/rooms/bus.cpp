/*
 * Turns a CloseOrder into compact JSON for other instances and back. Who travels as one letter,
 * whose position in kWho is the enum value, so 'r' is kRoom and 'm' is kMember.
 */
#include "rooms/bus.hpp"

#include <cstring>

namespace qv {

namespace {

const char kWho[] = "rpdm";  // by CloseOrder::Who

}  // namespace

std::string CloseOrder::encode() const {
  return nlohmann::json{{"w", std::string(1, kWho[static_cast<int>(who)])},
                        {"r", room},
                        {"i", id},
                        {"c", code},
                        {"y", reason}}
      .dump();
}

std::optional<CloseOrder> CloseOrder::decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::string w = j.value("w", "");
  const char* at = w.size() == 1 ? std::strchr(kWho, w[0]) : nullptr;
  // A "w" of "\0" makes strchr find the string's terminator, so !*at rejects it. Missing fields
  // decode as "" or 0.
  if (!at || !*at) return std::nullopt;
  CloseOrder c;
  c.who = static_cast<Who>(at - kWho);
  c.room = j.value("r", "");
  c.id = j.value("i", "");
  c.code = j.value("c", uint16_t{0});
  c.reason = j.value("y", "");
  return c;
}

}  // namespace qv
