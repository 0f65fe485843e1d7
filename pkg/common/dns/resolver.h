#pragma once
// DNS through c-ares, shared by the SIP transport (the SRV targets of requests) and the
// directory logins (the SRV list of LDAP servers): SRV records (RFC 2782 order) and host
// addresses, either from the system's resolver configuration or from one fixed server that
// every query goes to over UDP.
//
// AsyncResolver never blocks its caller: c-ares runs on the executor's reactor, on a strand
// of its own, with one channel for the resolver's life. Answers are kept for their TTL, and
// look-ups of one name while its query is out wait for that one query.
//
//   auto dns = AsyncResolver::New(executor, "127.0.0.1:5353");
//   if (auto cached = (*dns)->CachedIP("sip.example.com")) ...      // answered now
//   auto found = co_await (*dns)->LookupIP("sip.example.com");     // or when the answer comes
//
// Resolver is the blocking form, for start-up and for threads that may wait (each look-up
// runs its own channel until answered; each try is bounded).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "pkg/common/error.h"

namespace common::dns {

struct SrvRecord {
  std::string Target;  // without the final dot
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
};

using SrvAnswer = common::Result<std::vector<SrvRecord>>;
using IPAnswer = common::Result<std::vector<boost::asio::ip::address>>;

class Resolver {
 public:
  // `server` is "ip:port" (or "ip", port 53) of the one server to ask; empty for the system's.
  static common::Result<std::shared_ptr<Resolver>> New(std::string_view server = {});

  // The records of _service._proto.name, by priority and, within one priority, shuffled by
  // weight. An empty answer is an error.
  SrvAnswer LookupSRV(std::string_view service, std::string_view proto, std::string_view name) const;
  // The addresses of a host name (IPv4 first); an address literal is given back as it is.
  IPAnswer LookupIP(std::string_view host) const;

  const std::string& Server() const { return server_; }

  explicit Resolver(std::string server) : server_(std::move(server)) {}

 private:
  std::string server_;  // c-ares server text, empty for the system's configuration
};

class AsyncResolver : public std::enable_shared_from_this<AsyncResolver> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `server` as for Resolver; `now` tells the time answers expire by (tests move it).
  static common::Result<std::shared_ptr<AsyncResolver>> New(const boost::asio::any_io_executor& executor,
                                                            std::string_view server, Clock now = {});
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // The answer for the name while it is fresh (an address literal at once); nullopt when a
  // query is needed. Failures are not kept.
  std::optional<SrvAnswer> CachedSRV(std::string_view service, std::string_view proto, std::string_view name) const;
  std::optional<IPAnswer> CachedIP(std::string_view host) const;

  // As Resolver's, from the cache when fresh, else when the query is answered (or has failed
  // its tries); the result comes on the awaiting coroutine's executor.
  boost::asio::awaitable<SrvAnswer> LookupSRV(std::string service, std::string proto, std::string name);
  boost::asio::awaitable<IPAnswer> LookupIP(std::string host);

  // Ends every query that is out (their look-ups fail); later look-ups fail at once.
  void Cancel();

  struct Channel;  // the c-ares channel and its sockets; on strand_ only
  AsyncResolver(const boost::asio::any_io_executor& executor, Clock now);

 private:
  struct Entry;  // the answer of one query name, or the look-ups waiting for it
  using Waiter = std::function<void(const Entry&)>;

  // Starts the query of `key` (or joins the one out) and runs `waiter` when it is answered.
  void Query(const std::string& key, Waiter waiter);
  // c-ares has answered (or failed) `key`: keeps a good answer for `ttl` and wakes the waiters.
  void Answered(const std::string& key, Entry answer, std::chrono::seconds ttl);

  std::unique_ptr<Channel> channel_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // under mu_, by query key
  bool canceled_ = false;                                // under mu_
};

// Orders SRV records as RFC 2782 asks: by priority, then by a weighted draw.
std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records);

}  // namespace common::dns
