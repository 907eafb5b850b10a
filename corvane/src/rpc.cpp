/*
 * Builds and parses resource keys, reads request topics, and handles MQTT topic filters and reply
 * messages. A key is the name alone for major 0, otherwise "ns/vMAJOR/name", and either form may
 * carry "/id". A keyed id also keeps its base key, the same key without the id.
 * subscription_filter subscribes to that base, so one filter serves every id.
 * remove_overlapped_filters uses is_valid_topic_filter and covers (built on topic_matches_filter)
 * to shrink a filter set. reply_message turns a request and a call outcome into the reply, or into
 * NoReply when none should be sent.
 */
#include "corvane/rpc.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

constexpr std::string_view kTarget = "corvane::rpc";
constexpr std::string_view kRequestsSegment = "requests";
// The longest topic or filter MQTT can carry (a two-byte length).
constexpr std::size_t kMaxTopicLength = 65535;

// Always returns at least one part: "" gives [""], "a//b" gives ["a","","b"], and a trailing
// separator adds an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Joins only the first `count` parts. For example, count 3 over ["ns","v2","svc","7"] gives
// "ns/v2/svc".
std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// The major of a "v" version text: the digits after "v", with one optional "+" first.
std::optional<std::uint64_t> v_form_major(std::string_view digits) {
  // "+12" reads as 12. Both "" and "+" give nullopt, as does any non-digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This rejects the digit that would push the value past the 64-bit maximum, instead of
    // wrapping around.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

SemVer major_only(std::uint64_t major) { return SemVer{major, 0, 0, {}, {}}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::size_t slash_count(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '/')); }

// Whether subscribing to `filter` receives everything `other` would. Matching `other`
// as a topic is not quite enough: a "#" level of `other` is wider than a "+" that
// matched it, so "a/+" must not take the place of "a/#".
bool covers(std::string_view filter, std::string_view other) {
  const bool other_takes_the_rest = other == "#" || other.ends_with("/#");
  return topic_matches_filter(filter, other) && (!other_takes_the_rest || filter.ends_with('#'));
}

}  // namespace

std::string make_key(std::string_view ns, std::uint64_t major, std::string_view name, std::string_view id) {
  // For example, ns "ns", major 2, name "svc", id "7" gives "ns/v2/svc/7". With major 0 it gives
  // "svc/7", and the namespace is ignored.
  std::string key = major == 0 ? std::string(name) : fmt::format("{}/v{}/{}", ns, major, name);
  // Appended by hand: fmt's format_to into a string links against an instantiation
  // that clang names differently from the GCC-built fmt library.
  if (!id.empty()) key.append("/").append(id);
  return key;
}

ResourceId ResourceId::create(std::string_view ns, const SemVer& version, std::string_view name, std::string_view id) {
  // A base exists only when there is an id. It is the same key built with an empty id, for example
  // "ns/v2/svc".
  auto base = id.empty() ? std::optional<std::string>() : make_key(ns, version.major, name, "");
  return ResourceId(make_key(ns, version.major, name, id), std::move(base));
}

Result<ResourceId> ResourceId::from_string_ver(std::string_view ns, std::string_view version, std::string_view name,
                                               std::string_view id) {
  // An empty version means major 0, so the key is just the name (plus the id).
  if (version.empty()) return create(ns, major_only(0), name, id);
  if (version.starts_with('v')) {
    // "v3" gives major 3. "v", "vx" and an overflowing number are errors that carry the version
    // text.
    const auto major = v_form_major(version.substr(1));
    if (!major) return std::unexpected(Error::general(std::string(version)));
    return create(ns, major_only(*major), name, id);
  }
  // Any other text must be a full semantic version, but create uses only its major.
  auto semver = SemVer::parse(version);
  if (!semver) return std::unexpected(std::move(semver.error()));
  return create(ns, *semver, name, id);
}

Result<ResourceId> ResourceId::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(Error::bad_rpc_request());
  const auto segments = split(text, '/');
  // The segment count picks the key shape make_key produces. 1 is "name" and 3 is "ns/vN/name",
  // neither with a base. 2 is "name/id" with base "name". 4 is "ns/vN/name/id", whose base is the
  // first three segments.
  switch (segments.size()) {
    case 1:
    case 3: return ResourceId(std::string(text), std::nullopt);
    case 2: return ResourceId(std::string(text), std::string(segments[0]));
    case 4: return ResourceId(std::string(text), join(segments, 3));
    default: return std::unexpected(Error::bad_rpc_request());
  }
}

Result<RequestTarget> RequestTarget::from_topic(std::string_view topic) {
  const auto segments = split(topic, '/');
  // Accepts "requests/" followed by two to five more segments. Anything shorter, longer or under a
  // different first segment is a bad request.
  if (segments.size() < 3 || segments.size() > 6 || segments[0] != kRequestsSegment) {
    return std::unexpected(Error::bad_rpc_request());
  }
  const auto text = [&segments](std::size_t i) { return std::string(segments[i]); };
  switch (segments.size()) {
    // The three- and four-segment forms have no namespace or version, so they get "" and "v0". The
    // five- and six-segment forms take both from segments 1 and 2.
    case 3: return RequestTarget{"", "v0", text(1), text(2), ""};
    case 4: return RequestTarget{"", "v0", text(1), text(2), text(3)};
    case 5: return RequestTarget{text(1), text(2), text(3), text(4), ""};
    default: return RequestTarget{text(1), text(2), text(3), text(4), text(5)};
  }
}

