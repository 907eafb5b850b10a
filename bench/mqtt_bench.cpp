// The MQTT client through one real mosquitto on a free loopback port, MQTT 5, QoS 1:
//  - Rpc/Client: our client publishes a request, a second client of ours receives it and
//    publishes the reply, the first receives it: one request in flight.
//  - Rpc/RawPaho: the same exchange written directly against Paho C (MQTTAsync), with
//    TCP_NODELAY set on its sockets as our client does (the replies are sent from the
//    library's callback, the fastest a raw program can answer). Goal: Client median <= 1.3 x raw.
//  - Rpc/ClientNagle, Rpc/RawPahoNagle: the same with TCP_NODELAY cleared after
//    connecting, to show what the setting is worth.
//  - Publish/Client/<qos>, Publish/RawPaho/<qos>: one publish at a time, each awaited
//    until the library reports it complete (messages per second).
//  - IdleClient: a connected, subscribed client with no traffic for 60 s: CPU share of
//    the whole process, and the memory (RSS) the client holds.
//
// Our side runs on one runtime thread, as the raw side waits on one thread: on this
// shared two-core machine a second runtime thread adds a wake-up to every hand-off.
//
//   build/bench/mqtt_bench                       (everything, about two minutes)
//   build/bench/mqtt_bench --benchmark_filter=Rpc
#include <benchmark/benchmark.h>

#include <MQTTAsync.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <ctime>
#include <fstream>
#include <thread>

#include "corvane/mqtt/client.hpp"
#include "raw_peers.hpp"
#include "test_support/mosquitto.hpp"

namespace {

using corvane::Message;
using bench::RawPaho;
using corvane::mqtt::MqttClient;
using namespace std::chrono_literals;

// The broker disables Nagle's algorithm on its own sockets too; otherwise its PUBACK
// followed by the reply on the caller's connection waits for a delayed ACK and hides
// everything the clients do.
test_support::Mosquitto& broker() {
  static test_support::Mosquitto instance({.tls = false, .extra = "set_tcp_nodelay true"});
  return instance;
}

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> body) {
  return asio::co_spawn(pool, std::move(body), asio::use_future).get();
}

std::unique_ptr<MqttClient> connected_client(asio::thread_pool& pool) {
  corvane::mqtt::Config config;
  config.uri = broker().uri();
  auto client = MqttClient::from_config(std::move(config));
  if (!client) throw std::runtime_error(client.error().text());
  if (auto done = run_on(pool, (*client)->connect()); !done) throw std::runtime_error(done.error().text());
  return std::move(*client);
}

// TCP_NODELAY on every socket of this process to the broker.
void set_nodelay_to_broker(int value) { bench::set_nodelay_to_port(broker().port(), value); }

Message request(std::string_view topic) {
  Message message{std::string(topic), corvane::Bytes(64, 'x')};
  message.attr.reply_to = "bench/rpc/reply";
  message.attr.correlation_id = "1";
  return message;
}

// The responder: each request is answered on its reply-to topic with its correlation id.
asio::awaitable<void> respond(MqttClient& server) {
  while (true) {
    auto next = co_await server.receive();
    if (!next) co_return;
    Message reply{*next->attr.reply_to, corvane::Bytes(16, 'r')};
    reply.attr.correlation_id = next->attr.correlation_id;
    reply.attr.code = 0;
    (void)co_await server.publish(std::move(reply));
  }
}

void RpcClient(benchmark::State& state, bool nodelay) {
  asio::thread_pool pool(1);
  auto caller = connected_client(pool);
  auto server = connected_client(pool);
  run_on(pool, server->subscribe("bench/rpc/request"));
  run_on(pool, caller->subscribe("bench/rpc/reply"));
  if (!nodelay) set_nodelay_to_broker(0);
  asio::co_spawn(pool, respond(*server), asio::detached);
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto sent = co_await caller->publish(request("bench/rpc/request"));
      auto reply = co_await caller->receive();
      if (!sent || !reply) state.SkipWithError("round trip failed");
    }
  };
  run_on(pool, loop());
  run_on(pool, server->disconnect());  // ends the responder's receive
  run_on(pool, caller->disconnect());
}
BENCHMARK_CAPTURE(RpcClient, nodelay, true)->Name("Rpc/Client")->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void RpcRawPaho(benchmark::State& state, bool nodelay) {
  const std::string body(64, 'x');
  const std::string answer(16, 'r');
  RawPaho caller(broker().uri());
  RawPaho server(broker().uri());
  server.on_message = [&](RawPaho& self, const MQTTAsync_message&) {
    self.publish("bench/raw/reply", answer, 1, false);
  };
  server.subscribe("bench/raw/request");
  caller.subscribe("bench/raw/reply");
  set_nodelay_to_broker(nodelay ? 1 : 0);
  std::uint64_t replies = 0;
  for (auto _ : state) {
    caller.publish("bench/raw/request", body, 1, true);
    caller.wait_arrived(++replies);
  }
}
BENCHMARK_CAPTURE(RpcRawPaho, nodelay, true)
    ->Name("Rpc/RawPaho")
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(RpcClient, nagle, false)->Name("Rpc/ClientNagle")->UseRealTime()->Iterations(50);
BENCHMARK_CAPTURE(RpcRawPaho, nagle, false)->Name("Rpc/RawPahoNagle")->UseRealTime()->Iterations(50);

void PublishClient(benchmark::State& state) {
  asio::thread_pool pool(1);
  auto sender = connected_client(pool);
  const auto qos = static_cast<std::uint8_t>(state.range(0));
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      Message message("bench/nobody", corvane::Bytes(64, 'x'));
      message.attr.set_mqtt_qos(qos);
      if (!co_await sender->publish(std::move(message))) state.SkipWithError("publish failed");
    }
  };
  run_on(pool, loop());
  state.SetItemsProcessed(state.iterations());
  run_on(pool, sender->disconnect());
}
BENCHMARK(PublishClient)->Name("Publish/Client")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

void PublishRawPaho(benchmark::State& state) {
  RawPaho sender(broker().uri());
  set_nodelay_to_broker(1);
  const std::string body(64, 'x');
  const auto qos = static_cast<int>(state.range(0));
  for (auto _ : state) sender.publish("bench/nobody", body, qos, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishRawPaho)
    ->Name("Publish/RawPaho")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Sixty seconds of a connected, subscribed client without traffic (keep-alive only).
void IdleClient(benchmark::State& state) {
  asio::thread_pool pool(2);
  const double before_client = resident_kib();
  auto idle = connected_client(pool);
  run_on(pool, idle->subscribe("bench/idle"));
  const double with_client = resident_kib();
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(60s);
    cpu += process_cpu_seconds() - before;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / (60.0 * static_cast<double>(state.iterations()));
  state.counters["client_rss_kib"] = with_client - before_client;
  state.counters["process_rss_kib"] = resident_kib();
}
BENCHMARK(IdleClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
