#include "tools/pkg/logger/logger.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "pkg/common/text/json_text.h"

namespace logger {

class Core {
 public:
  Core(int8_t threshold, std::vector<std::shared_ptr<Writer>> outputs)
      : threshold_(threshold), outputs_(std::move(outputs)) {}

  bool Enabled(Level level) const { return static_cast<int>(level) >= threshold_; }

  // Every output gets the line; one that fails is reported on standard error and the others
  // still get it.
  void Write(std::string_view line, std::chrono::system_clock::time_point when) const {
    for (const auto& out : outputs_) {
      auto written = out->Write(line);
      if (!written) ReportWriteError(when, written.error().Text());
    }
  }

 private:
  static void ReportWriteError(std::chrono::system_clock::time_point when, std::string_view cause) {
    std::string ts = SyslogTimeEncoder(when);
    std::string text = ts.substr(1, ts.size() - 2);
    text += " write error: ";
    text += cause;
    text += '\n';
    // One write(2), so that the report stays one line among other threads' reports.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }

  int8_t threshold_;
  std::vector<std::shared_ptr<Writer>> outputs_;
};

namespace {

// The level words, indexed by level + 1.
constexpr std::string_view kLevelWords[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

std::string_view LevelWord(Level level) {
  const int index = static_cast<int>(level) + 1;
  if (index < 0 || index >= static_cast<int>(std::size(kLevelWords))) return "LEVEL?";
  return kLevelWords[index];
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendField(std::string& out, const Field& field) {
  out.push_back(',');
  common::text::AppendJsonLogText(out, field.key);
  out.push_back(':');
  field.value.AppendJson(out);
}

std::vector<Arg> Joined(const Arg& first, std::initializer_list<Arg> rest) {
  std::vector<Arg> all;
  all.reserve(rest.size() + 1);
  all.push_back(first);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

}  // namespace

int8_t LevelFromConfig(int64_t configured) { return static_cast<int8_t>(static_cast<uint8_t>(configured & 0xFF)); }

std::string CustomLevelEncoder(Level level) {
  std::string out = "[";
  out += LevelWord(level);
  out += "]";
  return out;
}

std::string SyslogTimeEncoder(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  if (millis < 0) {  // before 1970: floor, not truncate
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = secs.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out;
  out.reserve(32);
  out.push_back('[');
  out += std::to_string(tm.tm_year + 1900);
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  AppendTwoDigits(out, static_cast<int>(millis % 100));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    AppendTwoDigits(out, static_cast<int>(magnitude / 3600));
    out.push_back(':');
    AppendTwoDigits(out, static_cast<int>(magnitude % 3600 / 60));
  }
  out.push_back(']');
  return out;
}

std::string CustomNameEncoder(std::string_view name) {
  std::string out = "[";
  out += name;
  out += "]";
  return out;
}

std::string CustomEncodeCaller(std::string_view file, uint32_t line) {
  // The last directory and the file name: enough to find the line, short enough to read.
  size_t cut = file.rfind('/');
  if (cut != std::string_view::npos && cut > 0) {
    const size_t dir = file.rfind('/', cut - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  std::string out = "[";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ']';
  return out;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (child.name_.empty()) {
    child.name_ = std::string(name);
  } else if (!name.empty()) {
    child.name_ += '.';
    child.name_ += name;
  }
  return child;
}

Logger Logger::WithFields(std::span<const Field> fields) const {
  Logger child = *this;
  for (const auto& field : fields) AppendField(child.fields_json_, field);
  return child;
}

bool Logger::Enabled(Level level) const { return core_ && core_->Enabled(level); }

std::string Logger::Encode(Level level, std::chrono::system_clock::time_point when, std::source_location where,
                           std::string_view msg, std::span<const Field> fields) const {
  std::string line;
  line.reserve(128 + msg.size() + fields_json_.size());
  line += "{\"level\":\"";
  line += CustomLevelEncoder(level);
  line += "\",\"ts\":\"";
  line += SyslogTimeEncoder(when);
  line += '"';
  if (!name_.empty()) {
    line += ",\"logger\":";
    common::text::AppendJsonLogText(line, CustomNameEncoder(name_));
  }
  line += ",\"caller\":";
  common::text::AppendJsonLogText(line, CustomEncodeCaller(where.file_name(), where.line()));
  line += ",\"msg\":";
  common::text::AppendJsonLogText(line, msg);
  line += fields_json_;
  for (const auto& field : fields) AppendField(line, field);
  line += "}\n";
  return line;
}

void Logger::WriteEntry(Level level, std::source_location where, std::string_view msg,
                        std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  core_->Write(Encode(level, now, where, msg, fields), now);
}

void Logger::WritePlain(Level level, const First& first, std::initializer_list<Arg> rest) const {
  const auto all = Joined(first.value(), rest);
  WriteEntry(level, first.where, SprintArgs(all), {});
}

void Logger::WriteFormat(Level level, const Text& format, std::initializer_list<Arg> args) const {
  WriteEntry(level, format.where, SprintfArgs(format.text, std::span<const Arg>(args.begin(), args.size())), {});
}

void Logger::PanicPlain(const First& first, std::initializer_list<Arg> rest) const {
  const auto msg = SprintArgs(Joined(first.value(), rest));
  PanicEntry(first.where, msg, {});
}

void Logger::PanicFormat(const Text& format, std::initializer_list<Arg> args) const {
  PanicEntry(format.where, SprintfArgs(format.text, std::span<const Arg>(args.begin(), args.size())), {});
}

void Logger::PanicEntry(std::source_location where, std::string_view msg, std::span<const Field> fields) const {
  WriteEntry(Level::kPanic, where, msg, fields);
  throw PanicError(std::string(msg));
}

void Logger::FatalPlain(const First& first, std::initializer_list<Arg> rest) const {
  if (!Enabled(Level::kFatal)) std::_Exit(1);
  FatalEntry(first.where, SprintArgs(Joined(first.value(), rest)), {});
}

void Logger::FatalFormat(const Text& format, std::initializer_list<Arg> args) const {
  if (!Enabled(Level::kFatal)) std::_Exit(1);
  FatalEntry(format.where, SprintfArgs(format.text, std::span<const Arg>(args.begin(), args.size())), {});
}

void Logger::FatalEntry(std::source_location where, std::string_view msg, std::span<const Field> fields) const {
  // The entry goes out in one write per output, then the process ends at once: no exit
  // handlers or static destructors run under the feet of the other threads.
  WriteEntry(Level::kFatal, where, msg, fields);
  std::_Exit(1);
}

namespace {
void IgnoreSignal(int) {}
}  // namespace

// Done once, here, while the process has one thread. The local zone is read now, so later
// conversions never look at the environment that another thread might be changing. A write
// to a closed pipe or socket (standard output piped to a reader that ended, a peer that hung
// up) is an error to report, not a signal that ends the process: SIGPIPE gets a handler that
// does nothing, so the write fails with EPIPE. A handler rather than SIG_IGN, because an
// ignored signal stays ignored in the programs the process starts, and they expect the
// default. A disposition the program set itself is left alone.
static void PrepareProcess() {
  ::tzset();
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction quiet {};
    quiet.sa_handler = IgnoreSignal;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, nullptr);
  }
}

common::Result<Logger> NewLogger(const Settings& settings) {
  PrepareProcess();
  std::vector<std::shared_ptr<Writer>> outputs;
  outputs.push_back(std::make_shared<FdWriter>(STDOUT_FILENO));
  if (!settings.UDP.empty()) {
    auto udp = UdpWriter::Dial(settings.UDP);
    if (!udp) return std::unexpected(udp.error());
    outputs.push_back(std::move(*udp));
  }
  if (settings.FileOutput) {
    if (settings.FilePath.empty()) return common::Fail("empty logs file path");
    auto file = NewFileWriter(settings.FilePath);
    if (!file) return std::unexpected(file.error());
    outputs.push_back(std::move(*file));
  }
  return Logger(std::make_shared<const Core>(settings.Level, std::move(outputs)));
}

Logger NewLoggerTo(std::vector<std::shared_ptr<Writer>> outputs, int8_t level) {
  PrepareProcess();
  return Logger(std::make_shared<const Core>(level, std::move(outputs)));
}

}  // namespace logger
