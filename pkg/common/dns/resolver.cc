/*
 * Turns look-ups into c-ares queries and hands the answers to waiting coroutines. A look-up tries
 * the cache first; on a miss Query files a waiter under the query key and posts the query to the
 * channel's strand. There socket waits and one timer drive c-ares, whose callbacks OnSrv and
 * OnAddr build an Entry for Answered, which keeps or drops it and runs the waiters. mu_ guards the
 * entries and the cancel flag, while the channel, once set up, works on its strand. Blocking
 * look-ups that need a query take the same path on an io_context of their own.
 */
#include "pkg/common/dns/resolver.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace common::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using std::chrono::seconds;

// "[::1]" -> "::1": a bracketed IPv6 literal as a URI writes it.
std::string_view Unbracket(std::string_view host) {
  // "[::1]" has 5 characters, so the 3 from index 1 remain; "[]" gives an empty text, which
  // Literal then rejects.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Tells an address from a host name by trying to parse it; the error_code form reports a name as
// nullopt instead of throwing.
std::optional<ip::address> Literal(std::string_view host) {
  boost::system::error_code ec;
  auto address = ip::make_address(Unbracket(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// The underscores are added here, so callers pass bare labels: "sip", "udp", "trunk.test" give
// "_sip._udp.trunk.test".
std::string SrvName(std::string_view service, std::string_view proto, std::string_view name) {
  return fmt::format("_{}._{}.{}", service, proto, name);
}

// Query keys: the record type, a blank, the name.
std::string SrvKey(std::string_view query) { return fmt::format("SRV {}", query); }
// The prefix keeps the address and SRV entries of one name apart, and Query later reads the record
// type back from it.
std::string IPKey(std::string_view host) { return fmt::format("IP {}", Unbracket(host)); }

common::Error LookupError(std::string_view name, int status) {
  return common::Error(fmt::format("lookup {}: {}", name, ares_strerror(status)));
}

// The smallest TTL of the answer section's records of `type`; 0 when the answer is unreadable.
seconds AnswerTtl(const unsigned char* abuf, int alen, int type) {
  // A message shorter than the fixed header has no counts to read.
  if (alen < NS_HFIXEDSZ) return seconds(0);
  const int questions = (abuf[4] << 8) | abuf[5];
  const int answers = (abuf[6] << 8) | abuf[7];
  const unsigned char* at = abuf + NS_HFIXEDSZ;
  const unsigned char* end = abuf + alen;
  // Moves past one encoded name. ares_expand_name follows compression pointers but reports the
  // length taken up at this place, which is the distance to skip.
  auto skip_name = [&]() -> bool {
    char* name = nullptr;
    long len = 0;
    if (ares_expand_name(at, abuf, alen, &name, &len) != ARES_SUCCESS) return false;
    ares_free_string(name);
    at += len;
    return at <= end;
  };
  for (int i = 0; i < questions; ++i) {
    if (!skip_name() || end - at < 4) return seconds(0);
    // Each question ends in a 2-byte type and a 2-byte class.
    at += 4;
  }
  std::optional<std::uint32_t> least;
  for (int i = 0; i < answers; ++i) {
    if (!skip_name() || end - at < NS_RRFIXEDSZ) return seconds(0);
    const int rr_type = (at[0] << 8) | at[1];
    // The fixed part is type (2), class (2), TTL (4) and data length (2), high byte first: TTL
    // bytes 0, 0, 1, 44 make 256 + 44 = 300.
    const std::uint32_t ttl = (std::uint32_t{at[4]} << 24) | (std::uint32_t{at[5]} << 16) | (std::uint32_t{at[6]} << 8) | at[7];
    const int rdlen = (at[8] << 8) | at[9];
    at += NS_RRFIXEDSZ;
    // Compared as a remaining length before moving, so a record that claims more data than the
    // message holds never takes the cursor past the end.
    if (end - at < rdlen) return seconds(0);
    at += rdlen;
    // Other types, such as a CNAME in the same section, do not count: SRV records with 300 and 60
    // give 60, whatever the rest say.
    if (rr_type == type) least = std::min(least.value_or(ttl), ttl);
  }
  return seconds(least.value_or(0));
}

// Library set-up is process-wide and must run once, however many channels several threads create.
std::once_flag ares_once;

}  // namespace

// One look-up's answer kept under its query key, or the look-ups waiting while its query is out.
struct AsyncResolver::Entry {
  // A callback fills just the member of its own record type; the waiter of that key reads the same
  // one without a check.
  std::optional<SrvAnswer> srv;
  std::optional<IPAnswer> ip;
  // The starting value is the clock's epoch, so an entry still waiting for its first answer never
  // counts as fresh.
  std::chrono::steady_clock::time_point expires{};
  // True from the look-up that posts the query until Answered; later look-ups of the key then just
  // add a waiter.
  bool out = false;
  std::vector<Waiter> waiters;
};

// The c-ares channel driven by the reactor: each socket c-ares opens is watched for what it
// wants (read, write), and one timer runs the channel's time-outs. Everything on `strand`.
struct AsyncResolver::Channel {
  struct Watch {
    // Borrowed: c-ares opens and closes the socket, so this object must be released and not left
    // to close it.
    asio::posix::stream_descriptor fd;
    bool read = false, write = false;        // what c-ares wants
    bool reading = false, writing = false;   // a wait is armed
  };
  // The look-up a c-ares callback answers.
  struct Pending {
    // Weak, so a query that is out does not keep its resolver alive; the callback finds it gone
    // and drops the answer.
    std::weak_ptr<AsyncResolver> owner;
    std::string key;
    std::string name;
  };

  // The timer is built from the strand, so the strand must stay declared before it.
  explicit Channel(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  ~Channel() {
    // Runs the callbacks of every query still out (their owner is gone) and closes the sockets.
    if (channel) ares_destroy(channel);
    // Lets go of what is still watched without closing it, since the descriptors belonged to
    // c-ares.
    for (auto& [fd, watch] : watches) watch->fd.release();
  }

  int Init(const std::string& server) {
    std::call_once(ares_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    options.timeout = 1000;  // ms per try
    options.tries = 2;
    options.sock_state_cb = &Channel::SockState;
    // c-ares keeps this pointer, so the Channel must not move; the resolver holds it by
    // unique_ptr.
    options.sock_state_cb_data = this;
    // The mask names the fields c-ares is to read from options; the others keep their defaults or
    // the system's settings.
    int status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
    // An empty text leaves the servers of the system configuration in place.
    if (status == ARES_SUCCESS && !server.empty()) status = ares_set_servers_ports_csv(channel, server.c_str());
    return status;
  }

  // c-ares calls this whenever its interest in a socket changes; both flags at zero mean that it
  // is done with the socket.
  static void SockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto& self = *static_cast<Channel*>(data);
    auto it = self.watches.find(fd);
    if (!readable && !writable) {
      if (it == self.watches.end()) return;
      // c-ares closes the socket itself: the pending waits end, the descriptor stays open.
      it->second->fd.release();
      self.watches.erase(it);
      return;
    }
    if (it == self.watches.end()) {
      it = self.watches.emplace(fd, std::make_shared<Watch>(Watch{asio::posix::stream_descriptor(self.strand, fd)})).first;
    }
    it->second->read = readable;
    it->second->write = writable;
    self.Arm(fd, it->second);
  }

  void Arm(ares_socket_t fd, const std::shared_ptr<Watch>& watch) {
    // One wait at most per direction: c-ares may repeat its interest while a wait is armed, and a
    // second one would process the socket twice for one event.
    if (watch->read && !watch->reading) {
      watch->reading = true;
      Wait(fd, watch, asio::posix::descriptor_base::wait_read);
    }
    if (watch->write && !watch->writing) {
      watch->writing = true;
      Wait(fd, watch, asio::posix::descriptor_base::wait_write);
    }
  }

  void Wait(ares_socket_t fd, const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type) {
    // Holds weak pointers, as the wait may complete after the resolver or the watch has gone.
    watch->fd.async_wait(type, asio::bind_executor(strand, [owner = owner, weak = std::weak_ptr<Watch>(watch), fd,
                                                           type](boost::system::error_code ec) {
      auto self = owner.lock();
      auto watch = weak.lock();
      // From here the local pointers keep both alive, even if c-ares drops this socket during the
      // processing below.
      if (!self || !watch) return;
      const bool read = type == asio::posix::descriptor_base::wait_read;
      (read ? watch->reading : watch->writing) = false;
      // Releasing the descriptor ends its waits with an error; the flag is already cleared and
      // nothing is left to process.
      if (ec) return;
      Channel& ch = *self->channel_;
      // Passes the socket in the one direction that is ready; ARES_SOCKET_BAD stands in for the
      // other.
      ares_process_fd(ch.channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
      // A wait fires once and must be armed again. The processing may have closed the socket and
      // opened another under the same number, so the watch itself is compared, not just the
      // descriptor.
      if (auto it = ch.watches.find(fd); it != ch.watches.end() && it->second == watch) ch.Arm(fd, watch);
      // Processing may have ended queries or sent new ones, which changes the next time-out.
      ch.Schedule();
    }));
  }

  // Arms the timer for the channel's next time-out.
  void Schedule() {
    timeval tv{};
    // With no query out there is no time-out, and the timer must not stay armed: its wait would
    // keep a blocking look-up's io_context running.
    if (!ares_timeout(channel, nullptr, &tv)) {
      timer.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns.
    // A timeval of 0 s and 250000 us waits 250 ms.
    timer.expires_after(seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait(asio::bind_executor(strand, [owner = owner](boost::system::error_code ec) {
      auto self = owner.lock();
      if (ec || !self) return;
      // With no socket given, c-ares just handles expired tries: it sends again or fails the query
      // through its callback.
      ares_process_fd(self->channel_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->channel_->Schedule();
    }));
  }

  // Parses the raw reply into records without ordering them; the order is drawn afresh for each
  // look-up. A failure keeps the zero TTL and so is not cached.
  static void OnSrv(void* arg, int status, int, unsigned char* abuf, int alen) {
    // Takes back ownership of the Pending that Query allocated, so it is freed on every way out,
    // including the early return.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(arg));
    auto self = pending->owner.lock();
    if (!self) return;
    Entry answer;
    seconds ttl(0);
    ares_srv_reply* reply = nullptr;
    if (status == ARES_SUCCESS) status = ares_parse_srv_reply(abuf, alen, &reply);
    if (status != ARES_SUCCESS) {
      answer.srv = std::unexpected(LookupError(pending->name, status));
    } else {
      std::vector<SrvRecord> records;
      for (auto* r = reply; r; r = r->next) {
        std::string target = r->host ? r->host : "";
        // "edge.trunk.test." becomes "edge.trunk.test", the form SrvRecord promises.
        if (target.ends_with('.')) target.pop_back();
        records.push_back(SrvRecord{std::move(target), r->port, r->priority, r->weight});
      }
      if (records.empty()) {
        answer.srv = common::Fail(fmt::format("lookup {}: no such host", pending->name));
      } else {
        answer.srv = std::move(records);
        ttl = AnswerTtl(abuf, alen, ns_t_srv);
      }
    }
    if (reply) ares_free_data(reply);
    self->Answered(pending->key, std::move(answer), ttl);
  }

  // Gathers both address families from one result, puts IPv4 first and keeps the answer for the
  // shortest TTL among the nodes.
  static void OnAddr(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(arg));
    auto self = pending->owner.lock();
    if (!self) {
      if (result) ares_freeaddrinfo(result);
      return;
    }
    std::vector<ip::address> v4, v6;
    std::optional<int> ttl;
    // The nodes are walked on success alone; after a failure the list stays empty and the status
    // makes the error.
    for (auto* node = result && status == ARES_SUCCESS ? result->nodes : nullptr; node; node = node->ai_next) {
      ttl = std::min(ttl.value_or(node->ai_ttl), node->ai_ttl);
      if (node->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        ip::address_v4::bytes_type bytes;
        // The address bytes are in network order in both types, so they are copied without
        // swapping.
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        v4.emplace_back(ip::address_v4(bytes));
      } else if (node->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        v6.emplace_back(ip::address_v6(bytes));
      }
    }
    if (result) ares_freeaddrinfo(result);
    Entry answer;
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (status != ARES_SUCCESS) {
      answer.ip = std::unexpected(LookupError(pending->name, status));
    } else if (v4.empty()) {
      answer.ip = common::Fail(fmt::format("lookup {}: no such host", pending->name));
    } else {
      answer.ip = std::move(v4);
    }
    // Without nodes the TTL is 0, and a negative one is raised to 0; Answered does not keep
    // either.
    self->Answered(pending->key, std::move(answer), seconds(std::max(ttl.value_or(0), 0)));
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ares_channel channel = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches;
  std::weak_ptr<AsyncResolver> owner;
};

common::Result<std::shared_ptr<AsyncResolver>> AsyncResolver::New(const asio::any_io_executor& executor,
                                                                  std::string_view server, Clock now) {
  auto resolver = std::make_shared<AsyncResolver>(executor, now ? std::move(now) : Clock(std::chrono::steady_clock::now));
  // Set here because the constructor has no shared_ptr to itself yet. It must come before any
  // query, since the handlers copy this pointer to find the resolver.
  resolver->channel_->owner = resolver;
  if (const int status = resolver->channel_->Init(std::string(server)); status != ARES_SUCCESS) {
    return common::Fail(fmt::format("dns resolver: {}", ares_strerror(status)));
  }
  return resolver;
}

AsyncResolver::AsyncResolver(const asio::any_io_executor& executor, Clock now)
    : channel_(std::make_unique<Channel>(executor)), now_(std::move(now)) {}

// Defined here, where Channel and Entry are complete types, as the destruction of channel_ and
// entries_ needs.
AsyncResolver::~AsyncResolver() = default;

std::optional<SrvAnswer> AsyncResolver::CachedSRV(std::string_view service, std::string_view proto,
                                                  std::string_view name) const {
  const std::string key = SrvKey(SrvName(service, proto, name));
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An answer is stale at the very instant it expires: kept at second 0 for 600, it is refused at
  // 600. The clock runs under mu_, so it must not call back into the resolver.
  if (it == entries_.end() || !it->second.srv || it->second.expires <= now_()) return std::nullopt;
  // Drawn again for every look-up, so that the weights share the load.
  return OrderSrv(**it->second.srv);
}

std::optional<IPAnswer> AsyncResolver::CachedIP(std::string_view host) const {
  if (auto literal = Literal(host)) return std::vector<ip::address>{*literal};
  const std::string key = IPKey(host);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.ip || it->second.expires <= now_()) return std::nullopt;
  // Copies the answer out under the lock, as a later answer may replace the entry.
  return it->second.ip;
}

namespace {

// Awaits the waiter that Query runs: the entry's answer, on the awaiting coroutine's executor.
template <class Answer, class Start>
asio::awaitable<Answer> AwaitAnswer(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(
      [start = std::move(start)](auto handler) mutable {
        // std::function needs a copyable callable and the completion handler can only be moved, so
        // the callbacks share it through a pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](Answer answer) {
          // The waiter runs on the strand, or on the caller's thread once the resolver is stopped;
          // posting resumes the coroutine on its own executor and outside the resolver's calls.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<SrvAnswer> AsyncResolver::LookupSRV(std::string service, std::string proto, std::string name) {
  if (auto cached = CachedSRV(service, proto, name)) co_return std::move(*cached);
  const std::string query = SrvName(service, proto, name);
  auto answer = co_await AwaitAnswer<SrvAnswer>([self = shared_from_this(), query](std::function<void(SrvAnswer)> done) {
    // The SRV key leads to OnSrv, or to the stopped entry that has both members set, so srv holds
    // a value here.
    self->Query(SrvKey(query), [done = std::move(done)](const Entry& entry) { done(*entry.srv); });
  });
  // Answers arrive and are stored unordered; the cached path has drawn its order in CachedSRV
  // already.
  if (answer) *answer = OrderSrv(std::move(*answer));
  co_return answer;
}

asio::awaitable<IPAnswer> AsyncResolver::LookupIP(std::string host) {
  if (auto cached = CachedIP(host)) co_return std::move(*cached);
  co_return co_await AwaitAnswer<IPAnswer>([self = shared_from_this(), host](std::function<void(IPAnswer)> done) {
    self->Query(IPKey(host), [done = std::move(done)](const Entry& entry) { done(*entry.ip); });
  });
}

void AsyncResolver::Query(const std::string& key, Waiter waiter) {
  {
    std::unique_lock lock(mu_);
    if (canceled_) {
      // The waiter runs without the lock, as it is a callback that may use the resolver again.
      lock.unlock();
      Entry failed;
      const common::Error stopped("dns resolver is stopped");
      // Both members are set because the key's type is not looked at here and the waiter reads one
      // of them unchecked.
      failed.srv = std::unexpected(stopped);
      failed.ip = std::unexpected(stopped);
      waiter(failed);
      return;
    }
    Entry& entry = entries_[key];
    entry.waiters.push_back(std::move(waiter));
    // Another look-up has posted this query, and its answer will run this waiter too.
    if (entry.out) return;
    entry.out = true;
  }
  // Posted after the lock is given up: c-ares may call back within the call that starts a query,
  // and Answered takes mu_ itself.
  asio::post(channel_->strand, [self = shared_from_this(), key] {
    Channel& ch = *self->channel_;
    const auto blank = key.find(' ');
    // "SRV _sip._udp.trunk.test" is cut at index 3 and "IP edge.trunk.test" at index 2, which
    // leaves the name to ask for.
    const std::string name = key.substr(blank + 1);
    // Owned by c-ares as a raw pointer until the callback takes it back.
    auto* pending = new Channel::Pending{self, key, name};
    if (key.starts_with("SRV ")) {
      ares_query(ch.channel, name.c_str(), ns_c_in, ns_t_srv, &Channel::OnSrv, pending);
    } else {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      ares_getaddrinfo(ch.channel, name.c_str(), nullptr, &hints, &Channel::OnAddr, pending);
    }
    ch.Schedule();
  });
}

void AsyncResolver::Answered(const std::string& key, Entry answer, seconds ttl) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // Taken out under the lock, before the entry may be erased, and run after it, so that a waiter
    // can start another look-up.
    waiters.swap(it->second.waiters);
    const bool good = answer.srv ? answer.srv->has_value() : answer.ip && answer.ip->has_value();
    // A good answer with TTL 0 still reaches the waiters below but is not kept, so the next
    // look-up asks again.
    if (good && ttl > seconds(0)) {
      // Copied, not moved, because the waiters still read the answer.
      it->second.srv = answer.srv;
      it->second.ip = answer.ip;
      it->second.expires = now_() + ttl;
      it->second.out = false;
    } else {
      entries_.erase(it);
    }
  }
  for (auto& waiter : waiters) waiter(answer);
}

void AsyncResolver::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (canceled_) return;
    // Set before the post, so look-ups that reach Query from now on fail there and add no query.
    canceled_ = true;
  }
  // Every query out fails with ARES_ECANCELLED, which wakes its waiters.
  asio::post(channel_->strand, [self = shared_from_this()] {
    ares_cancel(self->channel_->channel);
    self->channel_->Schedule();
  });
}

common::Result<std::shared_ptr<Resolver>> Resolver::New(std::string_view server) {
  std::string text(server);
  if (!text.empty()) {
    // Checked now, so a bad setting fails at start rather than at the first lookup.
    asio::io_context io;
    // The probe's io_context is never run: this checks that a channel accepts the text, not that
    // the server answers.
    if (auto probe = AsyncResolver::New(io.get_executor(), text); !probe) return std::unexpected(probe.error());
  }
  return std::make_shared<Resolver>(std::move(text));
}

namespace {

// Runs one look-up of a resolver of its own to its end on this thread.
template <class Answer, class Lookup>
Answer RunLookup(const std::string& server, Lookup lookup) {
  // Declared before the resolver, so it is destroyed after it; the channel's timer and descriptors
  // need a living context.
  asio::io_context io;
  auto resolver = AsyncResolver::New(io.get_executor(), server);
  if (!resolver) return std::unexpected(resolver.error());
  // Stays the result if run returns without the coroutine having set an answer.
  Answer answer = common::Fail("dns lookup did not end");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { answer = co_await lookup(**resolver); }, asio::detached);
  // Returns once no work is left, so the references the coroutine holds to locals of this call
  // stay valid throughout.
  io.run();
  return answer;
}

}  // namespace

std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records) {
  static thread_local std::mt19937 random(std::random_device{}());
  // Stable, so records of equal priority keep their order until the draw.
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
      // With weights 0, 10 and 30 the total is 40 and the pick lies in 0 to 40: 0 takes the first,
      // 1 to 10 the second, 11 to 40 the third.
      const unsigned pick = std::uniform_int_distribution<unsigned>(0, total)(random);
      unsigned sum = 0;
      auto chosen = group.begin();
      for (auto it = group.begin(); it != group.end(); ++it) {
        sum += it->Weight;
        // The last sum equals the total and the pick is never above it, so a record is always
        // found; if every weight is 0 the first is taken each time.
        if (sum >= pick) {
          chosen = it;
          break;
        }
      }
      out.push_back(std::move(*chosen));
      // The chosen record leaves the group, so the next total covers just the remaining weights
      // and the loop ends.
      group.erase(chosen);
    }
    begin = end;
  }
  return out;
}

SrvAnswer Resolver::LookupSRV(std::string_view service, std::string_view proto, std::string_view name) const {
  return RunLookup<SrvAnswer>(server_, [&](AsyncResolver& dns) {
    return dns.LookupSRV(std::string(service), std::string(proto), std::string(name));
  });
}

IPAnswer Resolver::LookupIP(std::string_view host) const {
  // A literal needs no query, so no channel is set up for it.
  if (auto literal = Literal(host)) return std::vector<ip::address>{*literal};
  return RunLookup<IPAnswer>(server_, [&](AsyncResolver& dns) { return dns.LookupIP(std::string(host)); });
}

}  // namespace common::dns
