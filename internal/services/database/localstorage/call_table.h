#pragma once
// The in-memory table of call records: one record per call key, written by call control's
// tasks, read by the administration API, thinned by the clean-up task. Every operation is
// one step under the table's lock, so an update never loses another's fields and a reader
// sees each record either before or after an update, whole.

#include <chrono>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"
#include "internal/services/database/localstorage/storage_log.h"
#include "pkg/common/error.h"

namespace database::localstorage {

class CallTable {
 public:
  // The history keeps this many finished calls after each thinning.
  static constexpr std::size_t kKeptFinishedCalls = 1001;

  CallTable(std::function<std::chrono::system_clock::time_point()> clock, StorageLog log);

  datatypes::Call Create(datatypes::Call call);
  common::Result<datatypes::Call> GetActive(std::string_view id) const;
  common::Result<datatypes::Call> GetFinished(std::string_view id) const;
  // Every non-empty text and a non-zero bandwidth of `call` replace the stored ones.
  common::Result<datatypes::Call> Update(std::string_view id, const datatypes::Call& call);
  // Newest start first; records whose start cannot be read are logged and left out.
  std::vector<datatypes::Call> Active() const;
  std::vector<datatypes::Call> Finished() const;
  // The same order, the records shared instead of copied.
  std::vector<ListedCall> Listed(bool finished) const;

  // Keeps the newest finished calls and every active one; a finished call whose start cannot
  // be read is deleted too, since it could never be ordered. Returns how many were deleted.
  std::size_t Thin();
  std::size_t Size() const;

 private:
  // A record is stored whole and replaced whole, so that a list shares it with no lock held;
  // its start is read when it is stored.
  struct Entry {
    std::shared_ptr<const datatypes::Call> call;
    common::Result<datatypes::Time> start;
  };
  static Entry MakeEntry(datatypes::Call call);
  std::vector<datatypes::Call> List(bool finished) const;

  std::function<std::chrono::system_clock::time_point()> clock_;
  StorageLog log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> calls_;
};

}  // namespace database::localstorage
