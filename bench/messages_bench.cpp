// Payload encodings, the attributes' wire form and compression, on a 15-field record
// shaped like a USB device record.
//
//   build/bench/messages_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// Compare EncodeJson and EncodeMsgPack with NlohmannDump (nlohmann's own dump() of the
// same tree): encoding should cost at most 20% more than that.
#include <benchmark/benchmark.h>

#include "corvane/attributes.hpp"
#include "corvane/message.hpp"

namespace {

using corvane::Bytes;
using corvane::Value;

// Built once in a function-local static, so each benchmark loop times only the work on the tree
// and never the building of it.
const Value& device_record() {
  static const Value record = {
      {"idVendor", 1133},
      {"idProduct", 50475},
      {"manufacturer", "Logitech"},
      {"product", "USB Receiver"},
      {"serialNumber", "5A8F3C21"},
      {"vendorName", "Logitech, Inc."},
      {"productName", "Unifying Receiver"},
      {"speed", 12.0},
      {"busNumber", 1},
      {"address", 5},
      {"portNumbers", {1, 4, 2}},
      {"portName", "front-left"},
      {"subsystem", "hid"},
      {"devName", "/dev/hidraw0"},
      {"devPath", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2"},
  };
  return record;
}

// Every attribute field is set, so the wire benchmarks measure the largest form.
corvane::Attributes full_attributes() {
  corvane::Attributes attr;
  attr.content_type = "application/msgpack";
  attr.content_encoding = "gzip";
  attr.reply_to = "replies/plugvigil/42";
  attr.correlation_id = "9b2f6c0e-1f7a-4c55-8d7e-3a1b2c4d5e6f";
  attr.status = corvane::Status::Ok;
  attr.code = 0;
  attr.expiration = corvane::Duration{30, 0};
  attr.set_mqtt_qos(1);
  return attr;
}

// Appends the record's JSON text until there are at least 4096 bytes, then cuts to exactly 4096,
// so compression always gets fixed-size, repetitive text.
Bytes four_kib() {
  std::string text;
  while (text.size() < 4096) text += device_record().dump();
  text.resize(4096);
  return Bytes(text.begin(), text.end());
}

// The baseline for the Encode runs: the same tree written by the library's own dump().
void NlohmannDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(device_record().dump());
}
BENCHMARK(NlohmannDump);

void Encode(benchmark::State& state, std::string_view content_type) {
  // DoNotOptimize keeps the serialize call and its result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(corvane::serialize(device_record(), content_type));
}
BENCHMARK_CAPTURE(Encode, Json, "application/json");
BENCHMARK_CAPTURE(Encode, MsgPack, "application/msgpack");

void Decode(benchmark::State& state, std::string_view content_type) {
  // Encoded once, outside the loop, so only decoding is timed.
  const auto payload = corvane::serialize(device_record(), content_type).value();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::deserialize(payload, content_type));
}
BENCHMARK_CAPTURE(Decode, Json, "application/json");
BENCHMARK_CAPTURE(Decode, MsgPack, "application/msgpack");

// A peer's object with 100,000 keys (about 1 MB of JSON): must stay linear, where
// nlohmann's own parser into an ordered tree takes seconds.
void DecodeWideObject(benchmark::State& state, std::string_view content_type) {
  // Builds an object of 100,000 keys, k0 through k99999, each holding its own index.
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto wide = corvane::deserialize(Bytes(text.begin(), text.end()), "application/json").value();
  // Decoded from JSON and then re-encoded in the measured content type, so both runs decode the
  // same object.
  const auto payload = corvane::serialize(wide, content_type).value();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::deserialize(payload, content_type));
}
BENCHMARK_CAPTURE(DecodeWideObject, Json, "application/json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeWideObject, MsgPack, "application/msgpack")->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const auto text = device_record().dump();
  // The baseline for Decode Json: the library's own parser on the same text.
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
}
BENCHMARK(NlohmannParse);

void WriteAttributesWire(benchmark::State& state) {
  const auto attr = full_attributes();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::to_attributes_wire(attr));
}
BENCHMARK(WriteAttributesWire);

void ReadAttributesWire(benchmark::State& state) {
  // The wire form is written once; only reading it back is timed.
  const auto wire = corvane::to_attributes_wire(full_attributes()).value();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::from_attributes_wire(wire));
}
BENCHMARK(ReadAttributesWire);

void Compress4KiB(benchmark::State& state, corvane::CompressionType type) {
  const auto data = four_kib();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::compress(data, type));
  // Throughput counts input bytes: iterations times 4096.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(Compress4KiB, Gzip, corvane::CompressionType::Gzip);
BENCHMARK_CAPTURE(Compress4KiB, Zlib, corvane::CompressionType::Zlib);

void Decompress4KiB(benchmark::State& state, corvane::CompressionType type) {
  const auto data = four_kib();
  const auto packed = corvane::compress(data, type).value();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::decompress(packed, type));
  // Counted in uncompressed bytes, like Compress4KiB, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(Decompress4KiB, Gzip, corvane::CompressionType::Gzip);
BENCHMARK_CAPTURE(Decompress4KiB, Zlib, corvane::CompressionType::Zlib);

}  // namespace

// Supplies main, which reads the benchmark flags such as the repetition options.
BENCHMARK_MAIN();
