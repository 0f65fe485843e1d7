#pragma once
// The user agent's per-prefix logger factory: one SIP-stack logger per prefix, writing JSON
// lines on standard error. The first call for a prefix makes it at that level; later calls
// for the prefix get a handle on the same logger (sharing its level), their level and
// fields ignored. Level numbers: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace.

#include <memory>
#include <string_view>

#include "pkg/sipstack/log/logger.h"

namespace sipua::utils {

sipstack::log::Logger NewStructuredLogger(int level, std::string_view prefix, const sipstack::log::Fields& fields = {});

// The most verbose level any stack logger writes, for the loggers made so far and those made
// from now on: the service's configured level (Log.Level) governs the stack's lines too, so a
// prefix made at debug writes no debug line when the service is set to errors. Trace (every
// prefix at its own level) until it is set.
void SetStructuredLoggerMostLevel(sipstack::log::Level most);

// Replaces the output of the loggers made from now on (tests capture lines with it); call it
// before the first logger of a prefix is made.
void SetStructuredLoggerBackend(std::shared_ptr<sipstack::log::Backend> backend);

}  // namespace sipua::utils
