#pragma once
// Shared by the storage's source files only: the write rule every change follows, and the
// error and identifier helpers.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/services/database/db_service.h"
#include "internal/services/database/localstorage/file_writer.h"
#include "internal/services/database/localstorage/local_storage.h"
#include "internal/services/database/localstorage/yaml_codec.h"

namespace database::localstorage {

// A random (version 4) UUID in its 36-character lower-case text.
std::string NewID();

inline std::unexpected<common::Error> Invalid(std::string text) {
  return common::Fail(ErrorKind::kInvalid, std::move(text));
}
inline std::unexpected<common::Error> NotFound(std::string text) {
  return common::Fail(ErrorKind::kNotFound, std::move(text));
}

inline std::string Encode(const datatypes::SettingsStorage& s) { return EncodeSettings(s); }
inline std::string Encode(const datatypes::UsersStorage& s) { return EncodeUsers(s); }
inline std::string Encode(const datatypes::CallProfilesStorage& s) { return EncodeCallProfiles(s); }
inline std::string Encode(const datatypes::TrunksStorage& s) { return EncodeTrunks(s); }

template <class List, class Pred>
auto FindIf(List& list, Pred pred) {
  const auto it = std::ranges::find_if(list, pred);
  return it == list.end() ? nullptr : &*it;
}

inline auto ByID(std::string_view id) {
  return [id](const auto& record) { return record.ID == id; };
}
inline auto ByName(std::string_view name) {
  return [name](const auto& record) { return record.Name == name; };
}

template <class S>
std::optional<common::Error> Service::Refusal(const FileStore<S>& store) const {
  if (!store.damaged) return std::nullopt;
  return common::Error(ErrorKind::kStorage,
                       fmt::format("{} file {} could not be read at start ({}): it is kept as it is and "
                                   "changes are refused until it is repaired",
                                   store.label, store.path, *store.damaged));
}

// The caller holds the store's lock and has checked the change; memory takes the new content
// only once the file holds it.
template <class S>
common::Result<void> Service::Commit(FileStore<S>& store, S next) {
  auto written = WriteFileAtomically(store.path, Encode(next), store.new_file_mode);
  if (!written) return common::Fail(ErrorKind::kStorage, written.error().Text());
  store.data = std::move(next);
  return {};
}

}  // namespace database::localstorage
