#pragma once
// The four storage files as YAML: one key table per record, used both to write every field
// in its fixed order and to read hand-edited files leniently (keys in any case, a single
// value for a list, texts, numbers and flags converted where the text allows).

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/services/database/datatypes/records.h"
#include "pkg/common/error.h"

namespace database::localstorage {

std::string EncodeSettings(const datatypes::SettingsStorage& storage);
std::string EncodeUsers(const datatypes::UsersStorage& storage);
std::string EncodeCallProfiles(const datatypes::CallProfilesStorage& storage);
std::string EncodeTrunks(const datatypes::TrunksStorage& storage);

// What a file held, and what of it could not be decoded (empty when all of it could). A key
// the record does not have, a key given twice and a key without a value where records belong
// are problems too: a rewrite of what was decoded would lose them.
template <class Storage>
struct Decoded {
  Storage value;
  std::vector<std::string> problems;
  std::string ProblemsText() const;
};

// A file's text as one YAML mapping; anything else (not YAML, empty, a list) fails.
common::Result<YAML::Node> ParseStorageDocument(std::string_view text);

// The settings and users files must hold every key of every record; the call profiles and
// trunks files may leave keys out. In the settings and users files a text given for a list
// is split at its commas.
Decoded<datatypes::SettingsStorage> DecodeSettings(const YAML::Node& root);
Decoded<datatypes::UsersStorage> DecodeUsers(const YAML::Node& root);
Decoded<datatypes::CallProfilesStorage> DecodeCallProfiles(const YAML::Node& root);
Decoded<datatypes::TrunksStorage> DecodeTrunks(const YAML::Node& root);

// Identifiers given to more than one user, call profile or trunk, as problems naming the id
// and both records: an operation by identifier would reach the first and a delete all of them.
std::vector<std::string> RepeatedIDs(const datatypes::SettingsStorage& storage);
std::vector<std::string> RepeatedIDs(const datatypes::UsersStorage& storage);
std::vector<std::string> RepeatedIDs(const datatypes::CallProfilesStorage& storage);
std::vector<std::string> RepeatedIDs(const datatypes::TrunksStorage& storage);

// Whether a text must be quoted so that YAML readers (1.1 and 1.2 alike) read it back as
// this text and not as a null, a flag, a number or a time.
bool NeedsQuotes(std::string_view text);

}  // namespace database::localstorage
