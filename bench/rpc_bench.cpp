// The object adapter serving RPC through the stand-in hub over ipc:
//  - Ping/Adapter: a raw cppzmq requester (PUSH to the hub, SUB for its replies) calls
//    the version-1 ping of an adapter that runs the version-1 service skeleton on one
//    ombu client. Ping/RawEcho: the same requester against a raw cppzmq echo (SUB and
//    PUSH on one thread) through the same hub. Compare the medians (goal: adapter
//    <= 1.25 x echo). Both report requests per second served one at a time. The
//    adapter runs on a runtime of one thread, as the service's does; the whole service
//    against the same echo is bench/ping_bench.
//  - Ping/AdapterWithPublishing: the same pings while another thread queues publish
//    commands on the adapter (20,000 per second), which the loop publishes in between.
//  - Idle: CPU share and resident memory of the process with an adapter waiting.
//
//   build/bench/rpc_bench
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>
#include <zmq.hpp>

#include "corvane/obj_adapter.hpp"
#include "corvane/ombu/client.hpp"
#include "plugvigil_api_v1/svc.hpp"
#include "raw_peers.hpp"
#include "test_support/hub.hpp"

namespace {

using namespace std::chrono_literals;

test_support::Hub& hub() {
  static test_support::Hub instance;
  return instance;
}

struct NoScan final : plugvigil_api_v1::svc::Service {
  corvane::Result<void> publish_scan() override { return {}; }
};

// An adapter with the version-1 skeleton on one ombu client, running on its own runtime
// until destroyed.
class Adapter {
 public:
  Adapter() : pool_(1) {
    corvane::ClientList clients;
    auto client = corvane::ombu::OmbuClient::from_uris(hub().push_uri(), hub().sub_uri());
    if (!client) throw std::runtime_error(client.error().text());
    clients.push_back(std::move(*client));
    adapter_.emplace(corvane::ObjAdapter::new_multi_namespace("bench", "vigil", "1", std::move(clients)));
    adapter_->register_singleton("svc",
                                 std::make_unique<plugvigil_api_v1::svc::Skel>(corvane::SharedService<NoScan>::make()));
    publisher_.emplace(adapter_->publisher());
    done_ = asio::co_spawn(pool_, adapter_->run(), asio::use_future);
  }
  ~Adapter() {
    (void)publisher_->send(corvane::command::Shutdown{});
    (void)done_.get();
  }
  corvane::ServicePublisher publisher() { return *publisher_; }

 private:
  asio::thread_pool pool_;
  std::optional<corvane::ObjAdapter> adapter_;
  std::optional<corvane::ServicePublisher> publisher_;
  std::future<corvane::Result<void>> done_;
};

// Raw peers on the benchmark's hub.
class Requester : public bench::ZmqRequester {
 public:
  explicit Requester(std::string topic) : bench::ZmqRequester(hub().push_uri(), hub().sub_uri(), std::move(topic)) {}
};

class RawEcho : public bench::ZmqEcho {
 public:
  RawEcho() : bench::ZmqEcho(hub().push_uri(), hub().sub_uri()) {}
};

void round_trips(benchmark::State& state, Requester& requester) {
  for (auto _ : state) {
    if (!requester.call()) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}

void PingAdapter(benchmark::State& state) {
  Adapter adapter;
  Requester requester("requests/vigil/v1/svc/ping");
  round_trips(state, requester);
}
BENCHMARK(PingAdapter)->Name("Ping/Adapter")->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void PingRawEcho(benchmark::State& state) {
  RawEcho echo;
  Requester requester("echo/ping");
  round_trips(state, requester);
}
BENCHMARK(PingRawEcho)->Name("Ping/RawEcho")->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void PingAdapterWithPublishing(benchmark::State& state) {
  Adapter adapter;
  Requester requester("requests/vigil/v1/svc/ping");
  std::atomic<bool> stop{false};
  std::atomic<long> published{0};
  std::thread publishing([&stop, &published, publisher = adapter.publisher()]() mutable {
    while (!stop) {
      for (int i = 0; i < 20; ++i) {
        (void)publisher.publish_msg(corvane::Message("events/bench/nobody", corvane::Bytes(64, 'x')));
      }
      published += 20;
      std::this_thread::sleep_for(1ms);
    }
  });
  round_trips(state, requester);
  stop = true;
  publishing.join();
  state.counters["published"] = static_cast<double>(published);
}
BENCHMARK(PingAdapterWithPublishing)
    ->Name("Ping/AdapterWithPublishing")
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One second of an adapter that waits for requests and commands; the counters are the
// share of one core the whole process used meanwhile and its resident memory.
void Idle(benchmark::State& state) {
  Adapter adapter;
  Requester requester("requests/vigil/v1/svc/ping");  // served once: the loop is up
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    cpu += process_cpu_seconds() - before;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / static_cast<double>(state.iterations());
  state.counters["rss_mib"] = resident_mib();
}
BENCHMARK(Idle)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
