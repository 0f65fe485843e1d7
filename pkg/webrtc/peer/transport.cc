/*
 * Runs one peer connection over a libnice agent: ICE finds a path, DTLS runs on it and yields the
 * SRTP keys, and SCTP data channels travel inside DTLS. Build sets up the agent, Start brings in
 * the far end's parameters, and from then on agent callbacks and timers on the ICE thread drive
 * OnComponentState, OnReceived and OnDtls. Send works from other threads too, guarded by two
 * atomics: stopped_ ends it, and srtp_ready_ tells that srtp_ may be used. Stop takes the layers
 * down from the inside out, while the path below still carries their farewells.
 */
#include "pkg/webrtc/peer/transport.h"

#include <agent.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "pkg/webrtc/peer/ice_thread.h"

namespace webrtc::peer {
namespace {

// The largest plain packet sent or received: an Ethernet MTU.
constexpr std::size_t kMaxPacket = 1500;
constexpr guint kComponent = 1;  // rtcp-mux: RTP, RTCP and DTLS on one component
// How often the data channels' association runs its timers (retransmissions, heartbeats).
constexpr guint kSctpTickMs = 20;

// STUN servers are handled before this is called, so the default stands for TURN over UDP.
NiceRelayType RelayType(IceServer::Kind kind) {
  switch (kind) {
    case IceServer::Kind::kTurnTcp:
      return NICE_RELAY_TYPE_TURN_TCP;
    case IceServer::Kind::kTurnTls:
      return NICE_RELAY_TYPE_TURN_TLS;
    default:
      return NICE_RELAY_TYPE_TURN_UDP;
  }
}

// Some properties exist only in certain builds of libnice, and setting an unknown one makes
// GObject log a warning.
void SetIfPresent(GObject* object, const char* property, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), property)) g_object_set(object, property, value, nullptr);
}

// RFC 5764 section 5.1.2 (and RFC 7983): what the first byte of a datagram says it is.
bool IsDtls(uint8_t first) { return first >= 20 && first <= 63; }
// The top two bits are 10 here, which is version 2 in both RTP and RTCP.
bool IsRtpOrRtcp(uint8_t first) { return first >= 128 && first <= 191; }
// RFC 5761 section 4: RTCP packet types 192-223 where RTP has its payload type and marker.
bool IsRtcp(std::span<const uint8_t> p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

// The data channels' associations of the ICE thread, all ticked by one timer: one wake-up every
// kSctpTickMs for every call instead of one each. The ICE thread's only.
class SctpTicker {
 public:
  // The ticker is not destroyed at exit, so no destructor runs while the ICE thread may still be
  // using it.
  static SctpTicker& Shared() {
    static SctpTicker* ticker = new SctpTicker();  // the ICE thread's, like the thread itself
    return *ticker;
  }
  // The first association starts the timer and later ones join it. The pointer is not owned: its
  // transport must call Remove before the association goes away.
  void Add(SctpChannels* association) {
    associations_.push_back(association);
    if (timer_) return;
    timer_ = g_timeout_source_new(kSctpTickMs);
    g_source_set_callback(
        timer_,
        +[](gpointer self) -> gboolean {
          static_cast<SctpTicker*>(self)->Tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer_, IceThread::Shared().Context());
  }
  void Remove(SctpChannels* association) {
    std::erase(associations_, association);
    if (!associations_.empty() || !timer_) return;
    // Destroying takes the source off the context; the unref gives up the reference held since its
    // creation. Clearing timer_ lets the next Add start a new one.
    g_source_destroy(timer_);
    g_source_unref(std::exchange(timer_, nullptr));
  }

 private:
  // A tick's handlers may stop a transport, and so take its association out, meanwhile.
  void Tick() {
    const auto now = std::chrono::steady_clock::now();
    // The loop walks a copy, since a Remove from inside a handler would shift the elements of
    // associations_. Each pointer is looked up again before use, so one removed earlier in the
    // same tick is not touched.
    ticking_ = associations_;
    for (SctpChannels* a : ticking_)
      if (std::find(associations_.begin(), associations_.end(), a) != associations_.end()) a->Tick(now);
  }
  std::vector<SctpChannels*> associations_, ticking_;
  GSource* timer_ = nullptr;
};

// What the far end's candidates need of ours: their address families, whether all of them are
// on loopback, and their transports.
struct RemoteReach {
  bool v4 = false, v6 = false;
  // Starts true and is cleared by the first candidate elsewhere. It would stay true for an empty
  // list, which is why Gather handles that case itself.
  bool loopback_only = true;
  bool udp = false, tcp = false;
};

bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  return a.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

RemoteReach ReachOf(GSList* candidates) {
  RemoteReach r;
  for (GSList* i = candidates; i; i = i->next) {
    const auto* c = static_cast<const NiceCandidate*>(i->data);
    sockaddr_storage a{};
    nice_address_copy_to_sockaddr(&c->addr, reinterpret_cast<sockaddr*>(&a));
    (a.ss_family == AF_INET6 ? r.v6 : r.v4) = true;
    r.loopback_only = r.loopback_only && IsLoopback(a);
    (c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? r.udp : r.tcp) = true;
  }
  return r;
}

// Calls `each` with every address of the host's interfaces that are up that ICE would offer:
// IPv4 and IPv6 beside loopback and the IPv6 link-local ones (which need a scope to be
// reached). False when the interfaces cannot be read.
template <class Each>
bool ForEachInterfaceAddress(Each each) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET ||
        (family == AF_INET6 && !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)))
      each(*a->ifa_addr);
  }
  freeifaddrs(all);
  return true;
}

