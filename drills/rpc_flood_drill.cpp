// RPC flood: requests at 10,000 per second for ten seconds from six peers, three on
// MQTT 5 and three on the local bus, one in ten of them malformed: a topic of seven
// segments, a broken envelope (a wildcard reply-to on MQTT, an attributes frame that is
// not JSON on the local bus), a payload that is not the list publish_scan takes,
// and compressed bombs (gzip that inflates past the service's 16 MiB cap, with the
// content encoding set), spread over the flood. Well-formed requests are ping and version on both API versions.
// Every request carries a correlation id naming its peer and its place in the peer's
// sequence.
//
// Figures: requests offered per second; well-formed requests answered with success, all
// of them, in order per peer; malformed ones dropped (no reply, or an error reply where
// the service's design gives one); ping answered on both buses afterwards; the service's
// peak RSS during the flood, and its RSS after it against idle.
//
// Usage: rpc_flood_drill [requests per second (10000)] [seconds (10)] [bombs (10)]
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "drill.hpp"
#include "service_fixture.hpp"
#include "support/mqtt_peer.hpp"
#include "support/ombu_peer.hpp"
#include "support/storm.hpp"

namespace {

using namespace std::chrono_literals;
using drill::Clock;

constexpr std::size_t kPeersPerBus = 3;
// A bomb inflates to this much, far past the service's cap of 16 MiB.
constexpr std::size_t kBombInflatedBytes = std::size_t{300} << 20;
const std::vector<std::string> kWellFormedTopics = {"requests/vigil/ping", "requests/vigil/v1/svc/ping",
                                                    "requests/vigil/version", "requests/vigil/v1/svc/version"};
constexpr std::string_view kBadTopic = "requests/vigil/v1/svc/ping/extra/segment";
constexpr std::string_view kScanTopic = "requests/vigil/v1/svc/publish_scan";

enum class Kind { WellFormed, BadTopic, BadEnvelope, BadPayload, Bomb };

// gzip of `size` zero bytes, made a megabyte at a time.
std::string gzip_of_zeros(std::size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::vector<unsigned char> zeros(std::size_t{1} << 20, 0);
  std::string out;
  std::vector<unsigned char> chunk(std::size_t{1} << 16);
  for (std::size_t fed = 0; fed < size;) {
    const std::size_t piece = std::min(zeros.size(), size - fed);
    fed += piece;
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = fed == size ? Z_FINISH : Z_NO_FLUSH;
    int code = Z_OK;
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      code = deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

// What one peer offered and what came back to it.
struct PeerResult {
  std::string name;
  std::size_t offered = 0;
  std::size_t refused = 0;  // the peer's own client did not take the request
  std::map<Kind, std::size_t> offered_by_kind;
  std::size_t well_formed_answered = 0;  // with code 0, once each
  std::size_t well_formed_failed = 0;    // answered with another code
  std::size_t duplicates = 0;
  std::size_t out_of_order = 0;
  std::size_t malformed_succeeded = 0;  // a malformed request answered with code 0
  std::map<Kind, std::size_t> succeeded_by_kind;
  std::size_t malformed_error_replies = 0;
  std::size_t unknown_replies = 0;
};

std::size_t count_of(const std::map<Kind, std::size_t>& counts, Kind kind) {
  const auto found = counts.find(kind);
  return found == counts.end() ? 0 : found->second;
}

PeerResult named(std::string name) {
  PeerResult result;
  result.name = std::move(name);
  return result;
}

// Where a peer's bombs go among its requests: evenly spaced over the flood, so that
// they are a steady nuisance rather than one burst at its start.
struct BombPlan {
  std::size_t left = 0;
  std::size_t every = 1;  // a bomb in every this many slots for one (slots of 40 requests)

  BombPlan(std::size_t bombs, std::size_t requests)
      : left(bombs), every(std::max<std::size_t>(1, requests / kBombSlot / (bombs + 1))) {}
  static constexpr std::size_t kBombSlot = 40;
};

// Request `index` of a peer: every tenth is malformed, of the four kinds in turn (a bomb
// where the plan puts one, a bad topic in the other slots of that kind).
Kind kind_of(std::size_t index, BombPlan& bombs) {
  if (index % 10 != 9) return Kind::WellFormed;
  switch ((index / 10) % 4) {
    case 0: return Kind::BadTopic;
    case 1: return Kind::BadEnvelope;
    case 2: return Kind::BadPayload;
    default: {
      const std::size_t slot = index / BombPlan::kBombSlot;
      if (bombs.left == 0 || slot == 0 || slot % bombs.every != 0) return Kind::BadTopic;
      --bombs.left;
      return Kind::Bomb;
    }
  }
}

std::string correlation_of(const std::string& peer, std::size_t index, Kind kind) {
  return fmt::format("{}:{}:{}", peer, index, kind == Kind::WellFormed ? 'g' : 'm');
}

// Paces `send(index)` at `rate` per second for `duration`; returns how many were sent.
template <typename Send>
std::size_t paced(double rate, std::chrono::seconds duration, Send send) {
  const auto start = Clock::now();
  const auto end = start + duration;
  std::size_t sent = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    const auto due = static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * rate);
    while (sent < due && Clock::now() < end) send(sent++);
    std::this_thread::sleep_for(500us);
  }
  return sent;
}

struct Expected {
  std::map<std::string, Kind> kinds;  // by correlation
};

// Checks the replies one peer got, in arrival order, against what it sent.
void tally(PeerResult& result, const Expected& expected, const std::vector<std::pair<std::string, long>>& replies) {
  std::map<std::string, int> seen;
  long last_index = -1;
  for (const auto& [correlation, code] : replies) {
    auto found = expected.kinds.find(correlation);
    if (found == expected.kinds.end()) {
      ++result.unknown_replies;
      continue;
    }
    if (seen[correlation]++ > 0) {
      ++result.duplicates;
      continue;
    }
    const long index = std::stol(correlation.substr(result.name.size() + 1));
    if (index < last_index) ++result.out_of_order;
    last_index = std::max(last_index, index);
    if (found->second == Kind::WellFormed) {
      ++(code == 0 ? result.well_formed_answered : result.well_formed_failed);
    } else {
      ++(code == 0 ? result.malformed_succeeded : result.malformed_error_replies);
      if (code == 0) ++result.succeeded_by_kind[found->second];
    }
  }
}

class MqttFloodPeer {
 public:
  MqttFloodPeer(const std::string& uri, std::string name)
      : name_(std::move(name)),
        reply_topic_("replies/flood/" + name_),
        peer_({.uri = uri, .client_id = "drill-flood-" + name_, .filters = {reply_topic_}}) {}

