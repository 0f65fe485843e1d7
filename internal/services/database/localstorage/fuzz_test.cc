// The fuzz entry over the golden files and hand-made samples, and over a few thousand seeded
// mutations of them (the same entry runs under libFuzzer with STORAGE_LIBFUZZER).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/services/database/localstorage/test_files.h"

extern "C" int StorageFilesFuzzOne(const uint8_t* data, size_t size);

namespace database::localstorage {
namespace {

using namespace std::string_literals;

int FuzzOne(const std::string& text) {
  return StorageFilesFuzzOne(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<std::string> Seeds() {
  return {
      Golden("default_settings.yaml"),
      Golden("default_users.yaml"),
      Golden("default_call_profiles.yaml"),
      Golden("default_trunks.yaml"),
      "trunks: {name: a, routes: {address: h, port: '5060', transport: udp}}\n",
      "callprofiles: [{name: x, bandwidth: ' 64', audio: opus, video: ~}]\n",
      "routes: [{url: /a, method: GET, access: 'admin, operator'}]\nusers: [{name: \"\\xff\\u0000\"}]\n",
      "settings: {callPolicy: {denyCallsToCloudRooms: yes}}\ncloudsettings: {cloudCallPolicy: {}}\n",
      "trunks: &a [*a]\n",
      "a: " + std::string(3000, '[') + "\n",
      // Texts the writer would not write back as they were read.
      "trunks:\n id: \xff\0a"s,
      "users: [{name: \"\\uFDD0\\U0001FFFF\"}]\ntrunks: [{name: \"\\uFFFE\"}]\n",
      // Control characters in a value, a carriage return last: written plain, it was read back
      // without that return.
      "callprofiles: [{name: \"a\\r\\rb\\r\", audio: [\"g\\r\\rn\\r\", \"x\\ty\\t\", \"\\x7f\\x01\"]}]\n",
      // Escapes the reader decodes to single bytes that are not UTF-8, in a list given as text.
      "routes: [{url: /a, method: PUT, access: \"admin,op\\_,x\\N\"}]\nusers: []\n",
  };
}

TEST(StorageFuzzTest, SeedsRoundTrip) {
  for (const auto& seed : Seeds()) {
    SCOPED_TRACE(seed.substr(0, 60));
    EXPECT_EQ(FuzzOne(seed), 0);
  }
}

TEST(StorageFuzzTest, MutationsNeverCrash) {
  const std::vector<std::string> seeds = Seeds();
  const std::string specials = ":-[]{},#&*!|>'\"%@`?~ \n\t\\\x01\xff\xc3";
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = specials[random() % specials.size()];
          break;
        case 1:
          text.insert(at, 1, specials[random() % specials.size()]);
          break;
        case 2:
          text.erase(at, 1 + random() % 8);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    FuzzOne(text);
  }
}

}  // namespace
}  // namespace database::localstorage