// Those addresses of the families asked, as text.
std::vector<std::string> InterfaceAddresses(bool v4, bool v6) {
  std::vector<std::string> out;
  ForEachInterfaceAddress([&](const sockaddr& a) {
    if (!(a.sa_family == AF_INET ? v4 : v6)) return;
    char text[INET6_ADDRSTRLEN] = {};
    // getnameinfo wants the exact size of the family's structure, which a plain sockaddr does not
    // tell.
    const socklen_t len = a.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(&a, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0) out.emplace_back(text);
  });
  return out;
}

}  // namespace

bool HasNetworkBesideLoopback() {
  bool found = false;
  if (!ForEachInterfaceAddress([&](const sockaddr&) { found = true; })) return true;  // unknown: leave the choice to ICE
  return found;
}

// An empty result is meaningful: it leaves the choice to Gather, which picks addresses to suit the
// far end's candidates.
std::vector<std::string> IceLocalAddresses(const std::vector<std::string>& configured, const logger::Logger& log) {
  if (!configured.empty() || HasNetworkBesideLoopback()) return configured;
  log.Info("no network interface but loopback: ICE offers 127.0.0.1");
  return {"127.0.0.1"};
}

// A URL that cannot be used is logged and skipped, so one bad entry does not cost the others. Host
// names are resolved here, which blocks the calling thread for as long as the lookup takes.
std::vector<IceServer> IceServersOf(const std::vector<std::string>& urls, const std::string& user,
                                    const std::string& credential, const logger::Logger& log) {
  std::vector<IceServer> out;
  for (const auto& url : urls) {
    IceServer server;
    std::string_view rest = url;
    // The standard port for stun and turn; turns replaces it below, and a port in the URL replaces
    // either.
    uint16_t port = 3478;
    if (rest.starts_with("stun:")) {
      server.kind = IceServer::Kind::kStun;
      rest.remove_prefix(5);
    } else if (rest.starts_with("turns:")) {
      server.kind = IceServer::Kind::kTurnTls;
      port = 5349;
      rest.remove_prefix(6);
    } else if (rest.starts_with("turn:")) {
      server.kind = IceServer::Kind::kTurnUdp;
      rest.remove_prefix(5);
    } else {
      log.Warnf("ICE server %s left out: not a stun, turn or turns URL", url);
      continue;
    }
    // The query is cut off before the host is read. "turn:host:3479?transport=tcp" becomes TURN
    // over TCP with host "host" and port 3479; for the other schemes the query changes nothing.
    if (auto query = rest.find('?'); query != std::string_view::npos) {
      if (server.kind == IceServer::Kind::kTurnUdp && rest.substr(query + 1) == "transport=tcp")
        server.kind = IceServer::Kind::kTurnTcp;
      rest = rest.substr(0, query);
    }
    std::string host(rest);
    // "[v6]:port", "host:port" or a bare host
    if (host.starts_with('[')) {
      // For "[::1]:3479" the bracket closes at index 4, so the port's digits begin at 6 and the
      // host is the three characters between the brackets.
      const auto close = host.find(']');
      if (close == std::string::npos) {
        log.Warnf("ICE server %s left out: its address cannot be read", url);
        continue;
      }
      if (close + 1 < host.size() && host[close + 1] == ':') port = static_cast<uint16_t>(std::atoi(host.c_str() + close + 2));
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
      // Reached when the host has exactly one colon. A bare IPv6 address has several and is left
      // whole, with the default port.
      port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
      host.resize(colon);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A port without digits was read as 0 and is turned down here. The tests run from left to
    // right, so no lookup is made for an empty host or a zero port.
    if (host.empty() || port == 0 || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      log.Warnf("ICE server %s left out: its host cannot be resolved", url);
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // The agent takes numeric addresses, not names, so the first result is written out as text
    // before the list is freed.
    getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    server.address = text;
    server.port = port;
    if (server.kind != IceServer::Kind::kStun) {
      server.user = user;
      server.credential = credential;
    }
    out.push_back(std::move(server));
  }
  return out;
}

// RTP and RTCP are decrypted in receive_buffer_, which holds 12000 bytes; OnReceived drops a
// longer packet.
Transport::Transport(logger::Logger log, TransportListener* listener)
    : log_(std::move(log)), listener_(listener), receive_buffer_(kMaxPacket * 8) {}

common::Result<std::unique_ptr<Transport>> Transport::New(logger::Logger log, const TransportOptions& options,
                                                          TransportListener* listener) {
  std::unique_ptr<Transport> t(new Transport(std::move(log), listener));
  common::Result<void> built;
  // The lambda writes `built` by reference, so this relies on Run returning after the work is
  // done.
  IceThread::Shared().Run([&] { built = t->Build(options); });
  if (!built) {
    // Build may have connected callbacks that carry the raw pointer before it failed, so they are
    // detached before the object is destroyed. The destructor's own Stop then does nothing more.
    t->Stop();
    return std::unexpected(built.error());
  }
  return t;
}

common::Result<void> Transport::Build(const TransportOptions& options) {
  channel_labels_ = options.data_channels;
  GMainContext* context = IceThread::Shared().Context();
  // Consent freshness (RFC 7675) ends a transport whose far end went away.
  agent_ = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (!agent_) return common::Fail("ICE: the agent cannot be made");
  // The side that makes the offer takes the controlling role in ICE and so picks the pair.
  g_object_set(agent_, "controlling-mode", TRUE, nullptr);
  SetIfPresent(G_OBJECT(agent_), "upnp", FALSE);
  if (options.relay_only) g_object_set(agent_, "force-relay", TRUE, nullptr);
  // Gathered once the far end's candidates are known (Start): our offer carries none.
  local_addresses_ = IceLocalAddresses(options.local_addresses, log_);
  // One component is enough because everything shares it. The agent returns 0 on failure, and Stop
  // relies on that value to know whether there is a stream to remove.
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return common::Fail("ICE: the stream cannot be made");
  bool stun_set = false;
  for (const auto& server : options.servers) {
    if (server.kind == IceServer::Kind::kStun) {
      if (stun_set) continue;  // the agent takes one
      g_object_set(agent_, "stun-server", server.address.c_str(), "stun-server-port", guint(server.port), nullptr);
      stun_set = true;
    } else if (!nice_agent_set_relay_info(agent_, stream_, kComponent, server.address.c_str(), server.port,
                                          server.user.c_str(), server.credential.c_str(), RelayType(server.kind))) {
      log_.Warnf("TURN server %s:%d refused", server.address, server.port);
    }
  }
  // The callback gets a raw pointer to this object; Stop disconnects it before the object can go
  // away.
  g_signal_connect(agent_, "component-state-changed",
                   G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                     static_cast<Transport*>(self)->OnComponentState(state);
                   }),
                   this);
  // Passing the ICE thread's context makes OnReceived run on that thread, where dtls_ and sctp_
  // are used without a lock.
  nice_agent_attach_recv(
      agent_, stream_, kComponent, context,
      +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
        static_cast<Transport*>(self)->OnReceived(reinterpret_cast<uint8_t*>(buf), len);
      },
      this);
  // The agent hands over newly allocated strings, so they are copied into members and freed. Local
  // returns them for the offer.
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) return common::Fail("ICE: no credentials");
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  return {};
}

