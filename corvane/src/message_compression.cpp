// zlib and gzip streams through zlib's deflate and inflate.

#include "corvane/message.hpp"

#include <fmt/core.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <climits>

namespace corvane {
namespace {

constexpr int kLevel = 6;
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;  // the same window inside a gzip member
constexpr int kMemLevel = 8;
// zlib counts in 32-bit units: feed it at most this much at a time.
constexpr std::size_t kMaxChunk = UINT_MAX;
// What the counting pass of an inflate writes into, over and over.
constexpr std::size_t kScratchBytes = 64 * 1024;

int window_bits(CompressionType type) { return type == CompressionType::Gzip ? kGzipWindow : kZlibWindow; }

Error zlib_error(const z_stream& stream, int code, std::string_view what) {
  return Error::io(fmt::format("{}: {}", what, stream.msg != nullptr ? stream.msg : zError(code)));
}

// Feeds as much of `rest` as zlib takes in one call.
void feed(z_stream& stream, std::span<const std::uint8_t>& rest) {
  if (stream.avail_in != 0 || rest.empty()) return;
  const std::size_t chunk = std::min(rest.size(), kMaxChunk);
  stream.next_in = const_cast<Bytef*>(rest.data());  // zlib's API is not const-correct; it never writes input
  stream.avail_in = static_cast<uInt>(chunk);
  rest = rest.subspan(chunk);
}

// Offers zlib the unused tail of `out`, growing it first when it is full.
void make_room(z_stream& stream, Bytes& out, std::size_t& used) {
  if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
  stream.next_out = out.data() + used;
  stream.avail_out = static_cast<uInt>(std::min(out.size() - used, kMaxChunk));
}

struct Deflater {
  z_stream stream{};
  int init;
  explicit Deflater(CompressionType type)
      : init(deflateInit2(&stream, kLevel, Z_DEFLATED, window_bits(type), kMemLevel, Z_DEFAULT_STRATEGY)) {}
  ~Deflater() {
    if (init == Z_OK) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

struct Inflater {
  z_stream stream{};
  int init;
  explicit Inflater(CompressionType type) : init(inflateInit2(&stream, window_bits(type))) {}
  ~Inflater() {
    if (init == Z_OK) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Inflates one stream of `data` into `out`, starting again at its beginning each time
// it is full, and returns how many bytes the stream gave; fails once that passes `limit`.
// Bytes after the end of the stream are ignored.
Result<std::size_t> inflate_all(std::span<const std::uint8_t> data, CompressionType type, std::span<std::uint8_t> out,
                                std::size_t limit) {
  Inflater inflater(type);
  auto& stream = inflater.stream;
  if (inflater.init != Z_OK) return std::unexpected(zlib_error(stream, inflater.init, "inflate"));
  std::size_t total = 0;
  std::size_t at = 0;
  auto rest = data;
  for (;;) {
    feed(stream, rest);
    if (at == out.size()) at = 0;
    stream.next_out = out.data() + at;
    stream.avail_out = static_cast<uInt>(std::min(out.size() - at, kMaxChunk));
    const uInt offered = stream.avail_out;
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = offered - stream.avail_out;
    at += produced;
    total += produced;
    if (total > limit) return std::unexpected(Error::io(fmt::format("inflate: output exceeds {} bytes", limit)));
    if (code == Z_STREAM_END) return total;
    const bool starved = stream.avail_in == 0 && rest.empty();
    if (code == Z_BUF_ERROR && starved) return std::unexpected(Error::io("inflate: unexpected end of stream"));
    if (code != Z_OK && code != Z_BUF_ERROR) return std::unexpected(zlib_error(stream, code, "inflate"));
    if (code == Z_OK && starved && stream.avail_out != 0) {
      return std::unexpected(Error::io("inflate: unexpected end of stream"));
    }
  }
}

}  // namespace

Result<Bytes> compress(std::span<const std::uint8_t> data, CompressionType type) {
  if (data.empty()) return Bytes{};
  Deflater deflater(type);
  auto& stream = deflater.stream;
  if (deflater.init != Z_OK) return std::unexpected(zlib_error(stream, deflater.init, "deflate"));
  // Modification time 0 and operating system "unknown", so the same input always
  // gives the same bytes.
  gz_header header{};
  header.os = 255;
  if (type == CompressionType::Gzip && deflateSetHeader(&stream, &header) != Z_OK) {
    return std::unexpected(Error::io("deflate: cannot set the gzip header"));
  }
  Bytes out(deflateBound(&stream, static_cast<uLong>(std::min(data.size(), kMaxChunk))) + 64);
  std::size_t used = 0;
  auto rest = data;
  for (;;) {
    feed(stream, rest);
    make_room(stream, out, used);
    const uInt offered = stream.avail_out;
    const int code = deflate(&stream, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    used += offered - stream.avail_out;
    if (code == Z_STREAM_END) break;
    if (code != Z_OK && code != Z_BUF_ERROR) return std::unexpected(zlib_error(stream, code, "deflate"));
  }
  // The buffer was sized for incompressible input: give back what compression saved,
  // or a message would hold its uncompressed size for its whole life.
  out.resize(used);
  out.shrink_to_fit();
  return out;
}

Result<Bytes> decompress(std::span<const std::uint8_t> data, CompressionType type) {
  if (data.empty()) return Bytes{};
  // A first pass only counts, through a small buffer used over and over, so a stream
  // that inflates past the cap costs time but never its size in memory; the second
  // fills a buffer of the exact size. One spare byte: zlib needs somewhere to write
  // even for a stream that gives nothing.
  std::array<std::uint8_t, kScratchBytes> scratch{};
  auto size = inflate_all(data, type, scratch, kMaxInflatedSize);
  if (!size) return std::unexpected(std::move(size.error()));
  Bytes out(*size + 1);
  auto filled = inflate_all(data, type, out, *size);
  if (!filled) return std::unexpected(std::move(filled.error()));
  out.resize(*filled);
  return out;
}

}  // namespace corvane
