#include "pkg/common/dns/resolver.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace common::dns {
namespace {

namespace ip = boost::asio::ip;

// One channel per lookup: lookups are rare (names in a request's destination), and a channel
// is not safe to share between threads.
class Channel {
 public:
  explicit Channel(const std::string& server) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    options.timeout = 1000;  // ms per try
    options.tries = 2;
    status_ = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (status_ == ARES_SUCCESS && !server.empty()) status_ = ares_set_servers_ports_csv(channel_, server.c_str());
  }
  ~Channel() {
    if (channel_) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  common::Result<void> Ready() const {
    if (status_ != ARES_SUCCESS) return common::Fail(fmt::format("dns resolver: {}", ares_strerror(status_)));
    return {};
  }
  ares_channel Get() const { return channel_; }

  // Runs the channel until its queries are answered.
  void Wait() {
    for (;;) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds[n++] = pollfd{socks[i], events, 0};
      }
      if (n == 0) return;
      timeval tv{};
      timeval* timeout = ares_timeout(channel_, nullptr, &tv);
      const int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : 1000;
      if (poll(fds, n, ms) <= 0) {
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        ares_process_fd(channel_, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                        (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }

 private:
  ares_channel channel_ = nullptr;
  int status_ = ARES_SUCCESS;
};

// "[::1]" -> "::1": a bracketed IPv6 literal as a URI writes it.
std::string_view Unbracket(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct SrvAnswer {
  int status = ARES_ENODATA;
  std::vector<SrvRecord> records;
};

void OnSrv(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* answer = static_cast<SrvAnswer*>(arg);
  answer->status = status;
  if (status != ARES_SUCCESS) return;
  ares_srv_reply* reply = nullptr;
  answer->status = ares_parse_srv_reply(abuf, alen, &reply);
  for (auto* r = reply; r; r = r->next) {
    std::string target = r->host ? r->host : "";
    if (target.ends_with('.')) target.pop_back();
    answer->records.push_back(SrvRecord{std::move(target), r->port, r->priority, r->weight});
  }
  if (reply) ares_free_data(reply);
}

struct AddrAnswer {
  int status = ARES_ENODATA;
  std::vector<ip::address> v4, v6;
};

void OnAddr(void* arg, int status, int, ares_addrinfo* result) {
  auto* answer = static_cast<AddrAnswer*>(arg);
  answer->status = status;
  if (status != ARES_SUCCESS || !result) return;
  for (auto* node = result->nodes; node; node = node->ai_next) {
    if (node->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      answer->v4.emplace_back(ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      answer->v6.emplace_back(ip::address_v6(bytes));
    }
  }
  ares_freeaddrinfo(result);
}

}  // namespace

common::Result<std::shared_ptr<Resolver>> Resolver::New(std::string_view server) {
  std::string text(server);
  if (!text.empty()) {
    // Checked now, so a bad setting fails at start rather than at the first lookup.
    Channel probe(text);
    if (auto ready = probe.Ready(); !ready) return std::unexpected(ready.error());
  }
  return std::make_shared<Resolver>(std::move(text));
}

std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records) {
  static thread_local std::mt19937 random(std::random_device{}());
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.Priority < b.Priority; });
  // Within a priority: pick by running sum of weights (RFC 2782), one after the other.
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  for (auto begin = records.begin(); begin != records.end();) {
    auto end = std::find_if(begin, records.end(), [&](const SrvRecord& r) { return r.Priority != begin->Priority; });
    std::vector<SrvRecord> group(begin, end);
    // Zero weights first, as the RFC places them, so they are picked only rarely.
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord& r) { return r.Weight == 0; });
    while (!group.empty()) {
      unsigned total = 0;
      for (const auto& r : group) total += r.Weight;
      const unsigned pick = std::uniform_int_distribution<unsigned>(0, total)(random);
      unsigned sum = 0;
      auto chosen = group.begin();
      for (auto it = group.begin(); it != group.end(); ++it) {
        sum += it->Weight;
        if (sum >= pick) {
          chosen = it;
          break;
        }
      }
      out.push_back(std::move(*chosen));
      group.erase(chosen);
    }
    begin = end;
  }
  return out;
}

common::Result<std::vector<SrvRecord>> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                                           std::string_view name) const {
  const std::string query = fmt::format("_{}._{}.{}", service, proto, name);
  Channel channel(server_);
  if (auto ready = channel.Ready(); !ready) return std::unexpected(ready.error());
  SrvAnswer answer;
  ares_query(channel.Get(), query.c_str(), ns_c_in, ns_t_srv, OnSrv, &answer);
  channel.Wait();
  if (answer.status != ARES_SUCCESS) {
    return common::Fail(fmt::format("lookup {}: {}", query, ares_strerror(answer.status)));
  }
  if (answer.records.empty()) return common::Fail(fmt::format("lookup {}: no such host", query));
  return OrderSrv(std::move(answer.records));
}

common::Result<std::vector<ip::address>> Resolver::LookupIP(std::string_view host) const {
  const std::string name(Unbracket(host));
  boost::system::error_code ec;
  if (auto literal = ip::make_address(name, ec); !ec) return std::vector<ip::address>{literal};
  Channel channel(server_);
  if (auto ready = channel.Ready(); !ready) return std::unexpected(ready.error());
  AddrAnswer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel.Get(), name.c_str(), nullptr, &hints, OnAddr, &answer);
  channel.Wait();
  if (answer.status != ARES_SUCCESS) return common::Fail(fmt::format("lookup {}: {}", name, ares_strerror(answer.status)));
  std::vector<ip::address> out = std::move(answer.v4);
  out.insert(out.end(), answer.v6.begin(), answer.v6.end());
  if (out.empty()) return common::Fail(fmt::format("lookup {}: no such host", name));
  return out;
}

}  // namespace common::dns
