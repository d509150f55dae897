// The storage as one object: its domains over one core, and the sweep that spans them.
#include "store/store.hpp"

#include "db/pg_pipeline.hpp"

namespace qv {

Store::Store(const std::string& path, const Settings& settings)
    : core_(path, settings),
      sync_(core_),
      people_(core_, sync_),
      carts_(core_),
      edits_(core_),
      rooms_(core_),
      history_(core_, sync_, rooms_),
      operator_log_(core_) {
  sync_.keep_history(&history_);
  rooms_.keep_history(&history_);
}

Sweep Store::sweep(int64_t now) {
  Sweep out;
  out.rooms = rooms_.sweep(now);
  for (auto& room : carts_.sweep(now)) out.rooms.push_back(std::move(room));
  people_.sweep(now);
  edits_.sweep(now);
  history_.sweep(now);
  return out;
}

std::unique_ptr<PgPipeline> Store::quick_pipeline(boost::asio::io_context& ioc) {
  return core_.quick_pipeline(ioc);
}

}  // namespace qv
