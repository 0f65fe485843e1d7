#pragma once
// The SIP peers' whitelist as the service keeps it: the main file's list, replaced by the one
// stored in service discovery's key-value store when that one is usable, and re-read there
// periodically into the IP filter. The configuration itself is never written: the list in
// force lives here.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/logger/logger.h"

namespace app {

inline constexpr std::chrono::seconds kWhiteListRefreshPeriod{600};

class WhiteList {
 public:
  // `agent` may be null (service discovery off or not set up).
  WhiteList(std::shared_ptr<consul::Consul> agent, std::string key, std::vector<std::string> from_file,
            logger::Logger log);
  ~WhiteList();

  // readWhiteListFromConsul: the stored list, checked. Errors: "consul is not initialized",
  // the request's error, "no whitelist in consul" (no key, no value, JSON null), the decoding
  // error, or the first text that is no CIDR network.
  common::Result<std::vector<std::string>> ReadFromConsul() const;
  // At start: adopts the stored list, or warns and keeps the file's.
  void Init();
  std::vector<std::string> Current() const;

  // updateWhiteListFromConsul on a thread of its own: every `period` until Stop. Without an
  // agent it ends at once.
  void StartRefresher(ipfilter::IPFilter& filter, std::chrono::milliseconds period = kWhiteListRefreshPeriod);
  // The interrupt: stops the refresher and waits for it (it does nothing when none runs).
  void Stop();

 private:
  void Refresh(ipfilter::IPFilter& filter);

  std::shared_ptr<consul::Consul> agent_;
  std::string key_;
  logger::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> current_;
  std::thread refresher_;
};

}  // namespace app
