// Requests to the service's RPC interface, both API versions registered as the service
// registers them, handed to the adapter's request handling as a client would deliver
// them. The input: a byte of flags, the topic (a text with a two-byte length, or with
// flag 2 a byte choosing one of the service's topics), the attributes (AttributesWire
// as a text with a two-byte length; when those do not read, plain ones with a reply-to,
// a correlation id and the content type that flags 4 and 8 choose) and the payload
// (compressed as the content encoding names with flag 1). Properties:
// - handling never crashes;
// - a reply goes only to a request with a reply-to and a correlation id, to a topic one
//   can publish on, with the request's correlation id and content type and no encoding;
// - its code is 0 (then a call of a known function succeeded: "version" answers the
//   version of the interface asked) or -1 with the error's text encoded as a text value
//   in the request's content type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/fuzz_check.hpp"
#include "common/log.hpp"
#include "corvane/attributes.hpp"
#include "corvane/obj_adapter.hpp"
#include "corvane/rpc.hpp"
#include "plugvigil_api/api.hpp"
#include "plugvigil_api_v1/svc.hpp"

namespace {

// The service object behind both interfaces: its scans are only counted.
class CountingService final : public plugvigil_api::Service, public plugvigil_api_v1::svc::Service {
 public:
  corvane::Result<void> publish_scan() override {
    ++scans_;
    return {};
  }

 private:
  std::uint64_t scans_ = 0;
};

// Topics the service answers, so that inputs reach the skeletons without first having
// to spell them.
constexpr std::array<std::string_view, 8> kTopics{
    "requests/vigil/ping",
    "requests/vigil/version",
    "requests/vigil/publish_scan",
    "requests/vigil/v1/svc/ping",
    "requests/vigil/v1/svc/version",
    "requests/vigil/v1/svc/publish_scan",
    "requests/vigil/v1/svc/local_version",
    "requests/vigil/v1/svc/ping/id",
};
constexpr std::array<std::string_view, 4> kContentTypes{"application/json", "application/msgpack", "text/plain",
                                                        "application/x-unknown"};

corvane::ObjAdapter make_adapter() {
  auto adapter = corvane::ObjAdapter::new_multi_namespace("plugvigil", "vigil", "0.0.0", {});
  const auto service = corvane::SharedService<CountingService>::make();
  adapter.register_singleton("vigil", std::make_unique<plugvigil_api::Skel>(plugvigil_api::SharedService(service)));
  adapter.register_singleton(
      "svc", std::make_unique<plugvigil_api_v1::svc::Skel>(plugvigil_api_v1::svc::SharedService(service)));
  return adapter;
}

enum Flags : std::uint8_t { kCompress = 1, kKnownTopic = 2, kContentTypeShift = 2 };

template <typename T, std::size_t N>
const T& pick(const std::array<T, N>& choices, std::size_t index) {
  return choices[index % N];
}

corvane::Message request_from(std::uint8_t flags, FuzzInput& input) {
  corvane::Message request;
  request.topic = (flags & kKnownTopic) != 0 ? std::string(pick(kTopics, input.byte())) : input.text();
  const auto wire = input.text();
  auto attr = corvane::from_attributes_wire({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
  if (attr) {
    request.attr = std::move(*attr);
  } else {
    request.attr = corvane::Attributes::with_content_type(pick(kContentTypes, flags >> kContentTypeShift));
    request.attr.reply_to = "replies/fuzz";
    request.attr.correlation_id = "c";
  }
  const auto payload = input.rest();
  request.payload.assign(payload.begin(), payload.end());
  return request;
}

// Compresses the payload as its content encoding asks, so that inputs reach the
// decoders behind the decompression.
void compress_as_named(corvane::Message& request) {
  const auto type = request.attr.compression_type();
  if (!type) return;
  if (auto packed = corvane::compress(request.payload, *type)) request.payload = std::move(*packed);
}

void check_reply(const corvane::Message& request, const corvane::Message& reply) {
  FUZZ_CHECK(request.attr.reply_to && request.attr.correlation_id);
  FUZZ_CHECK(reply.topic == *request.attr.reply_to);
  FUZZ_CHECK(corvane::is_valid_publish_topic(reply.topic));
  FUZZ_CHECK(reply.attr.correlation_id == request.attr.correlation_id);
  FUZZ_CHECK(reply.attr.content_type == request.attr.content_type);
  FUZZ_CHECK(!reply.attr.content_encoding);
  FUZZ_CHECK(reply.attr.code == 0 || reply.attr.code == -1);
  const auto& content_type = request.attr.content_type;
  if (reply.attr.code == -1) {
    FUZZ_CHECK(corvane::deserialize<std::string>(reply.payload, content_type).has_value());
    return;
  }
  const auto target = corvane::RequestTarget::from_topic(request.topic);
  FUZZ_CHECK(target.has_value());
  if (target->function == "version") {
    // Version-0 keys are the object name itself ("vigil", "vigil/<id>").
    const auto id =
        corvane::ResourceId::from_string_ver("vigil", target->version, target->object_name, target->object_id);
    FUZZ_CHECK(id.has_value());
    const bool first_version = id->key() == "vigil" || id->base_key() == "vigil";
    const auto version = corvane::deserialize<std::string>(reply.payload, content_type);
    FUZZ_CHECK(version.has_value());
    FUZZ_CHECK(*version == (first_version ? plugvigil_api::kVersion : plugvigil_api_v1::kVersion));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto adapter = make_adapter();
  FuzzInput input(data, size);
  const auto flags = input.byte();
  auto request = request_from(flags, input);
  if ((flags & kCompress) != 0) compress_as_named(request);
  const auto reply = adapter.answer_request(request);
  if (reply) check_reply(request, *reply);
  return 0;
}
