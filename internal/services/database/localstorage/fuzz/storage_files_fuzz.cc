// Fuzz entry of the storage files' reader and writer: any text must either fail to parse
// cleanly or decode, whatever its problems, to storages that write a text which reads back
// to the same storages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/services/database/localstorage/yaml_codec.h"

namespace database::localstorage {
namespace {

template <class Storage>
void RoundTrip(const YAML::Node& root, Decoded<Storage> (*decode)(const YAML::Node&),
               std::string (*encode)(const Storage&)) {
  const Storage first = decode(root).value;
  const std::string text = encode(first);
  auto again = ParseStorageDocument(text);
  if (!again) std::abort();  // what the writer writes must read back
  const Decoded<Storage> second = decode(*again);
  if (!second.problems.empty() || !(second.value == first) || encode(second.value) != text) std::abort();
}

}  // namespace
}  // namespace database::localstorage

extern "C" int StorageFilesFuzzOne(const uint8_t* data, size_t size) {
  using namespace database::localstorage;
  auto root = ParseStorageDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  RoundTrip(*root, DecodeSettings, EncodeSettings);
  RoundTrip(*root, DecodeUsers, EncodeUsers);
  RoundTrip(*root, DecodeCallProfiles, EncodeCallProfiles);
  RoundTrip(*root, DecodeTrunks, EncodeTrunks);
  return 0;
}

#ifdef STORAGE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return StorageFilesFuzzOne(data, size); }
#endif
