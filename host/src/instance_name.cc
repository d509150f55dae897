#include "instance_name.h"

#include <sodium.h>

namespace qv {

std::string instance_bus_name(std::string_view app_id, std::string_view data_dir) {
  // Idempotent; SHA-256 itself needs nothing it sets up, so its answer changes nothing here.
  [[maybe_unused]] int ready = sodium_init();
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data_dir.data()), data_dir.size());
  static constexpr char kHex[] = "0123456789abcdef";
  // An element may not start with a digit; 16 bytes of the hash tell folders apart.
  std::string name(app_id);
  name += ".d";
  for (int i = 0; i < 16; ++i) {
    name += kHex[sum[i] >> 4];
    name += kHex[sum[i] & 15];
  }
  return name;
}

std::string exe_of_link(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link);
}

bool same_program(const ProgramIdentity& owner, const ProgramIdentity& self) {
  return !self.exe.empty() && owner.exe.starts_with('/') && owner.exe == self.exe &&
         owner.kind == self.kind;
}

}  // namespace qv
