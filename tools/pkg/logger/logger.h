#pragma once
// The service logger: levelled, printf-style and structured, one JSON object per line on
// standard output (and as one UDP datagram per entry, and in a file, when configured). It is
// built once at start and handed by value to every component; copies are cheap and share
// the outputs. A component derives a named child (`Named("DB")`) or one that carries
// key-value fields (`With("call_id", id)`).
//
//   log.Infof("failed to read whitelist from consul: %v", err);   // printf form
//   log.Info("prepare", " ", n);                                    // plain form, joined
//   log.Infow("done", "elapsed", ms);                               // message and fields
//
// The level is checked before anything is formatted. A line's members come in this order:
// "level", "ts", "logger" (named loggers only), "caller", "msg", then the fields (those the
// logger carries, then those of the call).

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "tools/pkg/logger/arg.h"
#include "tools/pkg/logger/writer.h"

namespace logger {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// The configured level number as the logger takes it: only the low eight bits count, read
// as a signed number (255 is -1, debug; 6 to 127 write nothing).
int8_t LevelFromConfig(int64_t configured);

struct Settings {
  int8_t Level = 0;          // lowest level written
  std::string UDP;           // "host:port" that gets every entry as one datagram; empty for none
  bool FileOutput = false;   // also append every entry to FilePath
  std::string FilePath;
};

// Thrown by the Panic forms after the entry is written, to be caught at a task boundary.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A message or format text, with the position of the code that passes it.
struct Text {
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Text(const T& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first value of the plain form, with the position of the code that passes it. The value
// is only referred to (it lives until the end of the call) and turned into an Arg only when
// the entry is written.
struct First {
  template <class T>
  First(const T& value, std::source_location where = std::source_location::current())  // NOLINT
      : where(where), value_(&value), make_([](const void* v) { return Arg(*static_cast<const T*>(v)); }) {}
  Arg value() const { return make_(value_); }
  std::source_location where;

 private:
  const void* value_;
  Arg (*make_)(const void*);
};

// One key-value field.
struct Field {
  std::string key;
  Arg value;
};

class Core;

class Logger {
 public:
  // A logger without outputs: it writes nothing, and its fatal entries still end the process.
  Logger();

  // The child's name is this logger's name, ".", and `name` (only `name` at the root).
  Logger Named(std::string_view name) const;
  // A child whose entries carry these fields after the ones this logger already carries.
  template <class... KV>
  Logger With(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "With takes key-value pairs");
    return WithFields(Pairs(kv...));
  }
  Logger WithFields(std::span<const Field> fields) const;

  bool Enabled(Level level) const;
  const std::string& Name() const { return name_; }

  template <class... A>
  void Debug(First first, const A&... rest) const {
    if (Enabled(Level::kDebug)) WritePlain(Level::kDebug, first, {Arg(rest)...});
  }
  template <class... A>
  void Debugf(Text format, const A&... args) const {
    if (Enabled(Level::kDebug)) WriteFormat(Level::kDebug, format, {Arg(args)...});
  }
  template <class... KV>
  void Debugw(Text msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "Debugw takes key-value pairs");
    if (Enabled(Level::kDebug)) WriteEntry(Level::kDebug, msg.where, msg.text, Pairs(kv...));
  }

  template <class... A>
  void Info(First first, const A&... rest) const {
    if (Enabled(Level::kInfo)) WritePlain(Level::kInfo, first, {Arg(rest)...});
  }
  template <class... A>
  void Infof(Text format, const A&... args) const {
    if (Enabled(Level::kInfo)) WriteFormat(Level::kInfo, format, {Arg(args)...});
  }
  template <class... KV>
  void Infow(Text msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "Infow takes key-value pairs");
    if (Enabled(Level::kInfo)) WriteEntry(Level::kInfo, msg.where, msg.text, Pairs(kv...));
  }