  void send(std::size_t index, Kind kind, const std::string& bomb) {
    drill::MqttOutgoing message;
    message.topic = kWellFormedTopics[index % kWellFormedTopics.size()];
    message.response_topic = reply_topic_;
    message.correlation = correlation_of(name_, index, kind);
    message.content_type = "application/json";
    switch (kind) {
      case Kind::WellFormed: break;
      case Kind::BadTopic: message.topic = kBadTopic; break;
      // A reply-to that cannot be published on: the service must drop the reply (a
      // publish on a wildcard topic would cost it its broker connection).
      case Kind::BadEnvelope: message.response_topic = reply_topic_ + "/+"; break;
      case Kind::BadPayload:
        message.topic = kScanTopic;
        message.payload = "{\"not\": \"a list\"";
        break;
      case Kind::Bomb:
        message.payload = bomb;
        message.user = {{"content-encoding", "gzip"}};
        break;
    }
    expected_.kinds[*message.correlation] = kind;
    ++result_.offered;
    ++result_.offered_by_kind[kind];
    if (!peer_.send(message)) ++result_.refused;
  }

  PeerResult& result() { return result_; }
  const Expected& expected() const { return expected_; }
  drill::MqttPeer& peer() { return peer_; }

  std::vector<std::pair<std::string, long>> replies() const {
    std::vector<std::pair<std::string, long>> out;
    for (const auto& message : peer_.since(Clock::time_point{})) {
      const auto code = message.user.find("code");
      out.emplace_back(message.correlation, code == message.user.end() ? 0 : std::stol(code->second));
    }
    return out;
  }

 private:
  std::string name_;
  std::string reply_topic_;
  drill::MqttPeer peer_;
  Expected expected_;
  PeerResult result_ = named(name_);
};

class OmbuFloodPeer {
 public:
  OmbuFloodPeer(const test_support::Hub& hub, std::string name)
      : name_(std::move(name)),
        reply_topic_("replies/flood/" + name_),
        peer_(hub.push_uri(), hub.sub_uri(), reply_topic_) {}

