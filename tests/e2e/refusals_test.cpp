// The service against a broker with a site's access rules: what the broker refuses is
// logged and dropped, and no refusal ends the service.
#include "service_fixture.hpp"

#include <gmock/gmock.h>

#include <csignal>

using ::testing::HasSubstr;

namespace e2e {
namespace {

// A site that lets this service answer requests and announce itself, and keeps its
// device events to another service.
constexpr std::string_view kAcl =
    "topic readwrite requests/#\n"
    "topic readwrite replies/#\n"
    "topic readwrite events/service/#\n";

TEST(Refusals, NeitherARefusedReplyNorARefusedEventEndsTheService) {
  test_support::MosquittoOptions broker;
  broker.acl = std::string(kAcl);
  ServiceEnv env(broker);
  env.testbed.add(usb_sim::keyboard(1, {1}));
  auto service = env.start();
  ASSERT_TRUE(service->wait_for_output("Running RPC adapter", 20s)) << service->output();
  // The retained scan and the device events are the service's own messages.
  ASSERT_TRUE(service->wait_for_output(
      R"(ERROR corvane::obj_adapter: Dropping a refused message on "events/system/v1/devices": Not authorized (reason code 0x87))",
      20s))
      << service->output();

  for (const std::string topic : {"elsewhere/x", "$SYS/x", "$share/g/x"}) {
    const Request refused{.topic = "requests/vigil/ping", .wait_seconds = 1, .reply_topic = topic};
    EXPECT_EQ(e2e::call(env.broker, refused), std::nullopt) << topic;
    EXPECT_TRUE(service->wait_for_output(R"(WARN corvane::obj_adapter: Dropping a refused reply to ")" + topic +
                                             R"(": Not authorized (reason code 0x87))",
                                         10s))
        << topic;
    EXPECT_EQ(env.call("requests/vigil/ping"), "") << "after " << topic;
  }

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_for_exit(20s), 0) << service->output();
  EXPECT_THAT(service->output(), HasSubstr("INFO plugvigil: Exiting"));
}

}  // namespace
}  // namespace e2e
