// One PostgreSQL connection that an I/O context watches, in pipeline mode: the thread goes on
// with other work while statements are out, and statements asked for meanwhile join them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "db/pg.hpp"

namespace qv {

// Lives on one io_context and is used from its thread only. Each statement runs as its own
// transaction; handlers run on that context, never inside query(), in the order asked. A lost
// connection fails the statements that were out (with an Error whose sqlstate is empty) and is
// made again for the next one.
class PgPipeline {
 public:
  using Handler = std::function<void(pg::Outcome)>;

  // `session` (fixed SQL) runs on every connection as it is made.
  PgPipeline(boost::asio::io_context& ioc, std::string url, std::string session);
  ~PgPipeline();
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;

  // Runs `sql` (with $1…$n) with `p` bound; `done` gets its rows or why it failed.
  void query(std::string sql, pg::Params p, Handler done);

 private:
  struct Asked {
    std::string sql;
    pg::Params p;
    Handler done;
  };
  void send();
  void watch_read();
  void watch_write();
  void on_readable();
  void lost(const std::string& why);
  void drop();

  boost::asio::io_context& ioc_;
  std::string url_, session_;
  std::unique_ptr<pg::Conn> conn_;
  boost::asio::posix::stream_descriptor sock_;
  std::deque<Asked> asked_;  // not sent yet
  std::deque<Handler> out_;  // sent, in order, awaiting their outcome
  bool send_posted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool unreachable_ = false;  // the last connect failed
  unsigned gen_ = 0;          // one per connection, so a wait of a dropped one is told apart
};

}  // namespace qv