  void send(std::size_t index, Kind kind, const std::string& bomb) {
    const auto correlation = correlation_of(name_, index, kind);
    std::string topic = kWellFormedTopics[index % kWellFormedTopics.size()];
    std::string payload;
    std::string attributes = drill::OmbuPeer::attributes("application/json", reply_topic_, correlation);
    switch (kind) {
      case Kind::WellFormed: break;
      case Kind::BadTopic: topic = kBadTopic; break;
      case Kind::BadEnvelope: attributes = "{\"timestamp\": 1, \"reply-to\": \"" + reply_topic_ + "\", "; break;
      case Kind::BadPayload:
        topic = kScanTopic;
        payload = "{\"not\": \"a list\"";
        break;
      case Kind::Bomb:
        payload = bomb;
        attributes = drill::OmbuPeer::attributes("application/json", reply_topic_, correlation, "gzip");
        break;
    }
    expected_.kinds[correlation] = kind;
    ++result_.offered;
    ++result_.offered_by_kind[kind];
    if (!peer_.send(topic, payload, attributes)) ++result_.refused;
  }

  PeerResult& result() { return result_; }
  const Expected& expected() const { return expected_; }
  drill::OmbuPeer& peer() { return peer_; }

  std::vector<std::pair<std::string, long>> replies() const {
    std::vector<std::pair<std::string, long>> out;
    for (const auto& reply : peer_.replies()) out.emplace_back(reply.correlation, reply.code.value_or(0));
    return out;
  }

