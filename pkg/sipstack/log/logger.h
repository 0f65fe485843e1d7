#pragma once
// The SIP stack's logger. Every component (message model, parser, transport, transactions and
// the user agent above them) logs through a Logger that carries a prefix naming the component
// and a set of Fields written with every entry. Deriving a logger (WithFields, WithPrefix) never
// changes the logger it came from. All loggers share the backend (the output), but each has its
// own level: a derived logger starts at its parent's level, and SetLevel on it filters only it
// (and copies of it), so the factory can give each component's prefix a level of its own.
//
//   log::Logger tx = base.WithPrefix("transaction.ClientTx").WithFields({{"transaction_ptr", ptr}});
//   tx.Debugf("retransmit {} after {} ms", key, ms);   // not formatted when debug is filtered
//
// Levels are the backend's numbers: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug,
// 6 trace; a logger at level N writes entries of level N and below. Fatal ends the process
// with status 1 and its line is written even when the level filters it, so the reason for the
// exit is never lost. Panic is always written and then throws PanicError to the calling task.
//
// Lines a peer can cause at will (refused or malformed input) go through Limitedf: at most
// one a second per reason among all the loggers derived from one root, the line written
// carrying the count of those held back ("suppressed").
//
//   log.Limitedf(Level::kWarning, "no Via", "ignore message without 'Via' header from {}", source);

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "pkg/common/log_limiter.h"
#include "pkg/sipstack/log/fields.h"

namespace sipstack::log {

enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The lower-case name written as "level": panic, fatal, error, warning, info, debug, trace.
std::string_view LevelName(Level level);

// What the adapter needs of the structured JSON logger underneath: the output. Levels are
// the loggers' own.
class Backend {
 public:
  virtual ~Backend() = default;
  // Writes one entry; the level test is the caller's.
  virtual void Write(Level level, const Fields& fields, std::string_view msg) = 0;
};

// JSON lines ("level", "ts", "msg", then the fields) on a file descriptor (standard error by
// default), each line written with one write(2) so that lines of concurrent tasks never
// interleave.
class JsonBackend : public Backend {
 public:
  explicit JsonBackend(int fd = 2) : fd_(fd) {}
  void Write(Level level, const Fields& fields, std::string_view msg) override;

