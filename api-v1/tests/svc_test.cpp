/*
 * Checks what the version-1 skeleton does differently from version 0: 1.1.0 on both skeleton
 * kinds, its replies, and trace lines under its own log target.
 */
#include "plugvigil_api_v1/svc.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

using corvane::Bytes;
using logging::Level;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct ScanCounter final : plugvigil_api_v1::svc::Service {
  corvane::Result<void> publish_scan() override {
    ++scans;
    return {};
  }
  int scans = 0;
};

// Every request goes to the same topic; only the payload and the content type change between
// calls.
corvane::Message request(std::string_view payload, std::string content_type = "application/json") {
  return corvane::Message("requests/vigil/v1/svc/x", bytes(payload),
                          corvane::Attributes::with_content_type(content_type));
}

// The function table is shared with version 0 (tested there); here what differs.
TEST(ApiV1, VersionIs110UnderItsOwnLogTarget) {
  auto service = corvane::SharedService<ScanCounter>::make();
  plugvigil_api_v1::svc::Skel skel(service);
  EXPECT_EQ(skel.api_version(), (corvane::SemVer{1, 1, 0, {}, {}}));
  EXPECT_EQ(plugvigil_api_v1::svc::AsyncSkel(service).api_version(), skel.api_version());
  logging::Capture capture;
  EXPECT_EQ(skel.invoke("version", request("")), bytes(R"("1.1.0")"));
  EXPECT_EQ(skel.invoke("ping", request("")), Bytes{});
  EXPECT_EQ(skel.invoke("publish_scan", request("[]")), Bytes{});
  // The object payload is refused before the service runs, so the scan count below stays at one.
  EXPECT_FALSE(skel.invoke("publish_scan", request("{}")));
  EXPECT_EQ(service.lock()->scans, 1);
  // Each call logs the table's match line and then the handler's name, in call order, and the
  // refused call logs both as well.
  EXPECT_EQ(capture.texts("plugvigil_api_v1::svc"),
            (std::vector<std::string>{"Matched command: version", "version", "Matched command: ping", "ping",
                                      "Matched command: publish_scan", "publish_scan", "Matched command: publish_scan",
                                      "publish_scan"}));
}

}  // namespace
