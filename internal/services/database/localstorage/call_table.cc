#include "internal/services/database/localstorage/call_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/database/db_service.h"

namespace database::localstorage {

using datatypes::Call;

namespace {

void Merge(Call& stored, const Call& given) {
  const auto take = [](std::string& into, const std::string& from) {
    if (!from.empty()) into = from;
  };
  take(stored.Remote, given.Remote);
  take(stored.Direction, given.Direction);
  take(stored.KamuSlug, given.KamuSlug);
  take(stored.KamuRoom, given.KamuRoom);
  take(stored.Audio, given.Audio);
  take(stored.Video, given.Video);
  take(stored.Content, given.Content);
  take(stored.Start, given.Start);
  take(stored.End, given.End);
  take(stored.TrunkID, given.TrunkID);
  take(stored.TrunkName, given.TrunkName);
  take(stored.TrunkAddress, given.TrunkAddress);
  take(stored.Status, given.Status);
  if (given.Bandwidth != 0) stored.Bandwidth = given.Bandwidth;
}

std::unexpected<common::Error> NotFound(std::string_view id) {
  return common::Fail(ErrorKind::kNotFound, fmt::format("call id {} not found", id));
}

// The later start first.
bool NewerFirst(const datatypes::Time& a, const datatypes::Time& b) { return b.Before(a); }

}  // namespace

CallTable::CallTable(std::function<std::chrono::system_clock::time_point()> clock, StorageLog log)
    : clock_(std::move(clock)), log_(std::move(log)) {}

Call CallTable::Create(Call call) {
  call.Start = datatypes::FormatCallTime(clock_());
  std::unique_lock lock(mu_);
  calls_.insert_or_assign(call.ID, call);
  return call;
}

common::Result<Call> CallTable::GetActive(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  if (!it->second.End.empty()) return common::Fail(ErrorKind::kInvalid, "call is already finished");
  return it->second;
}

common::Result<Call> CallTable::GetFinished(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  if (it->second.End.empty()) return common::Fail(ErrorKind::kInvalid, "call in progress");
  return it->second;
}

common::Result<Call> CallTable::Update(std::string_view id, const Call& call) {
  std::unique_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  Merge(it->second, call);
  return it->second;
}

std::vector<Call> CallTable::Active() const { return List(false); }
std::vector<Call> CallTable::Finished() const { return List(true); }

std::vector<Call> CallTable::List(bool finished) const {
  // The records are ordered by reference and copied once, into the answer: a record is large
  // (fifteen texts), and moving whole records about while sorting cost more than the rest.
  std::vector<std::pair<datatypes::Time, const Call*>> dated;
  std::vector<std::string> unreadable;
  std::vector<Call> out;
  {
    std::shared_lock lock(mu_);
    dated.reserve(calls_.size());
    for (const auto& [key, call] : calls_) {
      if (call.End.empty() == finished) continue;
      auto start = datatypes::ParseCallTime(call.Start);
      if (!start) {
        unreadable.push_back(start.error().Text());
        continue;
      }
      dated.emplace_back(*start, &call);
    }
    std::ranges::sort(dated, NewerFirst, &std::pair<datatypes::Time, const Call*>::first);
    out.reserve(dated.size());
    for (const auto& [start, call] : dated) out.push_back(*call);
  }
  for (const auto& text : unreadable) {
    log_(LogLevel::kError, fmt::format("failed to parse time from call: {}", text), std::source_location::current());
  }
  return out;
}

std::size_t CallTable::Thin() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<datatypes::Time, std::string>> finished;
  std::vector<std::string> doomed;
  for (const auto& [key, call] : calls_) {
    if (call.End.empty()) continue;  // an active call's record is never deleted
    auto start = datatypes::ParseCallTime(call.Start);
    if (!start) {
      log_(LogLevel::kError, fmt::format("failed to parse time from call: {}", start.error().Text()),
           std::source_location::current());
      doomed.push_back(key);
      continue;
    }
    finished.emplace_back(*start, key);
  }
  if (finished.size() > kKeptFinishedCalls) {
    std::ranges::nth_element(finished, finished.begin() + kKeptFinishedCalls, NewerFirst,
                             &std::pair<datatypes::Time, std::string>::first);
    for (auto it = finished.begin() + kKeptFinishedCalls; it != finished.end(); ++it) doomed.push_back(it->second);
  }
  for (const auto& key : doomed) calls_.erase(key);
  return doomed.size();
}

std::size_t CallTable::Size() const {
  std::shared_lock lock(mu_);
  return calls_.size();
}

}  // namespace database::localstorage
