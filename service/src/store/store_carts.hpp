// Cartridges: their versions and files, the files host's reads, copies and publishing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/zip.hpp"
#include "store/store_core.hpp"

namespace qv {

class Carts {
 public:
  explicit Carts(StoreCore& core);

  json list_carts(const Actor& a, int64_t now);
  json create_cart(const Actor& a, const std::string& name, int64_t now);
  json add_version(const Actor& a, const std::string& id, const std::vector<zip::File>& files,
                   int64_t now);
  CartOpen open_cart(const Actor& a, const std::string& id, std::optional<int64_t> version,
                     int64_t now);
  json mark_used(const Actor& a, const std::string& id, int64_t now);
  std::vector<std::string> delete_cart(const Actor& a, const std::string& id);  // rooms removed
  json cart_meta(const std::string& id);
  json copy_cart(const Actor& a, const std::string& id, int64_t now);
  void publish_request(const Actor& a, const std::string& id, const json& body, int64_t now);
  json history(const Actor& a, const std::string& id);
  json restore(const Actor& a, const std::string& id, int64_t version);
  json keep(const Actor& a, const std::string& id, int64_t version, int64_t now);
  json discard(const Actor& a, const std::string& id, int64_t version, int64_t now);
  std::string package(const Actor& a, const std::string& id, int64_t version);
  // A file for the files host; nullopt when the cartridge, version or file is gone or taken down.
  std::optional<std::string> file(const std::string& cart, int64_t version,
                                  const std::string& path);
  // A file of a published version, for public icons and demo pages.
  std::optional<std::string> public_file(const std::string& cart, int64_t version,
                                         const std::string& path);
  std::optional<PublicCart> public_cart(const std::string& id);
  // The files of a version that is still kept, in their stored order.
  std::vector<zip::File> version_files(const std::string& cart, int64_t version);

  // Cartridges unused for the idle time leave, with their owner's synced data for them;
  // answers the rooms that went with them.
  std::vector<std::string> sweep(int64_t now);

 private:
  json cart_record(sql::Stmt& row, int64_t now);

  StoreCore& core_;
  sql::Db& db_;
  const Settings& s_;
};

}  // namespace qv
