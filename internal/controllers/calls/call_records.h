#pragma once
// What the live calls and the call history answer alike: the REST records of a call record
// (the history's carry "end" as well), the duration text, and the records' tables for the API
// document.

#include <chrono>
#include <span>
#include <string>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"

namespace calls {

// A duration in the standard text form: "1h2m3.456s", "45.5s", "1.5ms", "2µs", "3ns", "0s",
// with a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

// The time from the record's start to `until` (the answer's moment for a live call); zero
// when the start cannot be read.
std::chrono::nanoseconds SinceStart(const database::datatypes::Call& call, std::chrono::system_clock::time_point until);
// The same from a start already read.
std::chrono::nanoseconds SinceStart(const database::datatypes::Time& start, std::chrono::system_clock::time_point until);
// End minus start of a finished call; zero when either cannot be read.
std::chrono::nanoseconds StartToEnd(const database::datatypes::Call& call);
std::chrono::nanoseconds StartToEnd(const database::ListedCall& call);

// "CallShort" and "Call" of either resource: `history` adds "end" after "start".
httpserver::Json CallShortJson(const database::datatypes::Call& call, std::chrono::nanoseconds duration, bool history);
httpserver::Json CallJson(const database::datatypes::Call& call, std::chrono::nanoseconds duration, bool history);
// The record with its field names, for the log ("%+v").
std::string CallText(const database::datatypes::Call& call);

// The list answer of either resource ("calls", "displayed_records", "total_records") as JSON
// text, written straight from the records: the same text as CallShortJson in the envelope
// gives, without building the tree. `durations` holds one duration per record.
std::string CallsListText(const std::vector<database::ListedCall>& calls,
                          const std::vector<std::chrono::nanoseconds>& durations, bool history);
// The list answer: written straight, or through the tree when the query asks for "pretty".
httpserver::Response CallsListAnswer(const httpserver::Context& c, const std::vector<database::ListedCall>& calls,
                                     const std::vector<std::chrono::nanoseconds>& durations, bool history);

// The records of the live calls (package calls, with the form of a new call) and of the
// history (package calls_history).
std::span<const httpserver::Schema* const> CallsSchemas();
std::span<const httpserver::Schema* const> HistorySchemas();
// The form of POST /api/v1/calls.
const httpserver::Schema& CreateCallForm();

}  // namespace calls
