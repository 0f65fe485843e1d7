#pragma once
// The harness's --relay mode: an incoming INVITE is answered from the default call profile's
// template (NegotiateSDP, EnrichSdpWithNetworkParams on free ports of 127.0.0.1); once the
// call is confirmed, a platform connector and a media relay are built against the fake
// platform (its gRPC port and signalling URL), and the relay's DTMF keys and events are
// printed as JSON lines: {"relay":"built"}, {"relay":"webrtc_connected"}, {"dtmf":"5"},
// {"relay_error":"..."}, {"relay":"closed"}; with an IVR prompt {"relay":"ivr_done"}.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipua/session/session.h"

namespace harness {

struct RelayOptions {
  bool readKeys = true;  // else the DTMF queue is never read
  // When not negative: this long after the peer connected, the endpoint hears a one-second
  // IVR prompt (silence of its codec) fed into the relay's local queue, then the conference
  // again; {"relay":"ivr_done"} follows.
  int ivrAfterMs = -1;
};

class RelayMode {
 public:
  using Print = std::function<void(const nlohmann::json& line)>;
  // `spec` is "GRPC_PORT,SIGNALLING_URL"; `sides` the folder of the side tables (payloads).
  static common::Result<std::unique_ptr<RelayMode>> New(boost::asio::any_io_executor executor, const std::string& spec,
                                                        const std::string& sides, RelayOptions options, Print print);
  ~RelayMode();

  // At "InviteReceived": answers 200 with the negotiated answer, or 488 when nothing agrees.
  common::Result<void> Answer(const sipua::session::SessionPtr& session, const sipstack::sip::Request& invite);
  // At "Confirmed": the connector joins the fake platform, the relay starts.
  void Start(const std::string& callID);
  // At the end of the dialog.
  void End(const std::string& callID);

 private:
  struct Impl;
  explicit RelayMode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harness
