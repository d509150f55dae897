// Shared fixtures of the storage and room tests.
#pragma once

#include <functional>
#include <string>

#include "base/crypto.hpp"
#include "base/util.hpp"
#include "settings.hpp"
#include "store/store.hpp"

namespace qv::testing {

// The status a refusal carries (0 when `f` passes); its code into `code` when given.
inline int status_of(const std::function<void()>& f, std::string* code = nullptr) {
  try {
    f();
  } catch (const ApiError& e) {
    if (code) *code = e.code;
    return e.status;
  }
  return 0;
}

// A device key of the right shape; the store never checks signatures itself.
inline Actor new_device(Store& s, int64_t now) {
  return s.people().authenticate("ed25519:" + crypto::b64url_encode(crypto::random_bytes(32)), now);
}

inline std::vector<zip::File> tiny_package(const std::string& marker = "v") {
  return {{"index.html", "<p>" + marker + "</p>"}, {"icon.svg", "<svg/>"}};
}

// A cartridge of `owner` with one published version.
inline std::string published(Store& s, const Actor& owner, int64_t now,
                             const std::string& name = "Cart") {
  std::string id = s.carts().create_cart(owner, name, now)["id"];
  s.carts().add_version(owner, id, tiny_package(), now);
  return id;
}

}  // namespace qv::testing
