/*
 * Converts messages between the library's form and the ombud form, carrying attributes across
 * field by field. The public overloads pass each message's attributes to private overloads that
 * fold a reply code into a status on the way out and turn a status back into a code on the way in.
 * Enum values map one to one, and an incoming timestamp that cannot be represented fails the whole
 * message.
 */
#include "ombu/convert.hpp"

#include <utility>

#include "common/utf8.hpp"

namespace corvane::ombu {
namespace {

ombud::Status to_ombud(Status status) {
  switch (status) {
    case Status::Ok: return ombud::Status::Ok;
    case Status::Error: return ombud::Status::Error;
    case Status::Continue: return ombud::Status::Continue;
  }
  // An enum value outside the listed cases maps to Ok, and the same holds for the reverse mapping
  // below.
  return ombud::Status::Ok;
}

Status from_ombud(ombud::Status status) {
  switch (status) {
    case ombud::Status::Ok: return Status::Ok;
    case ombud::Status::Error: return Status::Error;
    case ombud::Status::Continue: return Status::Continue;
  }
  return Status::Ok;
}

// For example, code -3 gives Error, 0 gives Ok and 7 gives Continue.
Status sign_of(std::int32_t code) {
  if (code < 0) return Status::Error;
  return code == 0 ? Status::Ok : Status::Continue;
}

ombud::Attributes to_ombud(Attributes attr) {
  // exchange leaves code empty and its sign replaces any status that was set, so code -5 with
  // status Ok is sent as Error.
  if (attr.code) attr.status = sign_of(*std::exchange(attr.code, std::nullopt));
  ombud::Attributes out;
  out.timestamp = attr.timestamp.as_wire_seconds();
  out.content_type = std::move(attr.content_type);
  out.content_encoding = std::move(attr.content_encoding);
  out.reply_to = std::move(attr.reply_to);
  // The bus's attributes are JSON text: binary correlation data (MQTT 5) reads there as
  // text, each malformed sequence as U+FFFD.
  if (attr.correlation_id) out.correlation_id = common::to_utf8_lossy(*attr.correlation_id);
  if (attr.status) out.status = to_ombud(*attr.status);
  if (attr.expiration) out.expiration_seconds = attr.expiration->as_seconds();
  out.user = std::move(attr.user);
  return out;
}

Result<Attributes> from_ombud(ombud::Attributes attr) {
  const auto timestamp = Timestamp::from_seconds(attr.timestamp);
  // An incoming timestamp that a Timestamp cannot hold is reported as a Json-kind ombud error
  // inside an Ombu error.
  if (!timestamp) {
    return std::unexpected(Error::ombu(ombud::Error(ombud::Error::Kind::Json, "\"timestamp\" is out of range").text()));
  }
  Attributes out;
  out.timestamp = *timestamp;
  out.content_type = std::move(attr.content_type);
  out.content_encoding = std::move(attr.content_encoding);
  out.reply_to = std::move(attr.reply_to);
  out.correlation_id = std::move(attr.correlation_id);
  if (attr.status) out.status = from_ombud(*attr.status);
  out.code = attr.code;
  if (const auto expiration = attr.expiration()) out.expiration = Duration{expiration->secs, expiration->nanos};
  out.user = std::move(attr.user);
  // With no code, the status's numeric enum value becomes the code and the status is removed,
  // while a message that carries a code keeps both fields.
  if (!out.code) {
    if (out.status) out.code = static_cast<std::int32_t>(*out.status);
    out.status.reset();
  }
  return out;
}

}  // namespace

ombud::Message to_ombud(Message message) {
  return ombud::Message(message.topic, std::move(message.payload), to_ombud(std::move(message.attr)));
}

Result<Message> from_ombud(ombud::Message message) {
  auto attr = from_ombud(std::move(message.attr));
  // A failure in converting the attributes fails the whole message, and deliver then drops it with
  // a debug log.
  if (!attr) return std::unexpected(std::move(attr.error()));
  return Message(std::move(message.topic), std::move(message.payload), std::move(*attr));
}

}  // namespace corvane::ombu
