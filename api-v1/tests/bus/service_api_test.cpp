// Both versions of the service's API in one adapter, through the real stand-in hub, as
// the service registers them: "vigil" at version 0.1.0 and "svc" at version 1.1.0, one
// service object behind both.
#include "bus/rpc_bus.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "plugvigil_api/api.hpp"
#include "plugvigil_api_v1/svc.hpp"

namespace {

using corvane::ObjAdapter;
using rpc_bus::Peer;
using rpc_bus::RunningAdapter;
using rpc_bus::text_of;

// Implements both versions, as the service object does.
struct Service final : plugvigil_api::Service, plugvigil_api_v1::svc::Service {
  // Both base interfaces declare publish_scan, so this one override serves both versions, and the
  // counter sees calls from either topic.
  corvane::Result<void> publish_scan() override {
    ++scans;
    return {};
  }
  int scans = 0;
};

TEST(ServiceApiBus, BothVersionsAnswerOnTheirTopicsThroughOneSubscription) {
  test_support::Hub hub;
  client_test::Runtime runtime(4);
  corvane::ClientList clients;
  clients.push_back(ombu_bus::client_of(hub));
  auto adapter = ObjAdapter::new_multi_namespace("plugvigil", "vigil", "0.3.2", std::move(clients));
  auto service = corvane::SharedService<Service>::make();
  adapter.register_singleton("vigil", std::make_unique<plugvigil_api::Skel>(service));
  adapter.register_singleton("svc", std::make_unique<plugvigil_api_v1::svc::Skel>(service));
  // Both objects live in the adapter's one namespace, so a single filter also covers the version-1
  // keys under requests/vigil/v1/.
  EXPECT_EQ(adapter.subscription_filters(), std::set<std::string>{"requests/vigil/#"});

  RunningAdapter running(runtime, adapter);
  Peer peer(hub, runtime, "p");
  // Blocks until ping is answered, so the table below is not sent before the adapter serves
  // requests.
  peer.wait_until_served("requests/vigil/ping");

  // A version-1 ping still answers with a payload or a trailing /42, a publish_scan with an object
  // argument fails with -1, and a wrongly cased name fails with its text.
  const struct {
    std::string topic;
    std::string content_type;
    std::string payload;
    std::int32_t code;
    std::string reply;
  } cases[] = {
      {"requests/vigil/ping", "application/json", "", 0, ""},
      {"requests/vigil/version", "application/json", "", 0, R"("0.1.0")"},
      {"requests/vigil/v1/svc/ping", "application/json", "[1]", 0, ""},
      {"requests/vigil/v1/svc/version", "application/json", "", 0, R"("1.1.0")"},
      {"requests/vigil/v1/svc/version", "application/msgpack", "", 0,
       "\xa5"
       "1.1.0"},
      {"requests/vigil/v1/svc/ping/42", "application/json", "", 0, ""},
      {"requests/vigil/v1/svc/publish_scan", "application/json", "[]", 0, ""},
      {"requests/vigil/publish_scan", "application/json", "", 0, ""},
      {"requests/vigil/v1/svc/publish_scan", "application/json", R"({"all":true})", -1, ""},
      {"requests/vigil/v1/svc/Ping", "application/json", "", -1, R"("Unknown Function: Ping")"},
  };
  for (const auto& c : cases) {
    const auto reply = peer.call(c.topic, c.payload, c.content_type);
    ASSERT_TRUE(reply) << c.topic;
    EXPECT_EQ(reply->attr.code, c.code) << c.topic;
    // An error row with an empty reply checks only the code; the text is compared for every
    // success and for each error that gives one.
    if (c.code == 0 || !c.reply.empty()) {
      EXPECT_EQ(text_of(*reply), c.reply) << c.topic;
    }
  }
  // Two scans, from the version-1 call with [] and the version-0 call with no payload; the call
  // with an object argument is refused before it reaches the service.
  EXPECT_EQ(service.lock()->scans, 2);

  logging::Capture capture("corvane=debug");
  // No version-7 object is registered, so this message is only logged at debug level; the ping
  // sent after it is answered, and no message seen by the peer carries this message's id.
  const auto ignored = peer.send("requests/vigil/v7/svc/ping");
  const auto after = peer.call("requests/vigil/v1/svc/ping");
  ASSERT_TRUE(after);
  EXPECT_FALSE(peer.others().contains(ignored));
  EXPECT_TRUE(capture.has(logging::Level::Debug, "corvane::obj_adapter", "No matching call to 'vigil/v7/svc'"));
  EXPECT_TRUE(running.stop());
}

}  // namespace