// Our candidates, for the far end's: on the configured addresses, or else on what can reach it:
// loopback when all of its candidates are there (the agent sends each candidate's datagrams
// through that candidate's own interface, so another interface's would never arrive), the
// host's interfaces of its address families otherwise; over its transports. Every socket is
// one more source the ICE thread polls for every call, so none is opened that the far end's
// candidates could not pair with.
common::Result<void> Transport::Gather(GSList* remote_candidates) {
  RemoteReach reach = ReachOf(remote_candidates);
  // With no candidate that could be parsed there is nothing to narrow the choice by, so both
  // families and both transports are opened.
  if (!remote_candidates) reach = {.v4 = true, .v6 = true, .loopback_only = false, .udp = true, .tcp = true};
  g_object_set(agent_, "ice-udp", reach.udp, "ice-tcp", reach.tcp, nullptr);
  // Configured addresses win: when there are any, neither branch below adds to them, even if the
  // far end is on loopback.
  std::vector<std::string> addresses = local_addresses_;
  if (addresses.empty() && reach.loopback_only) {
    if (reach.v4) addresses.emplace_back("127.0.0.1");
    if (reach.v6) addresses.emplace_back("::1");
  } else if (addresses.empty()) {
    addresses = InterfaceAddresses(reach.v4, reach.v6);
  }
  for (const auto& address : addresses) {
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, address.c_str()) || !nice_agent_add_local_address(agent_, &a))
      log_.Warnf("ICE: local address %s refused", address);
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) return common::Fail("ICE: no local candidate can be gathered");
  return {};
}

