#include "tools/pkg/pubsub/tools/encode.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cmath>

namespace pubsub::tools {
namespace {

// nlohmann writes NaN and infinities as null; a JSON encoder must refuse them instead.
common::Result<void> CheckNumbers(const nlohmann::json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return common::Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return common::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  if (value.is_structured())
    for (const auto& item : value)
      if (auto ok = CheckNumbers(item); !ok) return ok;
  return {};
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

common::Result<std::string> Zip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return common::Fail("gzip: cannot start the compressor");
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return common::Fail("gzip: compression failed");
  return out;
}

common::Result<std::string> Encode(const nlohmann::json& value, bool compress) {
  if (auto ok = CheckNumbers(value); !ok) return std::unexpected(ok.error());
  std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!compress) return Base64(json);
  auto zipped = Zip(json);
  if (!zipped) return zipped;
  return Base64(*zipped);
}

}  // namespace pubsub::tools
