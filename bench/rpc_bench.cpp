// The object adapter serving RPC through the stand-in hub over ipc:
//  - Ping/Adapter: a raw cppzmq requester (PUSH to the hub, SUB for its replies) calls
//    the version-1 ping of an adapter that runs the version-1 service skeleton on one
//    ombu client. Ping/RawEcho: the same requester against a raw cppzmq echo (SUB and
//    PUSH on one thread) through the same hub. Compare the medians (goal: adapter
//    <= 1.5 x echo). Both report requests per second served one at a time.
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
  Adapter() : pool_(2) {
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

// Sends requests with reply-to replies/bench and waits for each reply, on one thread.
class Requester {
 public:
  explicit Requester(std::string topic) : topic_(std::move(topic)) {
    push_.set(zmq::sockopt::linger, 0);
    push_.connect(hub().push_uri());
    sub_.set(zmq::sockopt::subscribe, "replies/bench");
    sub_.set(zmq::sockopt::rcvtimeo, 5);
    sub_.connect(hub().sub_uri());
    // Until one reply arrives, both ends may not have their subscriptions at the hub.
    while (!call()) {
    }
    while (receive() != 0) {
    }
    sub_.set(zmq::sockopt::rcvtimeo, 5000);
  }

  bool call() {
    const std::string attributes = R"({"timestamp":1700000000.123456,"content-type":"application/json",)"
                                   R"("reply-to":"replies/bench","correlation-id":")" +
                                   std::to_string(++sent_) + "\"}";
    push_.send(zmq::buffer(topic_), zmq::send_flags::sndmore);
    push_.send(zmq::buffer(std::string_view()), zmq::send_flags::sndmore);
    push_.send(zmq::buffer(attributes), zmq::send_flags::none);
    return receive() == 3;
  }

 private:
  int receive() {
    zmq::message_t frame;
    int frames = 0;
    while (sub_.recv(frame)) {
      ++frames;
      if (!frame.more()) break;
    }
    return frames;
  }

  std::string topic_;
  zmq::context_t context_;
  zmq::socket_t push_{context_, zmq::socket_type::push};
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
  int sent_ = 0;
};

// Answers every message on "echo/" with the same three frames on replies/bench.
class RawEcho {
 public:
  RawEcho() {
    thread_ = std::thread([this] {
      zmq::socket_t sub(context_, zmq::socket_type::sub);
      sub.set(zmq::sockopt::subscribe, "echo/");
      sub.set(zmq::sockopt::rcvtimeo, 20);
      sub.connect(hub().sub_uri());
      zmq::socket_t push(context_, zmq::socket_type::push);
      push.set(zmq::sockopt::linger, 0);
      push.connect(hub().push_uri());
      while (!stop_) {
        std::vector<zmq::message_t> frames;
        zmq::message_t frame;
        while (sub.recv(frame)) {
          const bool more = frame.more();
          frames.push_back(std::move(frame));
          if (!more) break;
        }
        if (frames.size() != 3) continue;
        push.send(zmq::buffer(std::string_view("replies/bench")), zmq::send_flags::sndmore);
        push.send(frames[1], zmq::send_flags::sndmore);
        push.send(frames[2], zmq::send_flags::none);
      }
    });
  }
  ~RawEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  zmq::context_t context_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