Transport::~Transport() {
  Stop();
  // The agent is passed alone, without this object, because the call may run after the destructor
  // has returned. The exchange leaves no pointer behind to the agent being released.
  if (NiceAgent* agent = std::exchange(agent_, nullptr)) {
    // Its sources belong to the ICE thread's context: it goes there.
    g_main_context_invoke(
        IceThread::Shared().Context(),
        +[](gpointer a) -> gboolean {
          g_object_unref(a);
          return G_SOURCE_REMOVE;
        },
        agent);
  }
}

// "actpass" leaves the DTLS role to the far end, whose answer Start reads. The candidate list is
// empty because gathering waits for that answer.
TransportParameters Transport::Local() const {
  return {ufrag_, pwd_, DtlsIdentity::Shared().fingerprint, "actpass", {}};
}

// Gives an error for missing credentials, a stopped transport, or a DTLS, SCTP or gathering
// failure. Having no usable remote candidate is merely logged, and the call still succeeds. The
// ICE connection and the handshake come later, through the listener.
common::Result<void> Transport::Start(const TransportParameters& remote) {
  if (remote.ufrag.empty() || remote.pwd.empty()) return common::Fail("ICE: the remote description has no credentials");
  if (stopped_.load()) return common::Fail("transport stopped");
  common::Result<void> started;
  IceThread::Shared().Run([&] {
    // The far end picks its role: we connect when it waits (passive), else we wait.
    const bool client = remote.setup == "passive";
    // The second callback gets decrypted application data. It looks at sctp_ when data arrives,
    // not now, since the association is made further down; without one the data goes straight to
    // the listener.
    auto dtls = DtlsSession::New(
        client, remote.fingerprint, [this](std::span<const uint8_t> d) { SendDatagram(d); },
        [this](std::span<const uint8_t> d) {
          if (stopped_.load()) return;
          if (!sctp_) {
            listener_->OnData(d);
          } else if (auto taken = sctp_->OnDtlsData(d); !taken) {
            log_.Debugf("data channels: %s", taken.error().Text());
          }
        });
    if (!dtls) {
      started = std::unexpected(dtls.error());
      return;
    }
    // Without configured labels no association is made, and StartDataChannels and StopDataChannels
    // have nothing to do.
    if (!channel_labels_.empty()) {
      SctpOptions options;
      // An answer that names no port leaves the default of SctpOptions in place.
      if (remote.sctp_port > 0) options.remote_port = static_cast<uint16_t>(remote.sctp_port);
      SctpHandlers handlers;
      // A failed write can be ignored: to SCTP it is a lost packet, which its own retransmission
      // covers.
      handlers.send = [this](std::span<const uint8_t> packet) { (void)SendData(packet); };
      handlers.channel_open = [this](const DataChannel& c) {
        if (!stopped_.load()) listener_->OnDataChannelOpen(c);
      };
      handlers.closed = [this](const std::string& cause) {
        log_.Infof("data channels closed: %s", cause);
        if (!stopped_.load()) listener_->OnDataChannelsClosed(cause);
      };
      auto sctp = SctpChannels::NewSctpChannels(options, std::move(handlers), log_);
      if (!sctp) {
        started = std::unexpected(sctp.error());
        return;
      }
      sctp_ = std::move(*sctp);
    }
    // Until this is set, OnReceived drops DTLS datagrams.
    dtls_ = std::move(*dtls);
    GSList* candidates = nullptr;
    for (const auto& c : remote.candidates) {
      // ReadAnswer kept what follows "candidate:", while the agent's parser expects the whole
      // attribute line.
      const std::string line = "a=candidate:" + c;
      NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
      // A candidate the parser cannot read is left out and the others still count.
      if (!nc) continue;
      candidates = g_slist_append(candidates, nc);
    }
    // The list stays ours through both calls, so it is freed on this early return as well as on
    // the normal path.
    if (auto gathered = Gather(candidates); !gathered) {
      g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
      started = std::unexpected(gathered.error());
      return;
    }
    // The credentials go in before the candidates, because connectivity checks towards those are
    // signed with them.
    nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(), remote.pwd.c_str());
    const int added = candidates ? nice_agent_set_remote_candidates(agent_, stream_, kComponent, candidates) : 0;
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added <= 0) log_.Warn("ICE: the remote description has no usable candidate");
    // OnComponentState can start the handshake only if dtls_ is there; this covers a pair that
    // connected earlier. As server we wait for the far end's first message instead.
    if (ice_connected_ && dtls_->IsClient()) OnDtls(dtls_->Start());
  });
  return started;
}

