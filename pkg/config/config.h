#pragma once
// The one configuration of the process: read once at start from the main YAML file, built-in
// defaults and environment variables, then handed by pointer to every component and only
// read. Field names are the file's keys (matched without regard to case); the mapping from
// keys to fields is one table per record in config.cc.
//
// Value of a key, first match wins: SIP_SERVER_<SECTION>_<KEY> (upper case), the variable
// bound to the key (KAMU_HOST_LAN_IP, KAMU_HOST_WAN_IP, LDAP_TECH_USER, LDAP_TECH_PASS,
// SIPSERVER_VERSION), the file, the default. A variable that is set but empty counts as
// unset. Every key without a default must be given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/config/secret.h"

namespace config {

struct SIP {
  std::string ClientHost;  // env KAMU_HOST_LAN_IP
  int64_t SipPort = 0;
  bool RegistrarAuthEnabled = false;
  Secret RegistrarPassword;
  // Optional: the digest realm of the registrar's challenges. Default "sipserver".
  std::string RegistrarRealm = "sipserver";
  std::string UserName;
  std::string HostRemoteAddr;    // env KAMU_HOST_WAN_IP
  std::string HostInternalAddr;  // env KAMU_HOST_LAN_IP
  int64_t MinSipUdpPort = 0;
  int64_t MaxSipUdpPort = 0;
  int64_t MinLocalUdpPort = 0;
  int64_t MaxLocalUdpPort = 0;
  int64_t ConnectTimeoutSec = 0;
  int64_t AudioChannels = 0;  // read by nothing, but required
  bool EnableIPWhiteList = false;
  std::vector<std::string> InviteIPWhitelist;  // CIDR texts
  std::string DefaultIvrRoom;
  // Optional: seconds of neither RTP nor RTCP from an endpoint that we send audio to after
  // which its call is ended. Default 30; 0 never ends a call for it.
  int64_t MediaSilenceTimeoutSec = 30;
};

// Key SipLimits, optional: what a peer may hold of the SIP side.
struct SipLimits {
  // Stream connections (TCP, TLS, WebSocket), in seconds: how long a message begun may take
  // to be whole, and how long an accepted connection may idle before its first whole
  // message. Default 32 each.
  int64_t StreamHeadTimeoutSec = 32;
  int64_t StreamFirstMessageIdleSec = 32;
  // The memory the live server transactions may hold, in MiB: the bound on them is this
  // budget over the bytes one completed transaction keeps. Of them, the most INVITE
  // transactions (each with its session). Past either a new request is answered 503. Defaults
  // 256 and 50 000.
  int64_t TransactionMemoryMB = 256;
  int64_t MaxInviteTransactions = 50000;
  // The most incoming calls in set-up at once (INVITE received, the room not yet joined, nor a
  // wait on a person begun: the waiting room, a room number or an access code to key); past it
  // a new INVITE is answered 503 at once. Default 16.
  int64_t MaxCallsInSetup = 16;
  // The seconds a 503 of these bounds asks the peer to wait (Retry-After). Default 5, 1 to 3600.
  int64_t RetryAfterSec = 5;
  // Failed PIN checks per source address over a minute; past it a call from that address
  // is ended without a check. Default 10; 0 turns the bound off.
  int64_t PinFailuresPerMinute = 10;
  // The most users the registrar keeps; past it a REGISTER of a new user is answered 503.
  // Default 100 000.
  int64_t MaxRegistryEntries = 100000;
};

// Key HTTP.
struct HTTPServerConfig {
  std::string SwaggerHost;  // default: SIP.HostInternalAddr
  std::string LocalHost;
  int64_t LocalPort = 0;
  std::string PublicHost;
  int64_t PublicPort = 0;
  bool UseTLS = false;
  std::string HttpsClientCert;
  std::string HttpsClientKey;
  // The caller-ID webhook's outbound-flag destination: empty (default, no call gets the flag)
  // or one telephone number of 10 digits.
  std::string OutboundFlagNumber;
  // The diagnostics listener (a status page): all interfaces, port 8080 by default.
  std::string DiagnosticsHost = "0.0.0.0";
  int64_t DiagnosticsPort = 8080;
};

// Key GRPC.
struct Endpoint {
  std::string Host;  // env KAMU_HOST_LAN_IP
  int64_t Port = 0;
};

// Key ApiGrpcClient.
struct CAPIGrpcClient {
  std::vector<std::string> GwAddress;
  bool GwUseTLS = false;
  std::string GwCaCert;
  std::string GwClientCert;
  std::string GwClientKey;
  bool GwInsecureSkipVerify = false;
  int64_t GwGRPCTimeout = 10000;  // milliseconds; default 10 s; time limit of each client API call
  std::string CookieName;    // read by nothing, but required
  std::string CookieDomain;  // read by nothing, but required
};

struct Log {
  int64_t Level = 0;  // the logger takes the low eight bits as a signed number
  std::string UDP;    // "host:port", empty for none
};

struct Webrtc {
  std::string VideoCodec;
  std::string ContentCodec;
  std::string AudioCodec;
  // Milliseconds; default 30. The jitter buffer of the streams the WebRTC peer receives
  // (the stack's own default, 200 ms, is far more than a conference needs).
  int64_t LatencyMs = 30;
};

struct WsClient {
  int64_t ReadAnswerTimeoutSec = 5;  // default 5
  std::string URL;
  std::string Version;
};

struct IVRConfig {
  bool WaitingRoomWaitMusicEnabled = false;  // default false
};

struct Consul {
  bool Enabled = false;
  std::string AgentHTTPADDR;
  Secret Token;
  std::string ServiceGroup;
  std::string ServiceWhiteListKey;
  std::string ServiceCheckProtocol;
  std::string ServiceCheckEndpoint;
  std::chrono::nanoseconds ReRegisterTime{0};  // zero or less: no re-registration
};

struct OutgoingCalls {
  bool CallsEnabled = false;
};

struct MK {
  std::vector<std::string> MKAdresses;
  bool MKUseTLS = false;
  std::string MKCACert;
  std::string MKClientCert;
  std::string MKClientKey;
  int64_t DefaultGRPCTimeout = 0;  // milliseconds
  bool MKInsecureSkipVerify = false;  // default off: the server's certificate is always checked
};

struct Database {
  std::string Settings;
  std::string Users;
  std::string CallProfiles;
  std::string Trunks;
  // The built-in administrator's initial password, used when the users file is created
  // (default empty: a random one is made); and the 17-character salt of the legacy password
  // form (default empty: the storage's built-in salt).
  Secret AdminPassword;
  std::string LegacyPasswordSalt;
};

struct LdapGroup {
  std::string Name;
  std::string SearchQuerySegment;
  std::string Role;
};

struct Ldap {
  bool Enabled = false;
  std::string SRV;
  std::vector<std::string> Endpoints;
  std::string LdapProtocol;
  bool UseTls = false;
  std::string CaCert;
  std::string TechUserDN;   // default empty; env LDAP_TECH_USER
  Secret TechUserPassword;  // default empty; env LDAP_TECH_PASS; EncryptAES text under AES.Key
  std::string BaseDn;
  std::string LoginAttribute;
  std::string GroupAttribute;
  std::vector<LdapGroup> Groups;
};

// The key and initialisation vector of EncryptAES/DecryptAES (the administration API's tools
// and Ldap.TechUserPassword). Both optional: the defaults are the service's built-in values,
// under which texts already encrypted still decrypt; an installation should set its own.
// Read with the rest: the key must have 16, 24 or 32 bytes, the vector 16.
struct AES {
  Secret Key;      // 16, 24 or 32 bytes; used when a caller passes an empty key
  std::string IV;  // 16 bytes
};

inline constexpr std::string_view kDefaultAESKey = "Ku7Wq2Rm9Xz4Tb6Np1Lc8Vd3Hf5Gs0Ja";
inline constexpr std::string_view kDefaultAESIV = "m3Qx8Zr5Wt1Ky7Pb";

// The sections read from the file, in the file's order.
struct ReadableConfig {
  config::SIP SIP;
  HTTPServerConfig HTTP;
  Endpoint GRPC;
  CAPIGrpcClient ApiGrpcClient;
  config::Log Log;
  config::Webrtc Webrtc;
  config::WsClient WsClient;
  config::IVRConfig IVRConfig;
  std::map<std::string, std::string> AudioFiles;  // prompt name (lower case) to Ogg/Opus file
  std::map<std::string, std::string> VideoFiles;  // prompt name (lower case) to PNG file
  config::Consul Consul;
  config::OutgoingCalls OutgoingCalls;
  config::MK MK;
  std::string Organization;  // default empty
  std::vector<std::string> Organizations;
  std::string ServiceVersion;     // default: the build's version (version::BuildVersion); env SIPSERVER_VERSION
  std::string SipStationAddress;  // default empty
  config::Database Database;
  config::Ldap Ldap;
  config::AES AES;  // optional section
  config::SipLimits SipLimits;  // optional section
};

struct Config : ReadableConfig {
  // The instance's identity (its service ID in Consul): a random version-4 UUID in lower-case
  // text, new at every start; never read from the file.
  std::string ServiceNodeID;
  // The keys of the file that no setting reads ("SIP.sipprot", lower case as matched), each
  // once, sorted: the application warns about them once its logger exists.
  std::vector<std::string> UnknownKeys;
};

// Looks up one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv). NewConfig only reads it: nothing here sets a variable.
Environment ProcessEnvironment();

// Builds the configuration from the main file and the process environment.
//   ""                                  -> "\"-config\" is a mandatory parameter"
//   file missing, unreadable, not YAML -> "conf [<path>] read err: <reason>"
//   keys missing or malformed          -> "unable to unmarshall the config <every problem>"
// Malformed includes values no setting can take: a port past 65535, an inverted media port
// range, a log level out of range, a TLS file that cannot be read, a host name where an
// address is needed; each problem names its key.
// Writes "using config file: <path>" on standard output first, as a JSON log line.
common::Result<std::shared_ptr<const Config>> NewConfig(std::string_view path);
// The same with the environment given (tests, tools).
common::Result<std::shared_ptr<const Config>> NewConfig(std::string_view path, const Environment& env);

// A fresh random version-4 UUID as 36 lower-case characters. The process ends (status 1) when
// the system's random source fails.
std::string NewServiceNodeID();

}  // namespace config