 private:
  int fd_;
};

// Thrown by Panic and Panicf after the entry is written: the calling task ends with it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Joins values the way plain printing does: a blank between two neighbours only when neither
// is a text.
template <class... Args>
std::string JoinPlain(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& arg) {
    constexpr bool text = kIsText<std::decay_t<decltype(arg)>>;
    if (!first && !text && !prev_text) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", arg);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

class Logger {
 public:
  // A logger without backend writes nothing (Fatal still ends the process).
  Logger() : Logger(nullptr, "") {}
  // A root logger, with a limiter of its own for Limitedf.
  Logger(std::shared_ptr<Backend> backend, std::string prefix, log::Fields fields = {}, Level level = Level::kInfo)
      : Logger(std::move(backend), std::move(prefix), std::move(fields), level, nullptr) {}

  const std::string& Prefix() const { return prefix_; }
  // The map itself, shared.
  const log::Fields& Fields() const { return fields_; }
  const std::shared_ptr<Backend>& GetBackend() const { return backend_; }

  Logger WithPrefix(std::string prefix) const {
    return Logger(backend_, std::move(prefix), fields_, GetLevel(), limiter_);
  }
  Logger WithFields(const log::Fields& fields) const {
    return Logger(backend_, prefix_, fields_.WithFields(fields), GetLevel(), limiter_);
  }
  // The same logger, and the loggers derived from it, limited by `limiter` (tests give one
  // on a clock of their own).
  Logger WithLimiter(std::shared_ptr<common::LogLimiter> limiter) const {
    Logger out = *this;
    out.limiter_ = std::move(limiter);
    return out;
  }
  // Sets this logger's level (shared with its copies; neither its parent nor the loggers
  // already derived from it change).
  void SetLevel(Level level) const { level_->store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_->load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return backend_ && static_cast<std::uint32_t>(level) <= level_->load(std::memory_order_relaxed);
  }

  template <class... Args>
  void Trace(const Args&... args) const { Plain(Level::kTrace, args...); }
  template <class... Args>
  void Debug(const Args&... args) const { Plain(Level::kDebug, args...); }
  template <class... Args>
  void Info(const Args&... args) const { Plain(Level::kInfo, args...); }
  template <class... Args>
  void Print(const Args&... args) const { Plain(Level::kInfo, args...); }
  template <class... Args>
  void Warn(const Args&... args) const { Plain(Level::kWarning, args...); }
  template <class... Args>
  void Error(const Args&... args) const { Plain(Level::kError, args...); }
  template <class... Args>
  [[noreturn]] void Fatal(const Args&... args) const { ExitFatal(detail::JoinPlain(args...)); }
  template <class... Args>
  [[noreturn]] void Panic(const Args&... args) const { ThrowPanic(detail::JoinPlain(args...)); }

  template <class... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kTrace, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kDebug, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kInfo, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kInfo, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kWarning, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const { Formatted(Level::kError, f, std::forward<Args>(args)...); }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    ExitFatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    ThrowPanic(fmt::format(f, std::forward<Args>(args)...));
  }

  // Writes at `level` when the level lets it through and no line of `reason` was written in
  // the last second; the line written carries "suppressed", the count held back, when there
  // were any. `reason` is one of a fixed set of texts of the code, never the peer's.
  template <class... Args>
  void Limitedf(Level level, std::string_view reason, fmt::format_string<Args...> f, Args&&... args) const {
    std::uint64_t suppressed = 0;
    if (!Enabled(level) || (limiter_ && !limiter_->Allow(reason, suppressed))) return;
    WriteCounted(level, fmt::format(f, std::forward<Args>(args)...), suppressed);
  }

  // Writes at `level` when the backend lets it through (the message is already built).
  void Write(Level level, std::string_view msg) const;

 private:
  template <class... Args>
  void Plain(Level level, const Args&... args) const {
    if (!Enabled(level)) return;
    Write(level, detail::JoinPlain(args...));
  }
  template <class... Args>
  void Formatted(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<Args>(args)...));
  }
  Logger(std::shared_ptr<Backend> backend, std::string prefix, log::Fields fields, Level level,
         std::shared_ptr<common::LogLimiter> limiter)
      : backend_(std::move(backend)),
        prefix_(std::move(prefix)),
        fields_(std::move(fields)),
        level_(std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(level))),
        limiter_(limiter || !backend_ ? std::move(limiter) : std::make_shared<common::LogLimiter>()) {}
  // Write, with the count of lines held back as the field "suppressed" when not zero.
  void WriteCounted(Level level, std::string_view msg, std::uint64_t suppressed) const;
  [[noreturn]] void ExitFatal(std::string_view msg) const;
  [[noreturn]] void ThrowPanic(std::string msg) const;
  log::Fields EntryFields() const;

  std::shared_ptr<Backend> backend_;
  std::string prefix_;
  log::Fields fields_;
  std::shared_ptr<std::atomic<std::uint32_t>> level_;
  std::shared_ptr<common::LogLimiter> limiter_;  // shared by every logger derived from the root
};

// Anything that carries a logger: transport and transaction objects, the parser, the stack.
class Loggable {
 public:
  virtual ~Loggable() = default;
  virtual Logger Log() const = 0;
};

namespace detail {
template <class T>
concept HasFields = requires(const T& t) {
  { t.Fields() } -> std::convertible_to<Fields>;
};
template <class T>
concept HasLog = requires(const T& t) {
  { t.Log() } -> std::convertible_to<Logger>;
};

template <class T>
Fields FieldsOf(const T& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, Logger>) {
    return value.Fields();
  } else if constexpr (HasLog<T>) {
    return value.Log().Fields();
  } else if constexpr (HasFields<T>) {
    return value.Fields();
  } else {
    static_assert(sizeof(T) == 0, "AddFieldsFrom takes loggers, loggables and messages");
  }
}

template <class T>
Fields FieldsOfAny(const T& value) {
  if constexpr (requires { value == nullptr; static_cast<bool>(value); *value; }) {
    // Pointers and smart pointers: an absent value is skipped.
    if (!value) return {};
    return FieldsOf(*value);
  } else {
    return FieldsOf(value);
  }
}
}  // namespace detail

// A logger whose fields are `logger`'s, then those of each value in order (later values win):
// a Logger's fields, a Loggable's logger's fields, or a message's Fields(). Absent (null)
// values are skipped; with no values the logger comes back unchanged.
template <class... Values>
Logger AddFieldsFrom(const Logger& logger, const Values&... values) {
  Logger out = logger;
  ((out = out.WithFields(detail::FieldsOfAny(values))), ...);
  return out;
}

}  // namespace sipstack::log
