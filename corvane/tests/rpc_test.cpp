/*
 * Checks how resource keys are built from and parsed into namespace, version, name and id, how
 * request topics are read, how MQTT topic filters are validated, matched and pruned, and how a
 * reply is built from a request and its outcome. Each test walks a table of cases and streams the
 * input into failure messages. The reply tests build requests with the request helper and use a
 * capture to check the lines logged under kTarget.
 */
#include "corvane/rpc.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace {

using corvane::Bytes;
using corvane::Error;
using corvane::ErrorKind;
using corvane::Message;
using corvane::RequestTarget;
using corvane::ResourceId;
using corvane::SemVer;
using logging::Level;

constexpr std::string_view kTarget = "corvane::rpc";

// Test texts must be valid versions, since value() is called without a check.
SemVer version(std::string_view text) { return SemVer::parse(text).value(); }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Major 0 gives the bare name, and any other major adds the namespace and "v" plus the major in
// front, so 1.9.3-rc+b gives vigil/v1/svc. A non-empty id adds one more segment, and only then is
// base_key set. The filter always drops the id, so svc/7 subscribes to requests/svc/#.
TEST(ResourceId, KeysFollowTheMajorVersionAndTheId) {
  const struct {
    std::string_view version, name, id, key;
    std::optional<std::string> base;
    std::string_view filter;
  } cases[] = {
      {"1.1.0", "svc", "", "vigil/v1/svc", std::nullopt, "requests/vigil/v1/svc/#"},
      {"0.1.0", "svc", "", "svc", std::nullopt, "requests/svc/#"},
      {"1.9.3-rc+b", "svc", "7", "vigil/v1/svc/7", "vigil/v1/svc", "requests/vigil/v1/svc/#"},
      {"0.9.9", "svc", "7", "svc/7", "svc", "requests/svc/#"},
      {"12.0.0", "cam", "", "vigil/v12/cam", std::nullopt, "requests/vigil/v12/cam/#"},
  };
  for (const auto& c : cases) {
    const auto id = ResourceId::create("vigil", version(c.version), c.name, c.id);
    EXPECT_EQ(id.key(), c.key);
    EXPECT_EQ(id.to_string(), c.key);
    EXPECT_EQ(id.base_key(), c.base) << c.key;
    EXPECT_EQ(corvane::subscription_filter(id), c.filter);
    // make_key is given only the major and must agree with create.
    EXPECT_EQ(corvane::make_key("vigil", version(c.version).major, c.name, c.id), c.key);
  }
}

// Three forms are accepted: an empty text as major 0, "v" plus a decimal major with at most one
// leading plus and leading zeros dropped (v007 gives v7), or a full version. A "v" text that is no
// such number fails as General with the input as its text. The other failures, capital V1
// included, are VersionError.
TEST(ResourceId, VersionTextsGiveTheMajorOrTheirError) {
  const struct {
    std::string_view version;
    std::string_view key;  // empty when it fails
    ErrorKind kind = ErrorKind::General;
  } cases[] = {
      {"", "svc"},
      {"v0", "svc"},
      {"v1", "vigil/v1/svc"},
      {"v+3", "vigil/v3/svc"},
      {"v007", "vigil/v7/svc"},
      {"v18446744073709551615", "vigil/v18446744073709551615/svc"},
      {"2.0.1", "vigil/v2/svc"},
      {"0.1.0", "svc"},
      {"v", ""},
      {"v-1", ""},
      {"vx", ""},
      {"v+", ""},
      {"v++1", ""},
      {"v1.0", ""},
      {"v99999999999999999999", ""},
      {"V1", "", ErrorKind::VersionError},
      {"1.0", "", ErrorKind::VersionError},
      {"x", "", ErrorKind::VersionError},
  };
  for (const auto& c : cases) {
    const auto id = ResourceId::from_string_ver("vigil", c.version, "svc", "");
    if (c.key.empty()) {
      ASSERT_FALSE(id) << c.version;
      EXPECT_EQ(id.error().kind(), c.kind) << c.version;
      if (c.kind == ErrorKind::General) {
        EXPECT_EQ(id.error().text(), c.version);
      }
    } else {
      // gtest evaluates the streamed message only on failure, so error() is read only on a failed
      // result.
      ASSERT_TRUE(id) << c.version << ": " << id.error().text();
      EXPECT_EQ(id->key(), c.key);
    }
  }
}