std::string subscription_filter(const ResourceId& id) {
  // Uses the base key when there is one, so "ns/v2/svc/7" subscribes to "requests/ns/v2/svc/#" and
  // shares it with the other ids.
  return fmt::format("{}/{}/#", kRequestsSegment, id.base_key().value_or(id.key()));
}

bool is_valid_topic_filter(std::string_view filter) {
  if (filter.empty() || filter.size() > kMaxTopicLength || has_nul(filter)) return false;
  const auto levels = split(filter, '/');
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto level = levels[i];
    // A '#' is allowed only as the whole last level, so "a/#/b" and "a#" are rejected. A '+' must
    // be a whole level. Empty levels such as "a//b" pass.
    if (level.find('#') != std::string_view::npos && (level != "#" || i + 1 != levels.size())) return false;
    if (level.find('+') != std::string_view::npos && level != "+") return false;
  }
  return true;
}

bool topic_matches_filter(std::string_view filter, std::string_view topic) {
  // A topic starting with '$' is not matched by a filter whose first level is a wildcard.
  if (topic.starts_with('$') && (filter.starts_with('+') || filter.starts_with('#'))) return false;
  const auto filter_levels = split(filter, '/');
  const auto topic_levels = split(topic, '/');
  for (std::size_t i = 0; i < filter_levels.size(); ++i) {
    // The '#' returns before the topic length is checked, so "a/#" matches "a" as well as "a/b/c".
    if (filter_levels[i] == "#") return true;  // also matches the parent level itself
    if (i >= topic_levels.size()) return false;
    if (filter_levels[i] != "+" && filter_levels[i] != topic_levels[i]) return false;
  }
  // Without a '#', the level counts must be equal, so "a/+" matches "a/b" but not "a/b/c".
  return filter_levels.size() == topic_levels.size();
}

bool is_valid_publish_topic(std::string_view topic) {
  // A publish topic may contain no wildcard characters and must be valid UTF-8, on top of the
  // limits filters share.
  return !topic.empty() && topic.size() <= kMaxTopicLength && !has_nul(topic) &&
         topic.find_first_of("+#") == std::string_view::npos && common::is_valid_utf8(topic);
}

std::set<std::string> remove_overlapped_filters(std::set<std::string> filters) {
  if (filters.size() <= 1) return filters;
  std::vector<std::string> pending(std::make_move_iterator(filters.begin()), std::make_move_iterator(filters.end()));
  // Sorting by descending slash count and popping from the back handles filters with fewer levels
  // first. The wider filter is then the one kept. For {"a/b/c","a/#"}, "a/#" comes out first and
  // erases "a/b/c".
  std::ranges::stable_sort(pending, [](const auto& a, const auto& b) { return slash_count(a) > slash_count(b); });
  std::set<std::string> kept;
  while (!pending.empty()) {
    auto filter = std::move(pending.back());
    pending.pop_back();
    // An invalid filter is logged and left out of the result, and it erases nothing.
    if (!is_valid_topic_filter(filter)) {
      logging::error(kTarget, "Bad topic filter: {}", filter);
      continue;
    }
    std::erase_if(pending, [&filter](const std::string& other) { return covers(filter, other); });
    kept.insert(std::move(filter));
  }
  return kept;
}

Result<Message> reply_message(const Message& request, Result<Bytes> outcome) {
  // A call that chose not to reply wins over every other check, so a request without reply-to
  // never gets logged about here.
  if (!outcome && outcome.error().kind() == ErrorKind::NoReply) {
    logging::debug(kTarget, "Invoked call specified no reply.");
    return std::unexpected(Error::no_reply());
  }
  if (!request.attr.reply_to) {
    logging::debug(kTarget, "No reply-to specified. Not sending a reply.");
    return std::unexpected(Error::no_reply());
  }
  if (!request.attr.correlation_id) {
    logging::error(kTarget, "Received a reply-to, but no correlation-id. Not sending a reply.");
    return std::unexpected(Error::no_reply());
  }
  // The reply uses the request's content type and correlation id, so the requester can decode it
  // and match it to the request.
  Attributes attr = Attributes::with_content_type(request.attr.content_type);
  attr.correlation_id = request.attr.correlation_id;
  Bytes payload;
  if (outcome) {
    payload = std::move(*outcome);
    attr.code = 0;
  } else {
    const auto text = outcome.error().text();
    logging::error(kTarget, "Returning an error to client: {}", text);
    // A failed call still replies, with code -1 and the error text serialized in the request's
    // content type. A success gets code 0 and the payload as it is.
    attr.code = -1;
    auto encoded = serialize(text, request.attr.content_type);
    // If the error text cannot be serialized, that serialization error is returned instead of a
    // reply.
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    payload = std::move(*encoded);
  }
  return Message(*request.attr.reply_to, std::move(payload), std::move(attr));
}

}  // namespace corvane
