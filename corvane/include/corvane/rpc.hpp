#pragma once
// Remote procedure calls over ordinary bus messages: how a callable object is named
// (ResourceId), how a request topic names the object and the function (RequestTarget),
// which subscriptions an object adapter needs, and how a reply is built from a request
// and the outcome of the call. Log target "corvane::rpc".
//
// Keys, by the API's major version and the object id ("" for none):
//   major 0:    name              name/id             (no namespace, no version)
//   major >= 1: ns/vMAJOR/name    ns/vMAJOR/name/id
// A key with an id has a base key: the same key without the id.
//
// Request topics:
//   requests/name/function               version v0, no id
//   requests/name/function/id            version v0
//   requests/ns/vN/name/function         no id
//   requests/ns/vN/name/function/id
//
// Nothing here logs a parse failure; callers do.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane/error.hpp"
#include "corvane/message.hpp"
#include "corvane/semver.hpp"

namespace corvane {

[[nodiscard]] std::string make_key(std::string_view ns, std::uint64_t major, std::string_view name,
                                   std::string_view id);

class ResourceId {
 public:
  // The key of the table above, and the base key when `id` is not empty. Only the
  // version's major number counts.
  [[nodiscard]] static ResourceId create(std::string_view ns, const SemVer& version, std::string_view name,
                                         std::string_view id);
  // The version as text: "" is 0; "v" then a decimal unsigned 64-bit number (one
  // optional "+" first) is that major; anything else is read as a semantic version.
  // A bad "v" form is General carrying the version text; a bad semantic version is
  // VersionError.
  [[nodiscard]] static Result<ResourceId> from_string_ver(std::string_view ns, std::string_view version,
                                                          std::string_view name, std::string_view id);
  // Split at "/": 1 or 3 segments have no base key; 2 segments have the first as base
  // key, 4 segments the first three. Empty text or 5 and more segments: BadRpcRequest.
  [[nodiscard]] static Result<ResourceId> parse(std::string_view text);

  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const std::optional<std::string>& base_key() const { return base_key_; }
  // The key.
  [[nodiscard]] const std::string& to_string() const { return key_; }

  friend bool operator==(const ResourceId&, const ResourceId&) = default;

 private:
  ResourceId(std::string key, std::optional<std::string> base_key)
      : key_(std::move(key)), base_key_(std::move(base_key)) {}
  std::string key_;
  std::optional<std::string> base_key_;
};

struct RequestTarget {
  std::string ns;
  std::string version;  // "v0" for the short forms
  std::string object_name;
  std::string function;
  std::string object_id;  // "" when the topic names none

  // The first segment must be exactly "requests" and there must be 3 to 6 segments;
  // otherwise BadRpcRequest.
  [[nodiscard]] static Result<RequestTarget> from_topic(std::string_view topic);

  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// "requests/" + (base key if any, else key) + "/#": one filter for every function and
// every id of the object.
[[nodiscard]] std::string subscription_filter(const ResourceId& id);

// A valid MQTT topic filter: not empty, no NUL, at most 65535 bytes, "+" only as a whole
// level and "#" only as the whole last level.
[[nodiscard]] bool is_valid_topic_filter(std::string_view filter);
// MQTT matching of a topic name by a filter; a filter starting with a wildcard does not
// match a topic starting with "$".
[[nodiscard]] bool topic_matches_filter(std::string_view filter, std::string_view topic);
// A topic one may publish on: not empty, valid UTF-8, no NUL, no "+" or "#", at most
// 65535 bytes (what MQTT allows).
[[nodiscard]] bool is_valid_publish_topic(std::string_view topic);

// Drops every filter that another filter of the set already covers, and every invalid
// filter (logged at error level "Bad topic filter: <filter>"). A set of zero or one
// filter is returned as it is, unchecked.
[[nodiscard]] std::set<std::string> remove_overlapped_filters(std::set<std::string> filters);

// The reply to `request` for the outcome of its call: to the request's reply-to, with
// its content type and correlation id, code 0 and the outcome's bytes, or code -1 and
// the error's text encoded as a text value in the request's content type. NoReply
// (logged at debug or error level) when the call wants none, or the request has no
// reply-to, or a reply-to but no correlation id. The text's encoding error otherwise.
[[nodiscard]] Result<Message> reply_message(const Message& request, Result<Bytes> outcome);

}  // namespace corvane
