#pragma once
// Shared pieces of the negotiation tests: the payload table of testdata/, a fixed clock, and
// SDP text in and out.

#include <cstdlib>
#include <string>

#include <gst/sdp/sdp.h>

#include <set>

#include <gtest/gtest.h>

#include "pkg/config/sidetables/side_tables.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/flatsdp/reader.h"
#include "pkg/flatsdp/writer.h"
#include "test/util/files.h"

namespace sdpnegotiator::testing {

inline std::string TestData() { return testutil::SourcePath("internal/sdpnegotiator/testdata"); }

inline const config::Payloads& TestPayloads() {
  static const config::Payloads payloads = [] {
    auto loaded = config::InitPayloads(TestData());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
    return loaded.value_or(config::Payloads{});
  }();
  return payloads;
}

constexpr int64_t kFixedMillis = 1765800000000;
inline int64_t FixedClock() { return kFixedMillis; }

inline flatsdp::Session ParseSdp(const std::string& text) {
  auto s = flatsdp::Parse(text);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s.value_or(flatsdp::Session{});
}

// The text as it would go on the wire with fixed ports 10000.. on 192.0.2.100.
inline std::string WireText(flatsdp::Session session) {
  flatsdp::LocalPorts ports;
  ports.AudioSIPIncomePort = 10000;
  ports.VideoSIPIncomePort = 10002;
  ports.ContentSIPIncomePort = 10004;
  ports.BfcpIncomePort = 10006;
  flatsdp::EnrichSdpWithNetworkParams(ports, "192.0.2.100", session);
  auto text = flatsdp::Write(session);
  return text ? *text : "write error: " + text.error().Text();
}

// What a peer's parser sees of our answer, and the points that must hold on the wire.
inline void CheckWire(const std::string& text) {
  GstSDPMessage* msg = nullptr;
  ASSERT_EQ(gst_sdp_message_new(&msg), GST_SDP_OK);
  EXPECT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), msg), GST_SDP_OK);
  EXPECT_EQ(gst_sdp_message_get_version(msg), std::string("0"));
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
    std::set<std::string> seen;
    for (guint j = 0; j < gst_sdp_media_formats_len(media); ++j) {
      std::string format = gst_sdp_media_get_format(media, j);
      EXPECT_TRUE(seen.insert(format).second) << "payload type " << format << " twice";
    }
  }
  gst_sdp_message_free(msg);
  EXPECT_EQ(text.find(" -1 "), std::string::npos);
}

}  // namespace sdpnegotiator::testing

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/services/database/localstorage/local_storage.h"

namespace sdpnegotiator::testing {

// The YAML file storage on a scratch folder; files not given are created with their default
// content by the storage itself.
class TempStorage {
 public:
  explicit TempStorage(const std::string& trunks_yaml = "", const std::string& profiles_yaml = "") {
    if (!trunks_yaml.empty()) Write("trunks.yaml", trunks_yaml);
    if (!profiles_yaml.empty()) Write("call_profiles.yaml", profiles_yaml);
    database::localstorage::StorageOptions options;
    options.admin_initial_password = "Initial-Adm1n";
    options.legacy_password_salt = "0123456789abcdefg";
    auto service = database::localstorage::Service::New(
        {File("settings.yaml"), File("users.yaml"), File("call_profiles.yaml"), File("trunks.yaml")},
        std::move(options), [](database::localstorage::LogLevel, const std::string&, const std::source_location&) {});
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error().Text());
    if (service) service_ = std::move(*service);
  }
  TempStorage(const TempStorage&) = delete;
  TempStorage& operator=(const TempStorage&) = delete;

  database::DBService& DB() { return *service_; }

 private:
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Write(const std::string& name, const std::string& text) { testutil::WriteFile(File(name), text); }

  testutil::TempDir dir_{"sdpneg"};
  std::unique_ptr<database::localstorage::Service> service_;
};

}  // namespace sdpnegotiator::testing
