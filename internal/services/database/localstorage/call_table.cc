/*
 * Holds call records in a hash map behind a reader-writer lock, each next to its start time,
 * already parsed. A call enters through Create, which stamps the start from the clock, and later
 * changes go through Update, which merges them into a copy and puts a new record in place of the
 * old. No state is stored: a call is finished once its End is not empty, and lookups, lists and
 * thinning all test that. Listed hands out shared records, and Active and Finished copy from it.
 */
#include "internal/services/database/localstorage/call_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/database/db_service.h"

namespace database::localstorage {

using datatypes::Call;

namespace {

// Since empty means "not given", an update can't blank a field. An End once set can be changed but
// not removed, so Update never turns a finished call back into an active one. The ID is left out,
// which keeps the record in step with its key.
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

CallTable::Entry CallTable::MakeEntry(Call call) {
  // Has to come before the next line, which moves the call away. A start that can't be read is
  // kept as an error in the entry, for Listed and Thin to deal with.
  auto start = datatypes::ParseCallTime(call.Start);
  return Entry{std::make_shared<const Call>(std::move(call)), std::move(start)};
}

Call CallTable::Create(Call call) {
  call.Start = datatypes::FormatCallTime(clock_());
  // Works on a copy, because the call is still needed for the key and the return value. Formatting
  // and parsing are done before the lock is taken, which keeps the exclusive section short.
  Entry entry = MakeEntry(call);
  std::unique_lock lock(mu_);
  calls_.insert_or_assign(call.ID, std::move(entry));
  return call;
}

common::Result<Call> CallTable::GetActive(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  if (!it->second.call->End.empty()) return common::Fail(ErrorKind::kInvalid, "call is already finished");
  return *it->second.call;
}

common::Result<Call> CallTable::GetFinished(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  if (it->second.call->End.empty()) return common::Fail(ErrorKind::kInvalid, "call in progress");
  return *it->second.call;
}

common::Result<Call> CallTable::Update(std::string_view id, const Call& call) {
  std::unique_lock lock(mu_);
  const auto it = calls_.find(std::string(id));
  if (it == calls_.end()) return NotFound(id);
  Call merged = *it->second.call;
  Merge(merged, call);
  // A new record replaces the old one instead of being edited, because lists handed out earlier
  // may still share the old one. The start is parsed again, as the update may have changed it.
  it->second = MakeEntry(merged);
  return merged;
}

std::vector<Call> CallTable::Active() const { return List(false); }
std::vector<Call> CallTable::Finished() const { return List(true); }

std::vector<Call> CallTable::List(bool finished) const {
  std::vector<Call> out;
  const auto listed = Listed(finished);
  out.reserve(listed.size());
  for (const auto& entry : listed) out.push_back(*entry.call);
  return out;
}

std::vector<ListedCall> CallTable::Listed(bool finished) const {
  std::vector<ListedCall> out;
  std::vector<std::string> unreadable;
  {
    std::shared_lock lock(mu_);
    out.reserve(calls_.size());
    for (const auto& [key, entry] : calls_) {
      // Skips calls in the other state: with finished true those without an End, with false those
      // that have one.
      if (entry.call->End.empty() == finished) continue;
      if (!entry.start) {
        unreadable.push_back(entry.start.error().Text());
        continue;
      }
      out.push_back(ListedCall{entry.call, *entry.start});
    }
  }
  // Needs no lock: the list holds its own pointers to records that never change, so an update
  // meanwhile can't disturb it.
  std::ranges::sort(out, NewerFirst, &ListedCall::start);
  // Written after the lock is released, so that logging doesn't hold up writers.
  for (const auto& text : unreadable) {
    log_(LogLevel::kError, fmt::format("failed to parse time from call: {}", text), std::source_location::current());
  }
  return out;
}

std::size_t CallTable::Thin() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<datatypes::Time, std::string>> finished;
  std::vector<std::string> doomed;
  for (const auto& [key, entry] : calls_) {
    if (entry.call->End.empty()) continue;  // an active call's record is never deleted
    const auto& start = entry.start;
    if (!start) {
      log_(LogLevel::kError, fmt::format("failed to parse time from call: {}", start.error().Text()),
           std::source_location::current());
      // Keys are only collected here and erased after the loop, since erasing the current entry
      // would break the iteration.
      doomed.push_back(key);
      continue;
    }
    finished.emplace_back(*start, key);
  }
  if (finished.size() > kKeptFinishedCalls) {
    // Moves the newest 1001 calls to the front without fully sorting either part, which is enough
    // to split them. With 1500 finished calls, positions 1001 to 1499 hold the 499 oldest. At
    // exactly 1001 the check above skips this, as there is nothing to delete.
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
