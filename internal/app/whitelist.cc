/*
 * Keeps the networks SIP peers may come from in memory and carries the stored list into the IP
 * filter. Init and Refresh both read through ReadFromConsul, which returns a list only once a
 * trial filter has accepted it, so a failed read leaves the list in force untouched. The mutex
 * guards the list, the stop flag and the thread handle, and is not held during requests to the
 * agent.
 */
#include "internal/app/whitelist.h"

#include <nlohmann/json.hpp>

namespace app {

WhiteList::WhiteList(std::shared_ptr<consul::Consul> agent, std::string key, std::vector<std::string> from_file,
                     logger::Logger log)
    : agent_(std::move(agent)), key_(std::move(key)), log_(std::move(log)), current_(std::move(from_file)) {}

WhiteList::~WhiteList() { Stop(); }

common::Result<std::vector<std::string>> WhiteList::ReadFromConsul() const {
  if (!agent_) return common::Fail("consul is not initialized");
  auto value = agent_->GetKV(key_);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return common::Fail("no whitelist in consul");
  // With exceptions off, bad text gives a discarded value; a throw would escape the refresher
  // thread and end the process.
  const auto parsed = nlohmann::json::parse(**value, nullptr, false);
  if (parsed.is_discarded()) return common::Fail("invalid character in whitelist JSON: " + **value);
  if (parsed.is_null()) return common::Fail("no whitelist in consul");
  if (!parsed.is_array()) return common::Fail("json: cannot unmarshal " + std::string(parsed.type_name()) +
                                              " into Go value of type []string");
  std::vector<std::string> list;
  for (const auto& entry : parsed) {
    if (!entry.is_string())
      return common::Fail("json: cannot unmarshal " + std::string(entry.type_name()) + " into a text of the list");
    list.push_back(entry.get<std::string>());
  }
  // A list the filter cannot take is refused here, before it replaces a good one.
  if (auto check = ipfilter::NewIPFilter(list, true); !check) return std::unexpected(check.error());
  return list;
}

void WhiteList::Init() {
  auto list = ReadFromConsul();
  if (!list) {
    log_.Warnf("can't init whitelist from consul: '%s', using local whitelist from yaml", list.error());
    return;
  }
  if (list->empty()) log_.Warn("the whitelist from consul is empty: every SIP peer is refused");
  std::lock_guard lock(mu_);
  current_ = std::move(*list);
}

std::vector<std::string> WhiteList::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void WhiteList::Refresh(ipfilter::IPFilter& filter) {
  auto list = ReadFromConsul();
  if (!list) {
    log_.Errorf("failed to read whitelist from consul: %v", list.error());
    return;
  }
  // The filter goes first: when it refuses the list, current_ stays as it was.
  if (auto updated = filter.UpdateWhiteList(*list); !updated) {
    log_.Errorf("failed to update whitelist, please check if ip correct: %v", updated.error());
    return;
  }
  if (list->empty()) log_.Warn("the whitelist from consul is empty: every SIP peer is refused");
  log_.Infof("new ip list loaded from consul: %v", *list);
  std::lock_guard lock(mu_);
  current_ = std::move(*list);
}

void WhiteList::StartRefresher(ipfilter::IPFilter& filter, std::chrono::milliseconds period) {
  if (!agent_) return;
  std::lock_guard lock(mu_);
  if (stopping_ || refresher_.joinable()) return;
  // The thread holds a reference to the filter, which must therefore outlive Stop. The first read
  // comes one period after the start.
  refresher_ = std::thread([this, &filter, period] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
      // Refresh locks mu_ itself, and std::mutex is not recursive.
      lock.unlock();
      Refresh(filter);
      lock.lock();
    }
  });
}

void WhiteList::Stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined after it: the refresher needs mu_ to leave its loop, so
    // joining while holding it would deadlock.
    task = std::move(refresher_);
  }
  wake_.notify_all();
  if (task.joinable()) task.join();
}

}  // namespace app
