/*
 * Checks the gzip and zlib compress and decompress functions: the exact framing bytes,
 * byte-for-byte round trips at several sizes, empty input, ignored trailing bytes, corrupt or
 * truncated streams reported as Io errors, and the cap on inflated output. Two helpers feed the
 * tests: one builds repeatable compressible input, and the other calls zlib directly to build a
 * small stream that inflates past the cap.
 */
#include "corvane/message.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

using corvane::Bytes;
using corvane::CompressionType;
using corvane::ErrorKind;

namespace {

// The table-driven tests loop over both formats, so each case runs once as gzip and once as zlib.
constexpr CompressionType kTypes[] = {CompressionType::Gzip, CompressionType::Zlib};

// A fixed seed makes the data repeatable: the same size always gives the same bytes. The 18-symbol
// alphabet keeps the data compressible well below its size.
Bytes sample(std::size_t size) {
  Bytes data(size);
  std::uint32_t state = 12345;
  for (auto& byte : data) {
    // The state wraps in 32 unsigned bits, which is defined behaviour. The shifted value mod 18
    // gives an index from 0 to 17, so the index never reaches the literal's terminating NUL.
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>("abcdefgh {}\":,0123"[(state >> 16) % 18]);
  }
  return data;
}

// The ASSERT only returns from this helper, so a case that wrongly succeeds is reported and the
// caller's loop goes on to the next case.
void expect_io(const corvane::Result<Bytes>& result, const std::string& name) {
  ASSERT_FALSE(result) << name;
  EXPECT_EQ(result.error().kind(), ErrorKind::Io) << name << ": " << result.error().text();
}

// A zlib stream of `size` zero bytes, made with zlib itself in bounded memory.
Bytes zeros_stream(std::size_t size) {
  // The same 1 MiB zero chunk is fed in again and again, and output is drained 64 KiB at a time,
  // so memory stays bounded whatever `size` is.
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  const Bytes chunk(std::size_t{1} << 20);
  Bytes out;
  Bytes buffer(std::size_t{1} << 16);
  // Input is refilled only after zlib has used up the previous chunk. For kMaxInflatedSize + 1
  // bytes, that is sixteen full chunks and then a final take of 1.
  for (std::size_t left = size; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      const std::size_t take = std::min(left, chunk.size());
      stream.next_in = const_cast<Bytef*>(chunk.data());
      stream.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    deflate(&stream, Z_NO_FLUSH);
    // Only the bytes deflate actually wrote are kept: from the buffer's start up to next_out.
    out.insert(out.end(), buffer.data(), stream.next_out);
  }
  int code = Z_OK;
  // Z_FINISH is repeated until Z_STREAM_END, so buffered output and the trailer are flushed even
  // when they need more than one 64 KiB buffer.
  while (code != Z_STREAM_END) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    code = deflate(&stream, Z_FINISH);
    out.insert(out.end(), buffer.data(), stream.next_out);
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace

TEST(Compression, GzipHasTheFixedHeaderAndTrailer) {
  const Bytes data{'h', 'e', 'l', 'l', 'o'};
  const auto gz = corvane::compress(data, CompressionType::Gzip);
  ASSERT_TRUE(gz);
  // The 10-byte header and the 8-byte trailer add up to 18, so anything larger also holds a
  // deflate body.
  ASSERT_GT(gz->size(), 18u);
  EXPECT_EQ(Bytes(gz->begin(), gz->begin() + 10), (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
  // CRC-32 of "hello" (0x3610a686) then the length, both little-endian.
  EXPECT_EQ(Bytes(gz->end() - 8, gz->end()), (Bytes{0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00}));

  const auto z = corvane::compress(data, CompressionType::Zlib);
  ASSERT_TRUE(z);
  EXPECT_EQ(Bytes(z->begin(), z->begin() + 2), (Bytes{0x78, 0x9c}));  // deflate, 32K window, default level
}

TEST(Compression, RoundTripsKeepEveryByte) {
  for (const auto type : kTypes) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
      const auto data = sample(size);
      const auto packed = corvane::compress(data, type);
      ASSERT_TRUE(packed);
      // The packed data must be smaller than the input. A 1-byte input cannot shrink once framing
      // is added, so the bound is at least 64.
      EXPECT_LT(packed->size(), std::max<std::size_t>(size, 64));
      EXPECT_EQ(corvane::decompress(*packed, type), data) << size;
    }
  }
}

TEST(Compression, CompressedBytesHoldNoMoreThanTheirSize) {
  const Bytes data(std::size_t{3} << 20, 'a');  // 3 MiB that compress to a few KB
  for (const auto type : kTypes) {
    const auto packed = corvane::compress(data, type);
    ASSERT_TRUE(packed);
    // The capacity must equal the size, so the buffer holds no spare room. The same holds for a
    // payload that from_value compresses because its content_encoding names the type.
    EXPECT_EQ(packed->capacity(), packed->size());

    corvane::Attributes attr;
    attr.content_encoding = corvane::compression_name(type);
    const auto message = corvane::Message::from_value("t", std::string(data.begin(), data.end()), attr);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload.capacity(), message->payload.size());
  }
}

TEST(Compression, EmptyInEmptyOut) {
  for (const auto type : kTypes) {
    EXPECT_EQ(corvane::compress({}, type), Bytes{});
    EXPECT_EQ(corvane::decompress({}, type), Bytes{});
  }
}

TEST(Compression, BytesAfterTheStreamAreIgnored) {
  const auto data = sample(1000);
  for (const auto type : kTypes) {
    auto packed = *corvane::compress(data, type);
    // The junk ends with the two bytes that open a gzip header. Decompress still stops at the
    // first stream's end and does not read a second member.
    packed.insert(packed.end(), {'j', 'u', 'n', 'k', 0x1f, 0x8b});
    EXPECT_EQ(corvane::decompress(packed, type), data);
  }
}

TEST(Compression, CorruptOrTruncatedStreamsAreIo) {
  const auto data = sample(5000);
  const auto gz = *corvane::compress(data, CompressionType::Gzip);
  const auto z = *corvane::compress(data, CompressionType::Zlib);
  auto bad_crc = gz;
  // The trailer's last 8 bytes are the CRC followed by the length, so size-6 falls inside the CRC
  // and size-1 inside the length. Index 2 is the method byte, which the header test shows as 0x08.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  auto bad_length = gz;
  bad_length[bad_length.size() - 1] ^= 0x01;
  auto bad_adler = z;
  bad_adler.back() ^= 0x01;
  auto bad_method = gz;
  bad_method[2] = 0x07;
  // The cases cover truncation, broken checksums and lengths, a bad method, the wrong format, and
  // plain text; every one must come back as an Io error.
  const std::pair<const char*, std::pair<Bytes, CompressionType>> cases[] = {
      {"gzip cut short", {Bytes(gz.begin(), gz.end() - 1), CompressionType::Gzip}},
      {"gzip cut in the header", {Bytes(gz.begin(), gz.begin() + 5), CompressionType::Gzip}},
      {"zlib cut short",
       {Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2)), CompressionType::Zlib}},
      {"gzip bad CRC", {bad_crc, CompressionType::Gzip}},
      {"gzip bad length", {bad_length, CompressionType::Gzip}},
      {"gzip bad method", {bad_method, CompressionType::Gzip}},
      {"zlib bad checksum", {bad_adler, CompressionType::Zlib}},
      {"zlib read as gzip", {z, CompressionType::Gzip}},
      {"gzip read as zlib", {gz, CompressionType::Zlib}},
      {"plain text", {Bytes{'h', 'e', 'l', 'l', 'o'}, CompressionType::Zlib}},
  };
  for (const auto& [name, input] : cases) expect_io(corvane::decompress(input.first, input.second), name);
}

TEST(Compression, InflatedOutputIsCappedAt16MiB) {
  // About 16 KB that would inflate to one byte more than the cap.
  const auto bomb = zeros_stream(corvane::kMaxInflatedSize + 1);
  // The stream must stay under 1 MiB, so the test shows that a small input alone can trip the cap.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  const auto result = corvane::decompress(bomb, CompressionType::Zlib);
  expect_io(result, "bomb");
  // 16777216 is 16 MiB, the value of kMaxInflatedSize, which the error text names.
  EXPECT_EQ(result.error().text(), "inflate: output exceeds 16777216 bytes");
}