 private:
  std::string name_;
  std::string reply_topic_;
  drill::OmbuPeer peer_;
  Expected expected_;
  PeerResult result_ = named(name_);
};

// Samples a process's resident set every 50 ms until stopped; keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(int pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), drill::rss_kib(pid));
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~RssSampler() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// A ping on each bus after the flood, answered within `limit`.
bool mqtt_ping(const std::string& uri, std::chrono::milliseconds limit) {
  drill::MqttPeer peer({.uri = uri, .client_id = "drill-flood-after", .filters = {"replies/flood/after"}});
  if (!peer.request("requests/vigil/v1/svc/ping", "replies/flood/after", "after-1")) return false;
  return peer.wait_for_replies(1, limit);
}

bool ombu_ping(const test_support::Hub& hub, std::chrono::milliseconds limit) {
  drill::OmbuPeer peer(hub.push_uri(), hub.sub_uri(), "replies/flood/after-ombu");
  if (!peer.send("requests/vigil/ping", "",
                 drill::OmbuPeer::attributes("application/json", "replies/flood/after-ombu", "after-2"))) {
    return false;
  }
  return peer.wait_for_replies(1, limit);
}

// The broker as it ships (Receive Maximum 20, 1000 queued messages per client, no
// set_tcp_nodelay): the field's. DRILL_BROKER_NODELAY=1 adds set_tcp_nodelay, as
// scripts/run's broker has it; DRILL_BROKER_EXTRA adds configuration lines of its own
// ("max_queued_messages 100000"), to tell the broker's limits from the service's.
test_support::MosquittoOptions broker_options() {
  const char* nodelay = std::getenv("DRILL_BROKER_NODELAY");
  const char* extra = std::getenv("DRILL_BROKER_EXTRA");
  std::string lines = extra != nullptr ? std::string(extra) + "\n" : "";
  if (nodelay != nullptr && std::string_view(nodelay) == "1") lines += "set_tcp_nodelay true\n";
  return {.tls = false, .extra = lines};
}

int run(double rate, std::chrono::seconds duration, std::size_t bombs) {
  drill::Report report("rpc_flood", 170s);
  const std::string bomb = gzip_of_zeros(kBombInflatedBytes);
  report.note("bomb size (gzip) / inflated",
              fmt::format("{} KiB / {} MiB", bomb.size() >> 10, kBombInflatedBytes >> 20));

  const auto broker = broker_options();
  std::string shown = broker.extra;
  std::ranges::replace(shown, '\n', ' ');
  report.note("broker configuration beyond its defaults", shown.empty() ? "none" : shown);
  e2e::ServiceEnv env(broker);
  auto service = env.start({}, "warn");
  drill::MqttPeer watcher({.uri = env.broker.uri(), .client_id = "drill-flood-watch", .filters = {"events/#"}});
  const bool serving = watcher.wait_until(
      [](const auto& seen) {
        return std::ranges::count(seen, std::string("events/system/v1/devices"), &drill::MqttReceived::topic) >= 1;
      },
      30s);
  report.add("service serving before the flood", serving ? "yes" : "no", "yes", serving);
  if (!serving) {
    drill::show_service_log(service->output());
    return report.finish();
  }

  std::vector<std::unique_ptr<MqttFloodPeer>> mqtt_peers;
  std::vector<std::unique_ptr<OmbuFloodPeer>> ombu_peers;
  for (std::size_t i = 0; i < kPeersPerBus; ++i) {
    mqtt_peers.push_back(std::make_unique<MqttFloodPeer>(env.broker.uri(), fmt::format("m{}", i)));
    ombu_peers.push_back(std::make_unique<OmbuFloodPeer>(env.hub, fmt::format("o{}", i)));
  }
  std::this_thread::sleep_for(2s);  // past the start-up scans
  const long idle_rss = drill::rss_kib(service->pid());

  // Each peer's thread paces its share; bombs are shared out between the peers.
  const double peer_rate = rate / static_cast<double>(2 * kPeersPerBus);
  RssSampler sampler(service->pid());
  const auto flood_start = Clock::now();
  std::vector<std::thread> threads;
  const auto peer_requests = static_cast<std::size_t>(peer_rate * static_cast<double>(duration.count()));
  auto flood = [&](auto& peer, std::size_t bombs_left) {
    threads.emplace_back([&peer, plan = BombPlan(bombs_left, peer_requests), peer_rate, duration, &bomb]() mutable {
      paced(peer_rate, duration, [&](std::size_t index) { peer.send(index, kind_of(index, plan), bomb); });
    });
  };
  for (std::size_t i = 0; i < kPeersPerBus; ++i) {
    const std::size_t share = bombs / (2 * kPeersPerBus) + (2 * i < bombs % (2 * kPeersPerBus) ? 1 : 0);
    flood(*mqtt_peers[i], share);
    flood(*ombu_peers[i], bombs / (2 * kPeersPerBus) + (2 * i + 1 < bombs % (2 * kPeersPerBus) ? 1 : 0));
  }
  for (auto& thread : threads) thread.join();
  const double offered_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();

  // Drain: every well-formed request answered, or no progress for 10 s (bounded by 90 s).
  auto answered = [&] {
    std::size_t count = 0;
    for (auto& peer : mqtt_peers) count += peer->peer().correlations().size();
    for (auto& peer : ombu_peers) count += peer->peer().reply_count();
    return count;
  };
  std::size_t expected_replies = 0;
  for (auto& peer : mqtt_peers) {
    expected_replies +=
        peer->result().offered_by_kind[Kind::WellFormed] + peer->result().offered_by_kind[Kind::BadPayload];
  }
  for (auto& peer : ombu_peers) {
    expected_replies +=
        peer->result().offered_by_kind[Kind::WellFormed] + peer->result().offered_by_kind[Kind::BadPayload];
  }
  const auto drain_limit = Clock::now() + 90s;
  auto last_progress = Clock::now();
  for (std::size_t last = answered(); answered() < expected_replies && Clock::now() < drain_limit;) {
    std::this_thread::sleep_for(100ms);
    if (const auto now_answered = answered(); now_answered != last) {
      last = now_answered;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > 10s) {
      break;
    }
  }
  const double drained_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const long peak_rss = sampler.stop();
  std::this_thread::sleep_for(2s);
  const long rss_after = drill::rss_kib(service->pid());

  PeerResult total = named("all");
  std::vector<PeerResult*> results;
  for (auto& peer : mqtt_peers) {
    tally(peer->result(), peer->expected(), peer->replies());
    results.push_back(&peer->result());
  }
  for (auto& peer : ombu_peers) {
    tally(peer->result(), peer->expected(), peer->replies());
    results.push_back(&peer->result());
  }
  std::size_t malformed = 0;
  std::size_t well_formed = 0;
  for (const auto* result : results) {
    total.offered += result->offered;
    total.refused += result->refused;
    total.well_formed_answered += result->well_formed_answered;
    total.well_formed_failed += result->well_formed_failed;
    total.duplicates += result->duplicates;
    total.out_of_order += result->out_of_order;
    total.malformed_succeeded += result->malformed_succeeded;
    total.malformed_error_replies += result->malformed_error_replies;
    total.unknown_replies += result->unknown_replies;
    for (const auto& [kind, count] : result->offered_by_kind) {
      total.offered_by_kind[kind] += count;
      (kind == Kind::WellFormed ? well_formed : malformed) += count;
    }
  }
  for (const auto* result : results) {
    report.note(
        fmt::format("peer {}", result->name),
        fmt::format("offered {}, well-formed answered {} of {}, malformed answered with success {} (topic {}, "
                    "envelope {}, payload {}, bomb {})",
                    result->offered, result->well_formed_answered,
                    result->offered_by_kind.count(Kind::WellFormed) ? result->offered_by_kind.at(Kind::WellFormed) : 0,
                    result->malformed_succeeded, count_of(result->succeeded_by_kind, Kind::BadTopic),
                    count_of(result->succeeded_by_kind, Kind::BadEnvelope),
                    count_of(result->succeeded_by_kind, Kind::BadPayload),
                    count_of(result->succeeded_by_kind, Kind::Bomb)));
  }
  const double offered_rate = static_cast<double>(total.offered) / offered_seconds;
  report.add("requests offered per second",
             fmt::format("{:.0f} ({} in {:.1f} s)", offered_rate, total.offered, offered_seconds),
             fmt::format(">= {:.0f}", rate * 0.95), offered_rate >= rate * 0.95);
  report.note("  of them malformed",
              fmt::format("{} (topic {}, envelope {}, payload {}, bombs {})", malformed,
                          total.offered_by_kind[Kind::BadTopic], total.offered_by_kind[Kind::BadEnvelope],
                          total.offered_by_kind[Kind::BadPayload], total.offered_by_kind[Kind::Bomb]));
  report.add("requests the peers' own clients refused", std::to_string(total.refused), "= 0", total.refused == 0);
  report.add("well-formed answered with success", fmt::format("{} / {}", total.well_formed_answered, well_formed),
             "all", total.well_formed_answered == well_formed);
  report.add("well-formed answered with an error", std::to_string(total.well_formed_failed), "= 0",
             total.well_formed_failed == 0);
  report.add("replies out of order (per peer)", std::to_string(total.out_of_order), "= 0", total.out_of_order == 0);
  report.add("duplicate or unknown replies", std::to_string(total.duplicates + total.unknown_replies), "= 0",
             total.duplicates + total.unknown_replies == 0);
  report.add("malformed answered with success", std::to_string(total.malformed_succeeded), "= 0",
             total.malformed_succeeded == 0);
  report.note("malformed answered with an error (bad payload)",
              fmt::format("{} of {}", total.malformed_error_replies, total.offered_by_kind[Kind::BadPayload]));
  report.note("flood start to last reply", fmt::format("{:.1f} s", drained_seconds));
  const bool ping_mqtt = mqtt_ping(env.broker.uri(), 5s);
  const bool ping_ombu = ombu_ping(env.hub, 5s);
  report.add("ping answered afterwards on MQTT", ping_mqtt ? "yes" : "no", "yes", ping_mqtt);
  report.add("ping answered afterwards on the local bus", ping_ombu ? "yes" : "no", "yes", ping_ombu);
  report.note("service RSS idle before the flood", fmt::format("{} KiB", idle_rss));
  // A bomb costs no memory (inflating only counts until the cap); what is left is the
  // backlog of a busy loop.
  constexpr long kPeakLimitKib = 64 * 1024;
  report.add("service peak RSS during the flood", fmt::format("{} KiB", peak_rss),
             fmt::format("<= {} KiB", kPeakLimitKib), peak_rss > 0 && peak_rss <= kPeakLimitKib);
  report.add("service RSS 2 s after the flood", fmt::format("{} KiB", rss_after),
             fmt::format("<= idle + 16384 KiB ({})", idle_rss + 16384), rss_after > 0 && rss_after <= idle_rss + 16384);
  report.note("service peak RSS (VmHWM)", fmt::format("{} KiB", drill::peak_rss_kib(service->pid())));

  return drill::stop_service_and_finish(report, *service, "the flood");
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::stod(argv[1]) : 10000.0;
  const std::chrono::seconds duration(argc > 2 ? std::stol(argv[2]) : 10);
  const std::size_t bombs = argc > 3 ? std::stoul(argv[3]) : 10;
  try {
    return run(rate, duration, bombs);
  } catch (const std::exception& e) {
    fmt::print(stderr, "rpc_flood: {}\n", e.what());
    return 2;
  }
}