common::Result<void> Transport::SendRtp(std::span<const uint8_t> packet) { return Send(packet, false); }
common::Result<void> Transport::SendRtcp(std::span<const uint8_t> packet) { return Send(packet, true); }

// Before the keys exist a packet is dropped and success returned, so a writer may start early
// without seeing errors. After Stop it gets an error.
common::Result<void> Transport::Send(std::span<const uint8_t> packet, bool rtcp) {
  if (stopped_.load(std::memory_order_relaxed)) return common::Fail("transport stopped");
  // Pairs with the release store in OnDtls: a thread that reads true here also sees the finished
  // srtp_.
  if (!srtp_ready_.load(std::memory_order_acquire)) return {};  // not keyed yet: dropped
  // 12 bytes is the fixed RTP header; the upper bound keeps the copy below within the buffer.
  if (packet.size() > kMaxPacket || packet.size() < 12) return common::Fail("not an RTP or RTCP packet to send");
  // Protecting works in place and lengthens the packet, and the caller's span is read-only. A
  // buffer on the stack also lets several threads send without sharing one.
  std::array<uint8_t, kMaxPacket + kSrtpTrailer> buffer;
  std::copy(packet.begin(), packet.end(), buffer.begin());
  auto len = rtcp ? srtp_->ProtectRtcp(buffer, packet.size()) : srtp_->ProtectRtp(buffer, packet.size());
  if (!len) return std::unexpected(len.error());
  // Without a selected pair yet (or any more) the agent refuses: the packet is lost, as on
  // any datagram path.
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(*len), reinterpret_cast<const gchar*>(buffer.data()));
  return {};
}

