/*
 * Turns log calls into output. A Logger checks level and backend, adds its prefix to its fields
 * and hands the entry to the Backend; JsonBackend builds the whole JSON line in one string before
 * it writes to its descriptor. Write tests the level itself, WriteCounted leaves that to its
 * caller, and the fatal and panic paths skip the test and do not return.
 */
#include "pkg/sipstack/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/common/text/json_text.h"

namespace sipstack::log {

namespace {

using common::text::AppendJsonLogText;

void AppendJsonValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(double v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(const std::string& s) const { AppendJsonLogText(out, s); }
  };
  std::visit(Visitor{out}, value);
}

// RFC 3339 in UTC with nanoseconds.
void AppendTimestamp(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  // tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 prints as 2000-01;
  // 5000 ns prints as .000005000.
  fmt::format_to(std::back_inserter(out), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z\"", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec);
}

// A short write goes on with the bytes not yet taken, and a call interrupted by a signal is
// repeated. After another error the rest of the line is dropped and the caller is not told.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

void JsonBackend::Write(Level level, const Fields& fields, std::string_view msg) {
  std::string line;
  line.reserve(128 + msg.size());
  line += "{\"level\":";
  AppendJsonLogText(line, LevelName(level));
  line += ",\"ts\":";
  AppendTimestamp(line);
  line += ",\"msg\":";
  AppendJsonLogText(line, msg);
  for (const auto& [key, value] : fields.Entries()) {
    // Written as well, such a field would put the same key into the object twice.
    if (key == "level" || key == "ts" || key == "msg") continue;  // the backend's own keys win
    line.push_back(',');
    AppendJsonLogText(line, key);
    line.push_back(':');
    AppendJsonValue(line, value);
  }
  line += "}\n";
  WriteAll(fd_, line);
}

log::Fields Logger::EntryFields() const { return fields_.With("prefix", prefix_); }

void Logger::Write(Level level, std::string_view msg) const {
  // Panic always passes the level test.
  if (level != Level::kPanic && !Enabled(level)) return;
  // Enabled is false without a backend, but panic skips that test, so the pointer must be checked
  // here.
  if (!backend_) return;
  backend_->Write(level, EntryFields(), msg);
}

void Logger::WriteCounted(Level level, std::string_view msg, std::uint64_t suppressed) const {
  if (!backend_) return;
  if (suppressed == 0) {
    backend_->Write(level, EntryFields(), msg);
    return;
  }
  backend_->Write(level, EntryFields().With("suppressed", suppressed), msg);
}

void Logger::ExitFatal(std::string_view msg) const {
  // Written whatever the level: a process must never end without saying why.
  if (backend_) backend_->Write(Level::kFatal, EntryFields(), msg);
  // _Exit runs no destructors or atexit handlers and flushes no stdio buffers, so the backend must
  // have put the line out before its Write returns.
  std::_Exit(1);
}

void Logger::ThrowPanic(std::string msg) const {
  if (backend_) backend_->Write(Level::kPanic, EntryFields(), msg);
  throw PanicError(msg);
}

}  // namespace sipstack::log