  template <class... A>
  void Warn(First first, const A&... rest) const {
    if (Enabled(Level::kWarn)) WritePlain(Level::kWarn, first, {Arg(rest)...});
  }
  template <class... A>
  void Warnf(Text format, const A&... args) const {
    if (Enabled(Level::kWarn)) WriteFormat(Level::kWarn, format, {Arg(args)...});
  }
  template <class... KV>
  void Warnw(Text msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "Warnw takes key-value pairs");
    if (Enabled(Level::kWarn)) WriteEntry(Level::kWarn, msg.where, msg.text, Pairs(kv...));
  }

  template <class... A>
  void Error(First first, const A&... rest) const {
    if (Enabled(Level::kError)) WritePlain(Level::kError, first, {Arg(rest)...});
  }
  template <class... A>
  void Errorf(Text format, const A&... args) const {
    if (Enabled(Level::kError)) WriteFormat(Level::kError, format, {Arg(args)...});
  }
  template <class... KV>
  void Errorw(Text msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "Errorw takes key-value pairs");
    if (Enabled(Level::kError)) WriteEntry(Level::kError, msg.where, msg.text, Pairs(kv...));
  }

  template <class... A>
  void DPanic(First first, const A&... rest) const {
    if (Enabled(Level::kDPanic)) WritePlain(Level::kDPanic, first, {Arg(rest)...});
  }
  template <class... A>
  void DPanicf(Text format, const A&... args) const {
    if (Enabled(Level::kDPanic)) WriteFormat(Level::kDPanic, format, {Arg(args)...});
  }
  template <class... KV>
  void DPanicw(Text msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "DPanicw takes key-value pairs");
    if (Enabled(Level::kDPanic)) WriteEntry(Level::kDPanic, msg.where, msg.text, Pairs(kv...));
  }

  // Panic: the entry, then a PanicError.
  template <class... A>
  [[noreturn]] void Panic(First first, const A&... rest) const {
    PanicPlain(first, {Arg(rest)...});
  }
  template <class... A>
  [[noreturn]] void Panicf(Text format, const A&... args) const {
    PanicFormat(format, {Arg(args)...});
  }
  template <class... KV>
  [[noreturn]] void Panicw(Text msg, const KV&... kv) const {
    PanicEntry(msg.where, msg.text, Pairs(kv...));
  }

  // Fatal: the entry (when the threshold lets it through), then the process ends with
  // status 1, whatever the threshold. The line goes out in one write per output and the
  // process ends with _Exit: no static destructor runs while other threads still work.
  template <class... A>
  [[noreturn]] void Fatal(First first, const A&... rest) const {
    FatalPlain(first, {Arg(rest)...});
  }
  template <class... A>
  [[noreturn]] void Fatalf(Text format, const A&... args) const {
    FatalFormat(format, {Arg(args)...});
  }
  template <class... KV>
  [[noreturn]] void Fatalw(Text msg, const KV&... kv) const {
    FatalEntry(msg.where, msg.text, Pairs(kv...));
  }

  // The entry exactly as it would be written (line end included); for tests and tools.
  std::string Encode(Level level, std::chrono::system_clock::time_point when, std::source_location where,
                     std::string_view msg, std::span<const Field> fields) const;

 private:
  friend common::Result<Logger> NewLogger(const Settings& settings);
  friend Logger NewLoggerTo(std::vector<std::shared_ptr<Writer>> outputs, int8_t level);
  explicit Logger(std::shared_ptr<const Core> core);

  template <class... KV>
  static std::vector<Field> Pairs(const KV&... kv) {
    std::vector<Field> fields;
    fields.reserve(sizeof...(KV) / 2);
    AddPairs(fields, kv...);
    return fields;
  }
  static void AddPairs(std::vector<Field>&) {}
  template <class K, class V, class... Rest>
  static void AddPairs(std::vector<Field>& fields, const K& key, const V& value, const Rest&... rest) {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "field keys are texts");
    fields.push_back(Field{std::string(std::string_view(key)), Arg(value)});
    AddPairs(fields, rest...);
  }

  void WritePlain(Level level, const First& first, std::initializer_list<Arg> rest) const;
  void WriteFormat(Level level, const Text& format, std::initializer_list<Arg> args) const;
  void WriteEntry(Level level, std::source_location where, std::string_view msg,
                  std::span<const Field> fields) const;
  [[noreturn]] void PanicPlain(const First& first, std::initializer_list<Arg> rest) const;
  [[noreturn]] void PanicFormat(const Text& format, std::initializer_list<Arg> args) const;
  [[noreturn]] void PanicEntry(std::source_location where, std::string_view msg,
                               std::span<const Field> fields) const;
  [[noreturn]] void FatalPlain(const First& first, std::initializer_list<Arg> rest) const;
  [[noreturn]] void FatalFormat(const Text& format, std::initializer_list<Arg> args) const;
  [[noreturn]] void FatalEntry(std::source_location where, std::string_view msg,
                               std::span<const Field> fields) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::string fields_json_;  // the carried fields, encoded once: ,"k":v,"k2":v2
};

// The service logger: standard output, then the UDP output, then the file output. A UDP
// address that cannot be resolved, an empty file path ("empty logs file path") or a file that
// cannot be opened gives an error and no logger. Call it at start, before other threads: it
// also reads the local zone and makes SIGPIPE harmless for the whole process (unless the
// program set its own disposition), so that a write to a closed pipe or socket fails with
// EPIPE instead of ending the process.
common::Result<Logger> NewLogger(const Settings& settings);

// A logger over the given outputs only (no standard output); for tests and embedding.
Logger NewLoggerTo(std::vector<std::shared_ptr<Writer>> outputs, int8_t level);

// The encoders of the line's members, each giving the member's value.
std::string CustomLevelEncoder(Level level);                          // [INFO]
std::string SyslogTimeEncoder(std::chrono::system_clock::time_point when);  // [2025-03-10 14:05:09.042+03:00]
std::string CustomNameEncoder(std::string_view name);                 // [DB.x]
std::string CustomEncodeCaller(std::string_view file, uint32_t line); // [app/app.go:123]

}  // namespace logger
