// The bus between instances that share one PostgreSQL: NOTIFY on one channel, sent inside the
// transaction of a room change so it arrives in commit order; LISTEN on a connection of its
// own, watched by a thread. A payload too big for NOTIFY travels as the id of a stored row.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "api/auth.hpp"
#include "db/pg.hpp"
#include "net/guard.hpp"
#include "rooms/bus.hpp"

namespace qv {

class PgBus : public Bus {
 public:
  // Connects twice (listening, and asking), makes the bus's tables when they are missing, and
  // starts listening. An instance silent for `lease_ms` is gone: its sockets and people no
  // longer count.
  explicit PgBus(std::string url, int64_t lease_ms = 30'000);
  ~PgBus() override;

  bool shared() const override { return true; }
  void record(sql::Db& db, const RoomEvent& e) override;
  std::vector<RoomEvent> missed(const std::string& room, int64_t from) override;
  void send(const RoomEvent& e) override;
  void close(const CloseOrder& c) override;
  nlohmann::json people(const std::string& room, const nlohmann::json& here) override;
  Admission admit(const std::string& room, const Participant& p, const Room& here,
                  const SocketLimits& limits) override;
  void left(const std::string& room, const Participant& p) override;

  // Counts in a window of `window_ms` shared by every instance: `count` adds one and answers
  // the count; otherwise answers it and when its window began.
  std::pair<int64_t, int64_t> counted(const std::string& key, int64_t now, int64_t window_ms,
                                      bool count);
  const std::string& instance() const { return id_; }

  // Inside an operator command's transaction: once it commits, every instance reads the log.
  static void announce_operator(sql::Db& db);

  // The longest payload sent as it is (NOTIFY takes less than 8000 bytes).
  static constexpr size_t kMaxPayload = 7900;

 private:
  void run();
  void listen_once();
  void heard(const std::string& payload);
  // This instance in a payload's header, with the time it is sent (for the lag figure).
  std::string sender() const;
  void post(const std::string& payload);
  void housekeeping(int64_t now);
  struct Seats {
    std::string person;
    bool owner;
    int64_t n;
  };
  void put_seats(pg::Conn& c, const std::string& room, const std::string& key,
                 const std::string& address, const Seats& s);
  // Runs `f` on the asking connection, connecting again once when it was lost.
  template <typename F>
  auto ask(F&& f);

  std::string url_, id_;
  int64_t lease_, beat_;  // silence that ends an instance; how often this one says it's here
  void lazy_commits();
  std::mutex qmu_;
  std::unique_ptr<pg::Conn> q_;
  std::unique_ptr<pg::Conn> listen_;              // the bus thread's alone, once it runs
  std::map<std::string, std::string> announced_;  // room → our people there, as sent
  // Our rows of bus_sockets as they should be: (room, key, address) → seats.
  std::map<std::tuple<std::string, std::string, std::string>, Seats> seats_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Wrong guesses counted in the database, across instances.
class PgGuesses : public Guesses {
 public:
  PgGuesses(PgBus& bus, size_t per_person, size_t per_address, int64_t window_ms)
      : bus_(bus), per_person_(per_person), per_address_(per_address), window_(window_ms) {}
  int64_t wait(const std::string& person, const std::string& address, int64_t now) override;
  void wrong(const std::string& person, const std::string& address, int64_t now) override;

 private:
  PgBus& bus_;
  size_t per_person_, per_address_;
  int64_t window_;
};

}  // namespace qv