common::Result<void> Transport::SendData(std::span<const uint8_t> data) {
  if (!dtls_) return common::Fail("DTLS: not connected");
  return dtls_->Write(data);
}

void Transport::SendDatagram(std::span<const uint8_t> datagram) {
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                  reinterpret_cast<const gchar*>(datagram.data()));
}

// The first byte decides the path: DTLS goes to the handshake or the data channels, RTP and RTCP
// are unprotected and handed to the listener, and anything else is dropped, as is media that comes
// before the keys.
void Transport::OnReceived(uint8_t* data, std::size_t len) {
  if (stopped_.load(std::memory_order_relaxed) || len == 0) return;
  if (IsDtls(data[0])) {
    if (dtls_) OnDtls(dtls_->OnDatagram({data, len}));
    return;
  }
  if (!IsRtpOrRtcp(data[0]) || len < 12 || len > receive_buffer_.size() || !srtp_ready_.load()) return;
  // The span the listener gets points into this buffer, so it holds its data until the next packet
  // overwrites it; a listener that needs it longer must copy.
  std::copy_n(data, len, receive_buffer_.begin());
  std::span<uint8_t> packet(receive_buffer_.data(), len);
  // A sender report has 200 in its second byte and counts as RTCP. RTP of payload type 96 has 96
  // there, or 224 with the marker set, both outside the range.
  const bool rtcp = IsRtcp(packet);
  auto plain = rtcp ? srtp_->UnprotectRtcp(packet) : srtp_->UnprotectRtp(packet);
  if (!plain) {
    uint64_t suppressed = 0;
    // The limiter keeps one key for each protocol, so a flood of bad RTP does not hide a refused
    // RTCP packet.
    if (refused_log_.Allow(rtcp ? "srtcp" : "srtp", suppressed))
      log_.Warnw("dropped a received packet", "error", plain.error().Text(), "suppressed", suppressed);
    return;
  }
  if (rtcp) {
    listener_->OnRtcp(packet.first(*plain));
  } else {
    listener_->OnRtp(packet.first(*plain));
  }
}

void Transport::OnComponentState(unsigned state) {
  if (stopped_.load()) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      // An agent usually reports CONNECTED and then READY, and may come back to them later; the
      // flag makes the notice and the handshake start happen once.
      if (ice_connected_) return;
      ice_connected_ = true;
      log_.Info("ICE connected");
      listener_->OnIceConnected();
      if (dtls_ && dtls_->IsClient()) OnDtls(dtls_->Start());
      return;
    case NICE_COMPONENT_STATE_FAILED:
      // The same state means two things: a path that worked and went away, or one that was never
      // found.
      Fail(ice_connected_ ? "ICE: the connection was lost" : "ICE: no candidate pair works");
      return;
    default:
      return;
  }
}

// Each call into dtls_ that can move the handshake passes its result here, so timers, keys and
// failures are handled in one place. It runs on the ICE thread.
void Transport::OnDtls(DtlsSession::State state) {
  switch (state) {
    case DtlsSession::State::kHandshaking:
      // The retransmission deadline changes as the handshake moves on, so the timer is set anew
      // each time.
      ArmDtlsTimer();
      return;
    case DtlsSession::State::kConnected: {
      // Datagrams after the handshake can report this state again; without the test they would
      // replace the session in use and announce it twice.
      if (srtp_ready_.load()) return;
      CancelDtlsTimer();
      auto srtp = SrtpSession::New(dtls_->Keys());
      if (!srtp) {
        Fail(srtp.error().Text());
        return;
      }
      srtp_ = std::move(*srtp);
      // Stored after srtp_ is set, since Send reads the flag without a lock and uses the pointer
      // at once.
      srtp_ready_.store(true, std::memory_order_release);
      log_.Infof("DTLS connected as %s, SRTP keyed", dtls_->IsClient() ? "client" : "server");
      // The listener hears of the secured transport before a data channel is opened.
      listener_->OnSecure();
      StartDataChannels();
      return;
    }
    case DtlsSession::State::kFailed:
      CancelDtlsTimer();
      Fail(dtls_->Error());
      return;
    case DtlsSession::State::kClosed:
      Fail("DTLS: the far end closed the connection");
      return;
  }
}

