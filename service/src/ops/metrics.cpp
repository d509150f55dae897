/*
 * Builds one Prometheus registry whose fixed families are registered in the constructor, and hands
 * callers either unlabelled children to bump directly or labelled children found by method. Route
 * figures are looked up once per route and kept for the process, so answering a request touches
 * only counters and a histogram. Gauges registered with read_at_scrape are evaluated only inside
 * render, under mu_, which then appends process figures read from /proc. The single instance lives
 * in g_metrics: enable_metrics creates it, and metrics() returns null until then.
 */
#include "ops/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace qv::ops {

namespace pm = prometheus;

namespace {

// Seconds, from a millisecond to ten seconds: requests, statements and the bus.
const pm::Histogram::BucketBoundaries kFast = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
// Model calls take seconds to minutes.
const pm::Histogram::BucketBoundaries kSlow = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// Written only by enable_metrics; other threads read it through metrics() afterwards, with no
// lock.
std::unique_ptr<Metrics> g_metrics;  // made once, before the I/O threads start

// Makes a family holding one unlabelled sample, filling the counter or the gauge slot to match
// `type`; any type other than Counter is filled as a gauge.
pm::MetricFamily one(std::string name, std::string help, pm::MetricType type, double value) {
  pm::ClientMetric m;
  if (type == pm::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  // The sample list is `{m}`, so each family built here carries exactly one value.
  return {std::move(name), std::move(help), type, {m}};
}

}  // namespace

// Members are initialised in declaration order, and registry_ comes first, so each Register call
// below finds a live registry. The first ten families take Add({}) at once and keep their single
// unlabelled child; the five labelled families are kept whole for later Add calls.
Metrics::Metrics()
    : room_changes_sent(pm::BuildCounter()
                            .Name("quorvane_room_changes_sent_total")
                            .Help("Room changes handed to room sockets.")
                            .Register(registry_)
                            .Add({})),
      sockets_dropped(pm::BuildCounter()
                          .Name("quorvane_room_sockets_dropped_total")
                          .Help("Room sockets dropped because their send queue was full.")
                          .Register(registry_)
                          .Add({})),
      bus_sent(pm::BuildCounter()
                   .Name("quorvane_bus_events_sent_total")
                   .Help("Events this instance sent on the database bus.")
                   .Register(registry_)
                   .Add({})),
      bus_received(pm::BuildCounter()
                       .Name("quorvane_bus_events_received_total")
                       .Help("Events this instance received from the database bus.")
                       .Register(registry_)
                       .Add({})),
      bus_lag(pm::BuildHistogram()
                  .Name("quorvane_bus_delivery_lag_seconds")
                  .Help("Time from a bus event's sending to its delivery on this instance.")
                  .Register(registry_)
                  .Add({}, kFast)),
      db_errors(pm::BuildCounter()
                    .Name("quorvane_db_connection_errors_total")
                    .Help("Database connections that failed, broke or timed out.")
                    .Register(registry_)
                    .Add({})),
      model_calls(pm::BuildCounter()
                      .Name("quorvane_ai_model_calls_total")
                      .Help("Calls to the model server.")
                      .Register(registry_)
                      .Add({})),
      model_tokens(pm::BuildCounter()
                       .Name("quorvane_ai_tokens_total")
                       .Help("Tokens the model server counted for the service's AI edits.")
                       .Register(registry_)
                       .Add({})),
      model_call_seconds(pm::BuildHistogram()
                             .Name("quorvane_ai_model_call_duration_seconds")
                             .Help("Duration of one call to the model server.")
                             .Register(registry_)
                             .Add({}, kSlow)),
      notices_waiting(pm::BuildGauge()
                          .Name("quorvane_room_notices_waiting")
                          .Help("Room notices waiting for a device to fetch them.")
                          .Register(registry_)
                          .Add({})),
      requests_(pm::BuildCounter()
                    .Name("quorvane_http_requests_total")
                    .Help("HTTP requests answered, by method, route template and status class.")
                    .Register(registry_)),
      request_seconds_(pm::BuildHistogram()
                           .Name("quorvane_http_request_duration_seconds")
                           .Help("Time from a request's arrival to its answer, by route template.")
                           .Register(registry_)),
      refusals_(pm::BuildCounter()
                    .Name("quorvane_signed_request_refusals_total")
                    .Help("Signed requests refused before their route ran, by error code.")
                    .Register(registry_)),
      limits_(pm::BuildCounter()
                  .Name("quorvane_limit_refusals_total")
                  .Help("Requests refused by a bound: socket caps, wrong-code guesses, quotas.")
                  .Register(registry_)),
      ai_edits_(pm::BuildCounter()
                    .Name("quorvane_ai_edits_total")
                    .Help("The service's AI edits, by the status they ended in.")
                    .Register(registry_)),
      db_statement_(&pm::BuildHistogram()
                         .Name("quorvane_db_statement_duration_seconds")
                         .Help("Duration of database statements.")
                         .Register(registry_)
                         .Add({}, kFast)) {}

// A 404 gives c = 4 and bumps by_class[3], the "4xx" counter. A status of 99 or 600 gives c
// outside 1..5, so no counter moves, but the duration is still observed.
void RouteFigures::done(int status, double seconds_taken) const {
  int c = status / 100;
  if (c >= 1 && c <= 5) by_class[c - 1]->Increment();
  seconds->Observe(seconds_taken);
}

// Each call builds a fresh RouteFigures and stores it in the function-static `made`, so the
// returned pointer stays valid for the life of the process.
const RouteFigures* Metrics::route(std::string_view method, std::string_view route) {
  // Kept for the process's life: routes are a fixed set, so this never grows past it.
  static std::mutex mu;
  // unique_ptr keeps each RouteFigures at a fixed address while the vector reallocates, so
  // pointers handed out earlier stay valid.
  static std::vector<std::unique_ptr<RouteFigures>> made;
  std::lock_guard lock(mu);
  auto r = std::make_unique<RouteFigures>();
  pm::Labels base{{"method", std::string(method)}, {"route", std::string(route)}};
  // Adds five counter children whose labels differ only in status_class, "1xx" through "5xx", in
  // the same order done() indexes them.
  for (int c = 1; c <= 5; ++c) {
    pm::Labels l = base;
    l["status_class"] = std::to_string(c) + "xx";
    r->by_class[c - 1] = &requests_.Add(l);
  }
  // The duration histogram carries only method and route, with no status class, and uses the fast
  // buckets from 1 ms to 10 s.
  r->seconds = &request_seconds_.Add(base, kFast);
  made.push_back(std::move(r));
  return made.back().get();
}

// Looks up or creates the child for this code on every call, so each distinct code string becomes
// its own series.
void Metrics::refused(std::string_view code) {
  refusals_.Add({{"code", std::string(code)}}).Increment();
}

void Metrics::limited(std::string_view limit) {
  limits_.Add({{"limit", std::string(limit)}}).Increment();
}

void Metrics::ai_edit_ended(std::string_view status) {
  ai_edits_.Add({{"status", std::string(status)}}).Increment();
}

// Takes mu_, the same lock render holds while calling the readers, so adding a reader waits for
// any scrape in progress.
void Metrics::read_at_scrape(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  reads_.push_back({std::move(name), std::move(help), std::move(read)});
}

// Callbacks run on the scraping thread while mu_ is held. Their values come after the registry's
// families, and the process_* text is appended after serialising.
std::string Metrics::render() const {
  auto families = registry_.Collect();
  {
    std::lock_guard lock(mu_);
    for (const auto& r : reads_)
      families.push_back(one(r.name, r.help, pm::MetricType::Gauge, r.read()));
  }
  std::ostringstream out;
  pm::TextSerializer().Serialize(out, families);
  return out.str() + process_figures();
}

Metrics* metrics() { return g_metrics.get(); }

// Creates the instance on the first call only; later calls return the same object.
Metrics& enable_metrics() {
  if (!g_metrics) g_metrics = std::make_unique<Metrics>();
  return *g_metrics;
}

// A status of 503 gives c = 5 and "5xx". 99, 600 and negative statuses fall outside 1..5 and give
// "other".
std::string_view status_class(int status) {
  static const char* names[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  int c = status / 100;
  return c >= 1 && c <= 5 ? names[c - 1] : "other";
}

// Reports CPU, memory and start time from /proc/self/stat, plus open and maximum descriptors. The
// stat figures are skipped entirely when no ')' is found, for example when the file cannot be
// read.
std::string process_figures() {
  std::vector<pm::MetricFamily> f;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may itself hold spaces and parentheses.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // close + 2 skips the ") " that follows the command name, so the first token is the state
    // field.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> v;
    for (std::string s; rest >> s;) v.push_back(s);
    // rest[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    auto field = [&](size_t n) { return n - 3 < v.size() ? std::stod(v[n - 3]) : 0.0; };
    // utime plus stime, in clock ticks, divided by ticks per second: 250 + 50 ticks at 100 per
    // second gives 3 seconds.
    f.push_back(one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    pm::MetricType::Counter, (field(14) + field(15)) / tick));
    f.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                    pm::MetricType::Gauge, field(23)));
    // rss is counted in pages, so it is scaled by the page size: 1000 pages of 4096 bytes gives
    // 4,096,000 bytes.
    f.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.",
                    pm::MetricType::Gauge, field(24) * static_cast<double>(::sysconf(_SC_PAGESIZE))));
    // The start is counted in ticks since boot; /proc/stat (the boot time) may be hidden from
    // a sandboxed unit, so the boot is found from the clocks instead.
    timespec boot{}, wall{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    // now minus since_boot is the wall-clock time of boot. Adding starttime converted from ticks
    // gives the process start: now 1,000,000, since_boot 5,000 and starttime 200,000 ticks at 100
    // per second give 997,000.
    double since_boot = boot.tv_sec + boot.tv_nsec / 1e9;
    double now = wall.tv_sec + wall.tv_nsec / 1e9;
    f.push_back(one("process_start_time_seconds",
                    "Start time of the process since unix epoch in seconds.", pm::MetricType::Gauge,
                    now - since_boot + field(22) / tick));
  }
  double fds = 0;
  // When the directory cannot be opened, fds stays 0 and is still reported.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++fds;
    ::closedir(d);
    --fds;  // the one opendir holds
  }
  f.push_back(one("process_open_fds", "Number of open file descriptors.", pm::MetricType::Gauge,
                  fds));
  // An unlimited soft limit is reported as 0.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0)
    f.push_back(one("process_max_fds", "Maximum number of open file descriptors.",
                    pm::MetricType::Gauge,
                    r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(r.rlim_cur)));
  std::ostringstream out;
  pm::TextSerializer().Serialize(out, f);
  return out.str();
}

}  // namespace qv::ops
