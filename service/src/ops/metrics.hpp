// The service's Prometheus figures: one registry built at start, every family declared once
// here, labels from small fixed sets (a route template, a status class, an error code).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace qv::ops {

// One route's request figures, found once when the route is registered, so a request only adds
// to atomics.
struct RouteFigures {
  std::array<prometheus::Counter*, 5> by_class{};  // 1xx .. 5xx
  prometheus::Histogram* seconds = nullptr;
  void done(int status, double seconds_taken) const;
};

class Metrics {
  // First: every family below is registered in it as the object is built.
  prometheus::Registry registry_;

 public:
  Metrics();

  // `route` is a template ("/v1/rooms/:id"), never a raw path.
  const RouteFigures* route(std::string_view method, std::string_view route);

  // Signed requests refused, by the error code they got.
  void refused(std::string_view code);
  // Requests refused by a bound: "socket_cap", "guesses", "quota".
  void limited(std::string_view limit);
  // AI edits by the status they ended in.
  void ai_edit_ended(std::string_view status);
  void db_statement(double seconds) { db_statement_->Observe(seconds); }

  prometheus::Counter& room_changes_sent;  // changes handed to room sockets
  prometheus::Counter& sockets_dropped;    // room sockets dropped for a full queue
  prometheus::Counter& bus_sent;
  prometheus::Counter& bus_received;
  prometheus::Histogram& bus_lag;  // from a bus event's send to its delivery here
  prometheus::Counter& db_errors;  // connection errors (broken, refused, timed out)
  prometheus::Counter& model_calls;
  prometheus::Counter& model_tokens;
  prometheus::Histogram& model_call_seconds;
  prometheus::Gauge& notices_waiting;

  // A gauge read when scraped (open sockets, live rooms), from a function safe on any thread.
  void read_at_scrape(std::string name, std::string help, std::function<double()> read);

  // Everything in the Prometheus text format, process_* figures included.
  std::string render() const;

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& request_seconds_;
  prometheus::Family<prometheus::Counter>& refusals_;
  prometheus::Family<prometheus::Counter>& limits_;
  prometheus::Family<prometheus::Counter>& ai_edits_;
  prometheus::Histogram* db_statement_;

  struct Read {
    std::string name, help;
    std::function<double()> read;
  };
  mutable std::mutex mu_;
  std::vector<Read> reads_;
};

// The process's figures, null while the metrics listener is off (then nothing is counted).
Metrics* metrics();
// Turns them on; once at start, before any request.
Metrics& enable_metrics();

// The status class label of an answer: "2xx" and so on.
std::string_view status_class(int status);

// process_* as the official client libraries export them, read from /proc, in the text format.
std::string process_figures();

}  // namespace qv::ops
