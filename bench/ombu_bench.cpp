// The ombu client through the stand-in hub over ipc:
//  - RoundTrip/Client: publish one message and receive it back through the hub, with our
//    client on both ends; RoundTrip/RawZmq: the same three frames with plain PUSH and
//    SUB sockets through the same hub. Compare the medians (goal: client <= 1.5 x raw).
//  - PublishAwaited: publish awaited one at a time (messages per second).
//  - IdleClient: CPU time that a subscribed client without traffic uses (goal: ~0).
//
//   build/bench/ombu_bench
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <ctime>
#include <thread>
#include <zmq.hpp>

#include "corvane/ombu/client.hpp"
#include "ombud/message.hpp"
#include "ombud/wire.hpp"
#include "test_support/hub.hpp"

namespace {

using corvane::ombu::OmbuClient;
using namespace std::chrono_literals;

test_support::Hub& hub() {
  static test_support::Hub instance;
  return instance;
}

std::unique_ptr<OmbuClient> client() {
  auto made = OmbuClient::from_uris(hub().push_uri(), hub().sub_uri());
  if (!made) throw std::runtime_error(made.error().text());
  return std::move(*made);
}

corvane::Message message(std::string topic) { return corvane::Message(std::move(topic), corvane::Bytes(64, 'x')); }

// Publishes probes until `to` receives one, then drains what is still in flight.
asio::awaitable<void> sync(corvane::Client& from, corvane::Client& to, const std::string& topic) {
  for (bool arrived = false; !arrived;) {
    auto probe = message(topic);
    (void)co_await from.publish(std::move(probe));
    std::this_thread::sleep_for(5ms);
    auto taken = to.try_receive();
    arrived = taken && *taken;
  }
  std::this_thread::sleep_for(50ms);
  while (true) {
    auto taken = to.try_receive();
    if (!taken || !*taken) break;
  }
}

// The timing loop runs inside a coroutine of the runtime, as a service would publish.
template <typename Body>
void run_on(asio::thread_pool& pool, Body body) {
  asio::co_spawn(pool, std::move(body), asio::use_future).get();
}

// One client publishes and receives its own messages, on one runtime thread, as the raw
// side uses one context for its two sockets and one thread. (Two runtime threads add
// about 10 us here: the hand-offs then wake the other thread.)
void RoundTripClient(benchmark::State& state) {
  asio::thread_pool pool(1);
  auto both = client();
  run_on(pool, both->subscribe("bench/rt"));
  run_on(pool, sync(*both, *both, "bench/rt"));
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto outgoing = message("bench/rt");
      const auto sent = co_await both->publish(std::move(outgoing));
      auto back = co_await both->receive();
      if (!sent || !back) state.SkipWithError("round trip failed");
      benchmark::DoNotOptimize(back);
    }
  };
  run_on(pool, loop());
}
BENCHMARK(RoundTripClient)->Name("RoundTrip/Client")->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void RoundTripRawZmq(benchmark::State& state) {
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  push.connect(hub().push_uri());
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::subscribe, "bench/raw");
  sub.set(zmq::sockopt::rcvtimeo, 5);
  sub.connect(hub().sub_uri());
  const std::string attributes = R"({"timestamp":1700000000.123456,"content-type":"application/json"})";
  const std::string payload(64, 'x');
  auto send = [&] {
    push.send(zmq::buffer(std::string_view("bench/raw")), zmq::send_flags::sndmore);
    push.send(zmq::buffer(payload), zmq::send_flags::sndmore);
    push.send(zmq::buffer(attributes), zmq::send_flags::none);
  };
  auto receive = [&] {
    zmq::message_t frame;
    int frames = 0;
    while (sub.recv(frame)) {
      ++frames;
      if (!frame.more()) break;
    }
    return frames;
  };
  for (bool arrived = false; !arrived;) {
    send();
    arrived = receive() == 3;
  }
  while (receive() != 0) {
  }
  sub.set(zmq::sockopt::rcvtimeo, -1);
  for (auto _ : state) {
    send();
    benchmark::DoNotOptimize(receive());
  }
}
BENCHMARK(RoundTripRawZmq)->Name("RoundTrip/RawZmq")->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void PublishAwaited(benchmark::State& state) {
  asio::thread_pool pool(2);
  auto sender = client();
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto outgoing = message("bench/nobody");
      if (!co_await sender->publish(std::move(outgoing))) state.SkipWithError("publish failed");
    }
  };
  run_on(pool, loop());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishAwaited)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One second of a subscribed client with no traffic; the counter is the share of one
// core that the whole process used meanwhile.
void IdleClient(benchmark::State& state) {
  asio::thread_pool pool(2);
  auto idle = client();
  run_on(pool, idle->subscribe("bench/idle"));
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    cpu += process_cpu_seconds() - before;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(IdleClient)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