void Transport::ArmDtlsTimer() {
  CancelDtlsTimer();
  const auto next = dtls_->NextTimeout();
  if (!next) return;
  // At least 1 ms, so that a deadline already reached gives a positive interval; it is handled on
  // a later turn of the loop, not from within this call.
  dtls_timer_ = g_timeout_source_new(static_cast<guint>(std::max<long>(1, next->count())));
  g_source_set_callback(
      dtls_timer_,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Transport*>(data);
        // The member is cleared before OnDtls runs, because that may arm a new timer in it.
        // Clearing it afterwards would lose the new one.
        g_source_unref(std::exchange(self->dtls_timer_, nullptr));
        if (!self->stopped_.load()) self->OnDtls(self->dtls_->OnTimeout());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(dtls_timer_, IceThread::Shared().Context());
}

void Transport::CancelDtlsTimer() {
  if (!dtls_timer_) return;
  g_source_destroy(dtls_timer_);
  g_source_unref(std::exchange(dtls_timer_, nullptr));
}

// Our channels go on the stream ids of our DTLS role (RFC 8832 section 6), announced as soon as
// the association is up.
void Transport::StartDataChannels() {
  // Called once DTLS is connected, since the association's packets travel through it.
  if (!sctp_) return;
  if (auto started = sctp_->Start(dtls_->IsClient() ? DtlsRole::kClient : DtlsRole::kServer); !started) {
    log_.Warnf("data channels: %s", started.error().Text());
    return;
  }
  for (const auto& label : channel_labels_)
    if (auto opened = sctp_->OpenChannel(label, "", true, std::nullopt); !opened)
      log_.Warnf("data channel %s: %s", label, opened.error().Text());
  // Ticking begins after a successful start; sctp_ticked_ remembers it, so that StopDataChannels
  // takes out just what was added.
  SctpTicker::Shared().Add(sctp_.get());
  sctp_ticked_ = true;
}

// The association's ABORT goes out through DTLS, which must still be up.
void Transport::StopDataChannels() {
  // Taken out of the ticker before it is closed, so no later tick reaches a closed association.
  if (std::exchange(sctp_ticked_, false)) SctpTicker::Shared().Remove(sctp_.get());
  if (sctp_) sctp_->Close();
}

// Channels belong to the ICE thread, so the state is copied there and returned by value. A stopped
// transport, or one without channels, gives the default state.
Transport::ChannelsState Transport::DataChannels() {
  ChannelsState state;
  if (stopped_.load()) return state;
  IceThread::Shared().Run([&] {
    if (!sctp_) return;
    state.open = sctp_->Channels();
    state.dropped_messages = sctp_->DroppedMessages();
  });
  return state;
}

// The first reason is the one reported: a later failure is often a result of it. The transport is
// not stopped here; that is left to its owner.
void Transport::Fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  log_.Errorf("WebRTC transport failed: %s", reason);
  listener_->OnFailed(reason);
}

void Transport::Stop() {
  // The failed path of New, the owner and the destructor may each call this; the teardown runs
  // once, and a caller on another thread waits for it to finish.
  std::call_once(stop_once_, [this] {
    // Set before the teardown, so that sends and callbacks which check it turn back while the
    // layers are closed.
    stopped_.store(true);
    if (!agent_) return;
    IceThread::Shared().Run([this] {
      // The timer goes first, as its callback uses dtls_. Then the channels close, whose last
      // packet needs DTLS, and then DTLS, whose alert needs the stream.
      CancelDtlsTimer();
      StopDataChannels();
      if (dtls_) dtls_->Close();  // the close_notify alert, while the pair still sends
      // A null callback detaches OnReceived. Both callbacks are gone before the stream is removed,
      // so nothing the agent reports while removing it reaches this object.
      nice_agent_attach_recv(agent_, stream_, kComponent, IceThread::Shared().Context(), nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent_, this);
      if (stream_) nice_agent_remove_stream(agent_, stream_);
    });
  });
}

}  // namespace webrtc::peer
