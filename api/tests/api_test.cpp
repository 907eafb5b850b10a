/*
 * Tests the version-0 skeleton on the shared function table: the version text in each content
 * type, ping ignoring its payload, publish_scan accepting only a missing or list argument, and
 * service errors passing through.
 */
#include "plugvigil_api/api.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

using corvane::Bytes;
using corvane::ErrorKind;
using corvane::Message;
using logging::Level;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct ScanCounter final : plugvigil_api::Service {
  corvane::Result<void> publish_scan() override {
    ++scans;
    return {};
  }
  int scans = 0;
};

Message request(std::string_view payload, std::string content_type = "application/json") {
  return Message("requests/vigil/x", bytes(payload), corvane::Attributes::with_content_type(content_type));
}

TEST(ApiV0, VersionIs010AndAnsweredInTheRequestsContentType) {
  auto service = corvane::SharedService<ScanCounter>::make();
  plugvigil_api::Skel skel(service);
  EXPECT_EQ(skel.api_version(), (corvane::SemVer{0, 1, 0, {}, {}}));
  EXPECT_EQ(plugvigil_api::AsyncSkel(service).api_version(), skel.api_version());
  EXPECT_EQ(skel.invoke("version", request("")), bytes(R"("0.1.0")"));
  EXPECT_EQ(skel.invoke("version", request("", "application/msgpack")), bytes("\xa5"
                                                                              "0.1.0"));
  // Plain text yields the bare version, without the JSON quotes.
  EXPECT_EQ(skel.invoke("version", request("", "text/plain")), bytes("0.1.0"));
}

TEST(ApiV0, PingAnswersEmptyWhateverThePayload) {
  auto service = corvane::SharedService<ScanCounter>::make();
  plugvigil_api::Skel skel(service);
  logging::Capture capture;
  // Even a payload that is not valid JSON gets the empty unit reply, because ping never decodes
  // its arguments.
  for (std::string_view payload : {"", "[1,2]", "{not json"}) EXPECT_EQ(skel.invoke("ping", request(payload)), Bytes{});
  EXPECT_TRUE(capture.has(Level::Trace, "plugvigil_api", "ping"));
  EXPECT_TRUE(capture.has(Level::Trace, "plugvigil_api", "Matched command: ping"));
  // Lookup is by exact name, so Ping does not match ping.
  const auto unknown = skel.invoke("Ping", request(""));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown Function: Ping");
}

TEST(ApiV0, PublishScanTakesAnOptionalListOnly) {
  auto service = corvane::SharedService<ScanCounter>::make();
  plugvigil_api::Skel skel(service);
  // An empty payload counts as no argument list and is accepted like a list.
  for (std::string_view payload : {"", "[]", "[1,\"x\"]"}) {
    EXPECT_EQ(skel.invoke("publish_scan", request(payload)), Bytes{}) << payload;
  }
  EXPECT_EQ(skel.invoke("publish_scan", request("\x90", "application/msgpack")), Bytes{});
  // An object, a bare number, broken JSON and a string are all refused with a Json error before
  // the service runs.
  for (std::string_view payload : {R"({"a":1})", "1", "[", "\"x\""}) {
    const auto refused = skel.invoke("publish_scan", request(payload));
    ASSERT_FALSE(refused) << payload;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Json) << payload;
  }
  // Four accepted calls: the three JSON payloads and the one MessagePack payload.
  EXPECT_EQ(service.lock()->scans, 4);
}

struct FailingScan final : plugvigil_api::Service {
  corvane::Result<void> publish_scan() override {
    return std::unexpected(corvane::Error::general("Internal Channel Error"));
  }
};

TEST(ApiV0, AServiceErrorIsReturnedUnchanged) {
  plugvigil_api::Skel skel(corvane::SharedService<FailingScan>::make());
  // The service's own error is returned as it is, not encoded into a reply body.
  const auto failed = skel.invoke("publish_scan", request(""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), corvane::Error::general("Internal Channel Error"));
}

}  // namespace
