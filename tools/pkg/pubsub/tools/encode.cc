/*
 * Serialises a JSON value to one line of text, compresses it with zlib when asked and puts the
 * result in Base64 through OpenSSL. The plain and the ordered encoder share one template, so both
 * go through the same steps: number check, dump, optional gzip, Base64. Unzip and DecodeBase64
 * undo the last two steps. Nothing is kept between calls, and refused input comes back as an error
 * result.
 */
#include "tools/pkg/pubsub/tools/encode.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cmath>

namespace pubsub::tools {
namespace {

// nlohmann writes NaN and infinities as null; a JSON encoder must refuse them instead.
template <class Json>
common::Result<void> CheckNumbers(const Json& value) {
  if (value.is_number_float()) {
    double d = value.template get<double>();
    if (std::isnan(d)) return common::Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return common::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // Iterating an object yields its values, so {"x":[1,+Inf]} is walked from object to array to
  // number, and the first refusal ends the walk.
  if (value.is_structured())
    for (const auto& item : value)
      if (auto ok = CheckNumbers(item); !ok) return ok;
  return {};
}

template <class Json>
common::Result<std::string> EncodeJson(const Json& value, bool compress) {
  if (auto ok = CheckNumbers(value); !ok) return std::unexpected(ok.error());
  // Indent -1 keeps the text on one line. The default strict handler would throw on invalid UTF-8.
  std::string json = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!compress) return EncodeBase64(json);
  auto zipped = Zip(json);
  if (!zipped) return zipped;
  return EncodeBase64(*zipped);
}

// Gives 0 to 63, or -1 for anything else, '=' included; that is how DecodeBase64 refuses a pad in
// the wrong place.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 5 bytes give 4 * (7 / 3) = 8. The NUL
  // that EVP_EncodeBlock adds after them falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

common::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return common::Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pads;
        v[k] = 0;
        continue;
      }
      // After a pad only another pad may follow, so "ab=c" fails at byte 3.
      if (pads > 0 || (v[k] = Base64Value(c)) < 0)
        return common::Fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    // Four 6-bit values make 24 bits: "YWJj" is 24, 22, 9, 35, which gives 0x616263, "abc".
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(word >> 16));
    if (pads < 2) out.push_back(static_cast<char>(word >> 8));
    if (pads < 1) out.push_back(static_cast<char>(word));
  }
  return out;
}

common::Result<std::string> Unzip(std::string_view gzip) {
  // The loop below would not run for empty input and would report success.
  if (gzip.empty()) return common::Fail("gzip: unexpected EOF");
  std::string out;
  std::size_t at = 0;
  char buffer[16384];
  // Members follow one another until the input ends.
  while (at < gzip.size()) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return common::Fail("gzip: cannot start the decompressor");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data() + at));
    stream.avail_in = static_cast<uInt>(gzip.size() - at);
    int rc = Z_OK;
    while (rc == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = inflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
      if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // inflate was offered all the remaining input, so its count of consumed bytes tells where the
    // next member starts.
    std::size_t used = stream.total_in;
    inflateEnd(&stream);
    // The output room is renewed on every turn, so a lack of progress means the input ended before
    // the member did.
    if (rc == Z_BUF_ERROR) return common::Fail("gzip: unexpected EOF");
    if (rc != Z_STREAM_END) return common::Fail("gzip: invalid data");
    at += used;
  }
  return out;
}

common::Result<std::string> Zip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return common::Fail("gzip: cannot start the compressor");
  // Room for the worst case lets one deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Released before rc is tested, so the failure path frees the state too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return common::Fail("gzip: compression failed");
  return out;
}

common::Result<std::string> Encode(const nlohmann::json& value, bool compress) { return EncodeJson(value, compress); }
common::Result<std::string> EncodeOrdered(const nlohmann::ordered_json& value, bool compress) {
  return EncodeJson(value, compress);
}

}  // namespace pubsub::tools
