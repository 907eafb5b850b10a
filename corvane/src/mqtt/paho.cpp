/*
 * Connects this code to the Paho MQTT C library: it turns library return codes into Error values
 * with readable text, converts property lists to and from MQTTProperties, and fills the library's
 * SSL options from configuration. to_paho and from_paho are inverses for the integer, string,
 * binary and string-pair kinds, and all integers are held as uint32 on this side. SslOptions keeps
 * its own copies of the configured strings and points the library's C-string fields at them.
 */
#include "mqtt/paho.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace corvane::mqtt {
namespace {

// The library's own words for the two failures that callers meet most.
const char* text_of(int code) {
  switch (code) {
    case MQTTASYNC_BAD_QOS: return "Bad QoS";
    default: return MQTTAsync_strerror(code);
  }
}

std::string text_of(const MQTTLenString& text) { return std::string(text.data, static_cast<std::size_t>(text.len)); }

// Names for the properties that an over-long value can come from.
std::string property_name(std::uint8_t id) {
  switch (static_cast<PropertyId>(id)) {
    case PropertyId::ContentType: return "Content Type";
    case PropertyId::ResponseTopic: return "Response Topic";
    case PropertyId::CorrelationData: return "Correlation Data";
    case PropertyId::UserProperty: return "User Property";
    // Ids without a name here print as their number, e.g. "Property 3".
    default: return fmt::format("Property {}", id);
  }
}

Error over_limit(const Property& property, std::size_t size) {
  // Code 0, because this limit is checked here rather than by the library, so there is no library
  // code to report.
  return Error::refused(0, fmt::format("{} of {} bytes is over the protocol's limit of {} bytes",
                                       property_name(property.id), size, kMaxFieldLength));
}

Result<void> add(MQTTProperties& props, MQTTProperty& prop) {
  if (const int rc = MQTTProperties_add(&props, &prop); rc != 0) return std::unexpected(paho_error(rc));
  return {};
}

MQTTLenString len_string(const void* data, std::size_t size) {
  // Callers check the size against kMaxFieldLength first, so the int conversion holds; the
  // const_cast only matches the library's non-const field.
  return MQTTLenString{static_cast<int>(size), static_cast<char*>(const_cast<void*>(data))};
}

}  // namespace

Error paho_error(int code, const char* message) {
  // A null or empty message falls back to the library's text for the code.
  return Error::mqtt(code, message != nullptr && *message != '\0' ? message : text_of(code));
}

Error missing_tls_options_error() { return Error::mqtt(MQTTASYNC_NULL_PARAMETER, "Missing SSL/TLS options"); }

std::string reason_text(int reason_code) {
  const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(reason_code));
  // E.g. code 135 prints as "<name> (reason code 0x87)"; a code the library cannot name reads
  // "Unknown reason".
  return fmt::format("{} (reason code 0x{:02X})", name != nullptr ? name : "Unknown reason", reason_code);
}

std::string connect_refused_text(int code, bool v5) {
  static constexpr std::string_view kReturnCodes[] = {
      "accepted",           "unacceptable protocol version", "identifier rejected",
      "server unavailable", "bad user name or password",     "not authorized"};
  constexpr int kNotAuthorized = 5;
  std::string text;
  if (v5) {
    text = reason_text(code);
  } else {
    const auto index = static_cast<std::size_t>(code);
    // A negative code becomes a huge index and, like codes 6 and up, reads as unknown.
    const std::string_view name = index < std::size(kReturnCodes) ? kReturnCodes[index] : "unknown return code";
    text = fmt::format("{} (return code {})", name, code);
  }
  // mosquitto, among others, answers a bad password so rather than with its own code.
  const bool not_authorized = v5 ? code == MQTTREASONCODE_NOT_AUTHORIZED : code == kNotAuthorized;
  return fmt::format("Connection refused: {}{}", text,
                     not_authorized ? ": a bad user name or password is refused so too" : "");
}

Error publish_not_taken(int code) {
  // These four codes reject the message itself, so they are reported as refusals. Any other code
  // stays a plain library error.
  switch (code) {
    case MQTTASYNC_BAD_UTF8_STRING:
    case MQTTASYNC_TOPICNAME_TRUNCATED:
    case MQTTASYNC_BAD_STRUCTURE:
    case MQTTASYNC_BAD_QOS: return Error::refused(code, text_of(code));
    default: return paho_error(code);
  }
}

// Keeps the same code and text, reclassified as a refusal.
Error as_refusal(const Error& error) { return Error::refused(error.lower_code(), error.text()); }

Result<void> check_no_nul(std::string_view what, std::string_view text) {
  // The library takes these values as C strings, where a nul would cut the text short. The error
  // names the key and the byte position.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error::mqtt(MQTTASYNC_BAD_STRUCTURE,
                                       fmt::format("nul byte found in provided data at position: {} ({})", nul, what)));
  }
  return {};
}