// The segment count, one to four, picks the form, and base_key is set for the two- and
// four-segment forms. "/" is two empty segments, so it has the base key "", although create gives
// none for an empty id.
TEST(ResourceId, ParsesKeysBySegmentCount) {
  const struct {
    std::string_view text;
    std::optional<std::string> base;
  } cases[] = {
      {"svc", std::nullopt},
      {"svc/7", "svc"},
      {"vigil/v1/svc", std::nullopt},
      {"vigil/v1/svc/7", "vigil/v1/svc"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    const auto id = ResourceId::parse(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->key(), c.text);
    EXPECT_EQ(id->base_key(), c.base) << c.text;
  }
  // The empty text and texts of five or seven segments all fail with the same text.
  for (std::string_view text : {"", "a/b/c/d/e", "a/b/c/d/e/f/g"}) {
    const auto id = ResourceId::parse(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().text(), "Bad RPC request");
  }
}

// After the exact lower-case requests/ prefix, two to five segments are read. An absent namespace
// becomes "" and an absent version becomes v0, and requests/// yields an empty name, function and
// id. Anything else is BadRpcRequest.
TEST(RequestTarget, ReadsTheFourTopicForms) {
  const struct {
    std::string_view topic;
    RequestTarget target;
  } cases[] = {
      {"requests/svc/ping", {"", "v0", "svc", "ping", ""}},
      {"requests/svc/ping/42", {"", "v0", "svc", "ping", "42"}},
      {"requests/vigil/v1/svc/ping", {"vigil", "v1", "svc", "ping", ""}},
      {"requests/other/v1/svc/ping/42", {"other", "v1", "svc", "ping", "42"}},
      {"requests///", {"", "v0", "", "", ""}},
  };
  for (const auto& c : cases) {
    const auto target = RequestTarget::from_topic(c.topic);
    ASSERT_TRUE(target) << c.topic;
    EXPECT_EQ(*target, c.target) << c.topic;
  }
  for (std::string_view topic : {"", "requests", "requests/svc", "requests/a/b/c/d/e/f", "replies/svc/ping",
                                 "Requests/svc/ping", "/requests/svc/ping", "requests.svc.ping"}) {
    const auto target = RequestTarget::from_topic(topic);
    ASSERT_FALSE(target) << topic;
    EXPECT_EQ(target.error().kind(), ErrorKind::BadRpcRequest) << topic;
  }
}

// The topic's namespace is ignored and resolving always uses vigil, so elsewhere/v1 still gives
// vigil/v1/svc.
TEST(RequestTarget, ResolvesToTheKeyInTheAdaptersNamespace) {
  const auto resolve = [](std::string_view topic) {
    const auto target = RequestTarget::from_topic(topic).value();
    return ResourceId::from_string_ver("vigil", target.version, target.object_name, target.object_id).value();
  };
  EXPECT_EQ(resolve("requests/svc/ping").key(), "svc");
  EXPECT_EQ(resolve("requests/vigil/v1/svc/ping").key(), "vigil/v1/svc");
  EXPECT_EQ(resolve("requests/elsewhere/v1/svc/ping").key(), "vigil/v1/svc");
  EXPECT_EQ(resolve("requests/vigil/v1/svc/ping/42").base_key(), "vigil/v1/svc");
}

// The MQTT rules apply: # only as the whole last level, + only as a whole level, and no empty text
// or NUL. 65536 bytes is one over the length limit. "a/#" matches "a", "+" matches an empty level,
// and a leading wildcard never matches a topic starting with $.
TEST(TopicFilters, ValidityAndMatchingFollowMqtt) {
  for (std::string_view filter : {"#", "+", "a/#", "a/+/c", "+/+", "/", "a//b", "$SYS/#"}) {
    EXPECT_TRUE(corvane::is_valid_topic_filter(filter)) << filter;
  }
  for (std::string_view filter : std::initializer_list<std::string_view>{"", "a/#/b", "a#", "a/b#", "a+/b", "a/+b",
                                                                         "##", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(corvane::is_valid_topic_filter(filter)) << filter;
  }
  EXPECT_FALSE(corvane::is_valid_topic_filter(std::string(65536, 'a')));

  const struct {
    std::string_view filter, topic;
    bool matches;
  } cases[] = {
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/+/c", "a/b/c", true},
      {"a/+", "a/b/c", false},
      {"a/+", "a/", true},
      {"#", "x/y", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b/c", "a/b", false},
      {"requests/vigil/#", "requests/vigil/v1/svc/#", true},
      {"x/#", "requests/vigil", false},
  };
  // A # in the topic argument is compared as a plain level, which lets one filter be tested
  // against another.
  for (const auto& c : cases) EXPECT_EQ(corvane::topic_matches_filter(c.filter, c.topic), c.matches) << c.filter;
}

// A publish topic may hold no + or # anywhere, not even inside a level. It must be valid UTF-8
// with no NUL and under 65536 bytes, and a leading $ is allowed.
TEST(TopicFilters, PublishTopicsHaveNoWildcardsAndAreUtf8) {
  for (std::string_view topic : {"replies/1", "a", "ä/ö", "$x"}) EXPECT_TRUE(corvane::is_valid_publish_topic(topic));
  for (std::string_view topic : std::initializer_list<std::string_view>{"", "replies/+", "replies/#", "a#b", "\xff\xfe",
                                                                        std::string_view("a\0", 2)}) {
    EXPECT_FALSE(corvane::is_valid_publish_topic(topic)) << topic;
  }
  EXPECT_FALSE(corvane::is_valid_publish_topic(std::string(65536, 'a')));
}

// A filter is dropped when another kept filter matches it as a topic. # keeps $SYS/# because of
// the dollar rule, and requests/svc/# does not match the namespaced filter, so both of those stay.
TEST(RemoveOverlappedFilters, KeepsOnlyFiltersNoOtherCovers) {
  using Set = std::set<std::string>;
  const struct {
    Set in, out;
  } cases[] = {
      {{}, {}},
      {{"a#"}, {"a#"}},  // a single filter is not even checked
      {{"requests/vigil/#", "requests/vigil/v1/svc/#"}, {"requests/vigil/#"}},
      {{"a/#", "a/b/c", "x/y"}, {"a/#", "x/y"}},
      {{"requests/svc/#", "requests/vigil/v1/svc/#"}, {"requests/svc/#", "requests/vigil/v1/svc/#"}},
      {{"#", "$SYS/#", "a/b"}, {"#", "$SYS/#"}},
      // Equal depth: the set's order decides, and a/b/c was kept before a/+/c came up.
      {{"a/+/c", "a/b/c", "a/b/d"}, {"a/+/c", "a/b/c", "a/b/d"}},
      {{"a/+/#", "a/b/c/d", "x/y/z"}, {"a/+/#", "x/y/z"}},
      {{"a/+", "a/#"}, {"a/#", "a/+"}},  // "+" is narrower than the "#" it matches as text: both stay
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::remove_overlapped_filters(c.in), c.out);
}

// Each invalid filter is dropped and logged at Error with the filter after the prefix, so the
// empty filter ends its line in a space.
TEST(RemoveOverlappedFilters, DropsAndLogsInvalidFilters) {
  logging::Capture capture;
  EXPECT_EQ(corvane::remove_overlapped_filters({"a/#/b", "", "x/#"}), std::set<std::string>{"x/#"});
  EXPECT_TRUE(capture.has(Level::Error, kTarget, "Bad topic filter: a/#/b"));
  EXPECT_TRUE(capture.has(Level::Error, kTarget, "Bad topic filter: "));
}

// The payload is an empty JSON array on a fixed topic. Passing nullopt for reply-to or correlation
// id reaches the no-reply branches.
Message request(std::optional<std::string> reply_to, std::optional<std::string> correlation_id,
                std::string content_type = "application/json") {
  Message message("requests/svc/ping", bytes("[]"), corvane::Attributes::with_content_type(content_type));
  message.attr.reply_to = std::move(reply_to);
  message.attr.correlation_id = std::move(correlation_id);
  return message;
}

// The payload is passed through unencoded to the reply-to topic, together with the content type
// and correlation id. The code is 0, and the status, reply-to, expiration and user attributes are
// not copied.
TEST(ReplyMessage, SuccessCarriesTheBytesAndCodeZero) {
  auto req = request("replies/1", "c-1", "application/msgpack");
  req.attr.expiration = corvane::Duration{5, 0};
  req.attr.user = {{"k", "v"}};
  const auto reply = corvane::reply_message(req, bytes("\xa3"
                                                       "abc"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "replies/1");
  EXPECT_EQ(reply->payload, bytes("\xa3"
                                  "abc"));
  EXPECT_EQ(reply->attr.content_type, "application/msgpack");
  EXPECT_EQ(reply->attr.correlation_id, "c-1");
  EXPECT_EQ(reply->attr.code, 0);
  EXPECT_EQ(reply->attr.status, std::nullopt);
  EXPECT_EQ(reply->attr.reply_to, std::nullopt);
  EXPECT_EQ(reply->attr.expiration, std::nullopt);
  EXPECT_TRUE(reply->attr.user.empty());
}

// An error outcome is logged and its text is encoded in the request's content type, with code -1.
// An unsupported type makes reply_message itself fail, naming the type instead of the outcome's
// error.
TEST(ReplyMessage, FailureCarriesTheErrorTextInTheRequestsContentType) {
  const struct {
    std::string content_type;
    Bytes payload;
  } cases[] = {
      {"application/json", bytes(R"("Unknown Function: Ping")")},
      {"application/msgpack", bytes("\xb6Unknown Function: Ping")},
      {"text/plain", bytes("Unknown Function: Ping")},
  };
  for (const auto& c : cases) {
    // A fresh capture per row keeps each row's log lines apart.
    logging::Capture capture;
    const auto reply =
        corvane::reply_message(request("r", "c", c.content_type), std::unexpected(Error::unknown_function("Ping")));
    ASSERT_TRUE(reply) << c.content_type;
    EXPECT_EQ(reply->payload, c.payload) << c.content_type;
    EXPECT_EQ(reply->attr.code, -1);
    EXPECT_TRUE(capture.has(Level::Error, kTarget, "Returning an error to client: Unknown Function: Ping"));
  }
  const auto unknown = corvane::reply_message(request("r", "c", "text/html"), std::unexpected(Error::bad_type()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unsupported Encoding: text/html");
}

// The checks run in order, the first hit wins, and the result is always a NoReply error. A
// no_reply outcome wins even with reply-to set, then a missing reply-to even for an error outcome,
// then a missing correlation id, which is the only case logged at Error.
TEST(ReplyMessage, NoReplyCasesAreLoggedInOrder) {
  const struct {
    Message req;
    corvane::Result<Bytes> outcome;
    Level level;
    std::string_view line;
  } cases[] = {
      {request("r", "c"), std::unexpected(Error::no_reply()), Level::Debug, "Invoked call specified no reply."},
      {request(std::nullopt, "c"), std::unexpected(Error::bad_type()), Level::Debug,
       "No reply-to specified. Not sending a reply."},
      {request(std::nullopt, std::nullopt), bytes(""), Level::Debug, "No reply-to specified. Not sending a reply."},
      {request("r", std::nullopt), bytes(""), Level::Error,
       "Received a reply-to, but no correlation-id. Not sending a reply."},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    const auto reply = corvane::reply_message(c.req, c.outcome);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::NoReply);
    // A one-element list proves nothing else was logged, such as the error-return line.
    EXPECT_EQ(capture.texts(kTarget), std::vector<std::string>{std::string(c.line)});
    EXPECT_TRUE(capture.has(c.level, kTarget, c.line));
  }
}

}  // namespace
