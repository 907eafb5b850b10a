// What one decode into the value tree may allocate. Allocations are counted by
// replacing the global operator new and delete of this test program: every test in it
// goes through them, which costs little and changes nothing else.

#include "codec.hpp"
#include "corvane/message.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

using corvane::Bytes;
using corvane::ErrorKind;
using corvane::Value;
using corvane::detail::TreeBudget;

namespace {

// These hold the bytes currently held through the replaced operators, counted by usable block
// size, and the highest value seen since the last AllocationWatch reset it.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// malloc_usable_size can exceed the requested size, so this counts what the block really occupies.
// On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at least
// now.
void count_allocation(void* block) {
  const std::size_t size = malloc_usable_size(block);
  const std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every form that is not over-aligned, so that no block made by one allocator is given
// back to another (the sanitizers provide their own for the forms left out).
void* operator new(std::size_t size) {
  // Size 0 still asks for one byte so that each call gets a distinct non-null block, as operator
  // new must.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  count_allocation(block);
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow form returns nullptr instead of throwing and counts only a block it actually got.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) count_allocation(block);
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

// Subtracts the usable size of the same block, measured before free, so live_bytes balances the
// add exactly. A null block is a no-op.
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
// The size hint is ignored, because the usable size is what was counted.
void operator delete(void* block, std::size_t /*size*/) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { ::operator delete(block); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept { ::operator delete(block); }

namespace {

// The growth of what this process holds from its making on: at the highest point, and now.
class AllocationWatch {
 public:
  // Construction resets the shared peak to the current live count, so only one watch is meaningful
  // at a time.
  AllocationWatch() : start_(live_bytes.load()) { peak_bytes.store(start_); }
  [[nodiscard]] std::size_t peak_growth() const { return peak_bytes.load() - start_; }
  // The net bytes still held since construction, such as a decoded tree that is kept.
  [[nodiscard]] std::size_t growth() const { return live_bytes.load() - start_; }

 private:
  std::size_t start_;
};

// At three bytes per element in JSON this is about 16.5 MB, and the crafted request test expects
// decoding it to fail within the budget.
constexpr std::size_t kEmptyArrays = 5'500'000;

// A JSON array of millions of empty arrays: 16 MB of text, a few KB compressed.
Bytes empty_arrays_json() {
  std::string text = "[";
  // Enough for all elements and both brackets, so the string is not regrown.
  text.reserve(3 * kEmptyArrays + 2);
  for (std::size_t i = 0; i < kEmptyArrays; ++i) text += i == 0 ? "[]" : ",[]";
  text += "]";
  return Bytes(text.begin(), text.end());
}

// The same as MessagePack: array 32 holding empty fixarrays.
Bytes empty_arrays_msgpack() {
  Bytes data{0xdd};
  // Writes the count as four big-endian bytes. The cast keeps the low byte of each shift, and
  // 5,500,000 fits in 32 bits.
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(kEmptyArrays >> shift));
  data.resize(data.size() + kEmptyArrays, 0x90);
  return data;
}

// Both readers, each with a budget given, and what each holds besides the tree while
// it reads: nlohmann's lexer keeps the current token twice, at most twice the input;
// msgpack-cxx keeps only its small stack.
struct Reader {
  const char* name;
  // Charges every node against the budget passed by reference, so used() afterwards tells the
  // cost.
  corvane::Result<Value> (*read)(std::span<const std::uint8_t>, TreeBudget&);
  Bytes (*write)(const Value&);
  // The number of multiples of the input size the reader may hold on top of the tree at its peak.
  std::size_t input_copies;
};
const Reader kReaders[] = {
    {"JSON", [](auto bytes, auto& budget) { return corvane::detail::parse_json(bytes, budget); },
     [](const Value& value) { return corvane::serialize(value, "application/json").value(); }, 2},
    {"MessagePack", [](auto bytes, auto& budget) { return corvane::detail::unpack_value(bytes, budget); },
     [](const Value& value) { return corvane::serialize(value, "application/msgpack").value(); }, 0},
};

Value repeated(std::size_t count, const std::function<Value(std::size_t)>& item) {
  Value array = Value::array();
  for (std::size_t i = 0; i < count; ++i) array.push_back(item(i));
  return array;
}

}  // namespace

// Each document is read once with no limit to learn its cost, then with exactly that cost, which
// must succeed, and with one byte less, which must fail and name the reader and the limit. So
// charges are deterministic, and the check refuses only when used exceeds the limit.
TEST(TreeBudget, LimitIsExactInBothReaders) {
  Value wide = Value::object();
  for (int i = 0; i < 20; ++i) wide["key " + std::to_string(i)] = i;  // past the scan limit: indexed
  const Value documents[] = {
      Value::array({Value::array(), {1, -2, 3.5}, "a text longer than the inline part of a string", {{"k", "v"}}}),
      wide,
      "one text",
  };
  for (const auto& reader : kReaders) {
    for (const auto& document : documents) {
      const auto bytes = reader.write(document);
      TreeBudget unlimited(SIZE_MAX);
      ASSERT_EQ(reader.read(bytes, unlimited), document) << reader.name;
      const std::size_t cost = unlimited.used();
      // A positive cost also keeps cost - 1 from wrapping.
      ASSERT_GT(cost, 0u) << reader.name << " " << document;

      TreeBudget exact(cost);
      EXPECT_EQ(reader.read(bytes, exact), document) << reader.name << " " << document;
      TreeBudget short_by_one(cost - 1);
      const auto refused = reader.read(bytes, short_by_one);
      ASSERT_FALSE(refused) << reader.name << " " << document;
      EXPECT_EQ(refused.error().text(), fmt::format("{} value tree exceeds {} bytes", reader.name, cost - 1));
    }
  }
}

// For each reader and shape, the bytes the kept tree still holds must not exceed what was charged.
// The peak during the read may exceed the charge only by the reader's input copies plus 16 KB of
// slack.
TEST(TreeBudget, ChargesCoverWhatTheTreeHolds) {
  const std::string long_text(3000, 'x');
  const struct {
    const char* name;
    Value tree;
  } shapes[] = {
      {"empty arrays", repeated(100'000, [](std::size_t) { return Value::array(); })},
      {"numbers",
       repeated(100'000, [](std::size_t i) { return i % 3 == 0   ? Value(-7)
                                                    : i % 3 == 1 ? Value(i)
                                                                 : Value(0.5); })},
      {"long texts", repeated(500, [&](std::size_t) { return Value(long_text); })},
      {"short texts", repeated(50'000, [](std::size_t i) { return Value(std::to_string(i)); })},
      {"wide object",
       [] {
         Value object = Value::object();
         for (int i = 0; i < 5000; ++i) object["a key longer than the inline part " + std::to_string(i)] = i;
         return object;
       }()},
      {"small objects", repeated(20'000,
                                 [](std::size_t) {
                                   return Value{{"a", 1}, {"b", "x"}, {"c", Value::array()}};
                                 })},
      {"byte sequences",
       repeated(300, [](std::size_t i) { return Value::binary(Bytes(4000, static_cast<std::uint8_t>(i))); })},
      {"deep",
       [] {
         Value value = 1;
         for (int i = 0; i < 500; ++i) value = Value::array({Value{{"k", std::move(value)}}});
         return value;
       }()},
  };
  for (const auto& reader : kReaders) {
    for (const auto& shape : shapes) {
      const auto bytes = reader.write(shape.tree);
      TreeBudget budget(SIZE_MAX);
      // Created after serialization and the budget, so neither of them is counted.
      const AllocationWatch watch;
      const auto tree = reader.read(bytes, budget);
      ASSERT_TRUE(tree) << reader.name << " " << shape.name;
      EXPECT_LE(watch.growth(), budget.used()) << reader.name << " " << shape.name;
      EXPECT_LE(watch.peak_growth(), budget.used() + reader.input_copies * bytes.size() + (16 << 10))
          << reader.name << " " << shape.name;
    }
  }
}

// A gzip payload under 32 KB decompresses to millions of empty arrays. deserialize with its
// default limit must refuse it with the format's own error kind while peak growth stays below
// kMaxTreeBytes.
TEST(TreeBudget, CraftedCompressedRequestFailsWithinTheBudget) {
  const struct {
    const char* content_type;
    const char* format;
    Bytes (*make)();
    ErrorKind kind;
  } cases[] = {
      {"application/json", "JSON", empty_arrays_json, ErrorKind::Json},
      {"application/msgpack", "MessagePack", empty_arrays_msgpack, ErrorKind::MsgPackDecode},
  };
  for (const auto& c : cases) {
    corvane::Attributes attr = corvane::Attributes::with_content_type(c.content_type);
    attr.content_encoding = "gzip";
    auto request = corvane::Message("requests/vigil/publish_scan",
                                    *corvane::compress(c.make(), corvane::CompressionType::Gzip), attr);
    EXPECT_LT(request.payload.size(), std::size_t{32} << 10) << c.content_type;
    ASSERT_TRUE(request.decompress()) << c.content_type;

    // Started after decompression, so the decompressed payload is not counted against the limit.
    const AllocationWatch watch;
    const auto decoded = corvane::deserialize(request.payload, request.attr.content_type);
    EXPECT_LT(watch.peak_growth(), corvane::kMaxTreeBytes) << c.content_type;
    ASSERT_FALSE(decoded) << c.content_type;
    EXPECT_EQ(decoded.error().kind(), c.kind) << c.content_type;
    EXPECT_EQ(decoded.error().text(), std::string(c.format) + " value tree exceeds 67108864 bytes");
  }
}