Result<PahoProperties> to_paho(const Properties& properties) {
  PahoProperties out;
  for (const auto& source : properties) {
    MQTTProperty prop{};
    prop.identifier = static_cast<MQTTPropertyCodes>(source.id);
    // Integers are narrowed to the width the library assigns to the identifier. E.g. the Payload
    // Format Indicator, a byte property, keeps only its low 8 bits.
    if (const auto* number = std::get_if<std::uint32_t>(&source.value)) {
      switch (MQTTProperty_getType(prop.identifier)) {
        case MQTTPROPERTY_TYPE_BYTE: prop.value.byte = static_cast<unsigned char>(*number); break;
        case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER: prop.value.integer2 = static_cast<unsigned short>(*number); break;
        default: prop.value.integer4 = *number; break;
      }
    } else if (const auto* text = std::get_if<std::string>(&source.value)) {
      // Strings and bytes over kMaxFieldLength fail before reaching the library, and the error
      // names the property and its size.
      if (text->size() > kMaxFieldLength) return std::unexpected(over_limit(source, text->size()));
      prop.value.data = len_string(text->data(), text->size());
    } else if (const auto* bytes = std::get_if<Bytes>(&source.value)) {
      if (bytes->size() > kMaxFieldLength) return std::unexpected(over_limit(source, bytes->size()));
      prop.value.data = len_string(bytes->data(), bytes->size());
    } else {
      const auto& [name, value] = std::get<UserPair>(source.value);
      if (name.size() > kMaxFieldLength || value.size() > kMaxFieldLength) {
        // For a pair, the size reported is the larger of the name and the value.
        return std::unexpected(over_limit(source, std::max(name.size(), value.size())));
      }
      prop.value.data = len_string(name.data(), name.size());
      prop.value.value = len_string(value.data(), value.size());
    }
    // Stops at the first property the library refuses, and the partly filled result is dropped.
    if (auto added = add(*out.get(), prop); !added) return std::unexpected(std::move(added.error()));
  }
  return out;
}

Properties from_paho(const MQTTProperties& properties) {
  Properties out;
  out.reserve(static_cast<std::size_t>(properties.count));
  for (int i = 0; i < properties.count; ++i) {
    const MQTTProperty& prop = properties.array[i];
    Property ours;
    ours.id = static_cast<std::uint8_t>(prop.identifier);
    // All integer kinds widen to uint32. Property types not listed here hit the continue, which
    // moves to the next property without pushing.
    switch (MQTTProperty_getType(prop.identifier)) {
      case MQTTPROPERTY_TYPE_BYTE: ours.value = std::uint32_t{prop.value.byte}; break;
      case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER: ours.value = std::uint32_t{prop.value.integer2}; break;
      case MQTTPROPERTY_TYPE_FOUR_BYTE_INTEGER:
      case MQTTPROPERTY_TYPE_VARIABLE_BYTE_INTEGER: ours.value = std::uint32_t{prop.value.integer4}; break;
      case MQTTPROPERTY_TYPE_BINARY_DATA: {
        const auto* data = reinterpret_cast<const std::uint8_t*>(prop.value.data.data);
        ours.value = Bytes(data, data + prop.value.data.len);
        break;
      }
      case MQTTPROPERTY_TYPE_UTF_8_ENCODED_STRING: ours.value = text_of(prop.value.data); break;
      case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR:
        ours.value = UserPair{text_of(prop.value.data), text_of(prop.value.value)};
        break;
      default: continue;
    }
    out.push_back(std::move(ours));
  }
  return out;
}

SslOptions::SslOptions() = default;

Result<void> SslOptions::set_text(std::string_view key, const std::optional<std::string>& value, std::string& storage,
                                  const char*& field) {
  // An absent value leaves the library field as it was. storage owns the copy and field points
  // into it, so field stays valid only while storage is neither changed nor destroyed.
  if (!value) return {};
  if (auto checked = check_no_nul(fmt::format("ssl.{}", key), *value); !checked) return checked;
  storage = *value;
  field = storage.c_str();
  return {};
}

Result<void> SslOptions::apply(const SslConfig& config) {
  // Each row binds a key for the error text, the configured value, the owning string member and
  // the library field.
  const std::tuple<std::string_view, const std::optional<std::string>&, std::string&, const char*&> texts[] = {
      {"trust_store", config.trust_store, trust_store_, options_.trustStore},
      {"key_store", config.key_store, key_store_, options_.keyStore},
      {"private_key", config.private_key, private_key_, options_.privateKey},
      {"private_key_password", config.private_key_password, private_key_password_, options_.privateKeyPassword},
      {"enabled_cipher_suites", config.enabled_cipher_suites, enabled_cipher_suites_, options_.enabledCipherSuites},
  };
  for (const auto& [key, value, storage, field] : texts) {
    // The first string holding a nul ends apply early, and strings before it are already set.
    if (auto ok = set_text(key, value, storage, field); !ok) return ok;
  }
  // An unset boolean here leaves the library's field unchanged, unlike verify below, which becomes
  // 1 when unset.
  if (config.enable_server_cert_auth) options_.enableServerCertAuth = *config.enable_server_cert_auth ? 1 : 0;
  // The library leaves the host name unchecked by default, which lets any certificate
  // from a trusted authority stand in for the broker.
  options_.verify = config.verify.value_or(true) ? 1 : 0;
  if (auto ok = set_text("ca_path", config.ca_path, ca_path_, options_.CApath); !ok) return ok;
  if (config.disable_default_trust_store)
    options_.disableDefaultTrustStore = *config.disable_default_trust_store ? 1 : 0;
  return {};
}

void SslOptions::apply_secure_defaults() {
  // Turns on both server certificate authentication and host name verification, whatever apply set
  // before.
  options_.enableServerCertAuth = 1;
  options_.verify = 1;
}

}  // namespace corvane::mqtt
