#pragma once
// The JSON and MessagePack readers and writers behind the payload encodings and the
// attributes' wire form. Private to the library: transports that embed MessagePack
// (the MQTT 3.1.1 envelope) build on these so that every byte comes from one place.
//
// Readers take bytes from other machines: nesting is limited to kMaxNestingDepth,
// what the tree allocates to a budget (kMaxTreeBytes unless one is given), nothing is
// allocated ahead of the bytes that back it, and an object with many keys is built in
// linear time (a repeated key keeps its first place and its last value).

#include "codec_tree.hpp"
#include "corvane/attributes.hpp"
#include "corvane/message.hpp"

#include <cstddef>
#include <msgpack.hpp>
#include <span>
#include <string_view>

namespace corvane::detail {

// The stream that msgpack's packer writes to: appends to a byte buffer.
class BytesSink {
 public:
  explicit BytesSink(Bytes& out) : out_(out) {}
  void write(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + size);
  }

 private:
  Bytes& out_;
};

struct SinkHolder {
  BytesSink sink;
};

// msgpack-cxx's packer writing to a byte buffer, with one correction: the base packer
// writes a double that holds a whole number as an integer, while the payload shape and
// the attributes' "timestamp" need float 64 every time.
class Packer : private SinkHolder, public msgpack::packer<BytesSink> {
 public:
  explicit Packer(Bytes& out) : SinkHolder{BytesSink(out)}, msgpack::packer<BytesSink>(sink) {}
  Packer& pack_double(double value);
};

// The writers below throw rather than write what no reader takes back: a length past
// 4 GiB - 1 (std::length_error; MessagePack counts in 32 bits) or a text that is not
// UTF-8 (std::invalid_argument; every reader refuses it). Callers turn both into
// MsgPackEncode.

// `size` as a MessagePack length of a `what` (text, byte sequence, array, map).
[[nodiscard]] std::uint32_t msgpack_length(std::size_t size, std::string_view what);
// `text` as str; `what` (and `name`, when given) say which text in errors.
void pack_str(Packer& packer, std::string_view text, std::string_view what = "text", std::string_view name = {});
void pack_bin(Packer& packer, std::span<const std::uint8_t> bytes);
// In the payload shape: smallest integer forms (unsigned for non-negative values),
// float 64, str for texts, bin for bytes, maps in key order.
void pack_value(Packer& packer, const Value& value);
// The AttributesWire map.
void pack_attributes(Packer& packer, const Attributes& attr);

// Whether a reader keeps a root map entry with this key.
using RootKeyFilter = bool (*)(std::string_view key);

struct UnpackOptions {
  // Receives the length of the value read; later bytes are left alone.
  std::size_t* consumed = nullptr;
  // When given, entries of a root map whose key is not a UTF-8 text that it keeps are
  // skipped unread, whatever their key and value: only their MessagePack form counts.
  RootKeyFilter keep_root_key = nullptr;
};

// One MessagePack value from the start of `bytes`. Map keys must be str or bin holding
// UTF-8; str values must be UTF-8; ext types are refused (except inside skipped root
// entries). Failures: MsgPackDecode.
[[nodiscard]] Result<Value> unpack_value(std::span<const std::uint8_t> bytes, TreeBudget& budget,
                                         UnpackOptions options = {});
[[nodiscard]] Result<Value> unpack_value(std::span<const std::uint8_t> bytes, UnpackOptions options = {});
// The whole of `bytes` as one JSON text. Failures: Json.
[[nodiscard]] Result<Value> parse_json(std::span<const std::uint8_t> bytes, TreeBudget& budget);
[[nodiscard]] Result<Value> parse_json(std::span<const std::uint8_t> bytes);
// Compact JSON text; byte sequences become arrays of numbers. Failures: Json.
[[nodiscard]] Result<Bytes> write_json(const Value& value);

// Whether `name` is one of AttributesWire's keys.
[[nodiscard]] bool is_field_name(std::string_view name);
// An AttributesWire value already read as a tree (map or positional array).
// Failures: MsgPackDecode.
[[nodiscard]] Result<Attributes> attributes_from_value(const Value& wire);

}  // namespace corvane::detail
