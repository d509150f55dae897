// The shape of the tables that the packer generates and the executable links in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// One Brotli stream; several entries may share it when their bytes are identical.
struct EmbeddedBlob {
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

struct EmbeddedEntry {
  std::string_view path;
  std::uint32_t blob;
};

// A perfect hash over the entry paths: slots[hash(path) & (slot_count - 1)] is the only
// entry that path can be, or -1.
struct EmbeddedTable {
  const EmbeddedEntry* entries;
  std::size_t entry_count;
  const EmbeddedBlob* blobs;
  std::size_t blob_count;
  const std::int32_t* slots;
  std::size_t slot_count;
  std::uint64_t seed;
};

// A page script, injected as it is.
struct EmbeddedScript {
  std::string_view name;
  std::string_view source;
};

// FNV-1a with a seed and a final mix; shared by the packer and the lookup.
constexpr std::uint64_t path_hash(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace qv
