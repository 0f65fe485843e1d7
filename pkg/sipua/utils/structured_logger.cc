/*
 * Keeps one process-wide table of loggers by prefix, with the backend and the level cap that new
 * loggers take. Creating a logger, changing the cap and swapping the backend all hold the same
 * mutex, so a logger is either in the table when the cap changes or made under the new cap.
 */
#include "pkg/sipua/utils/structured_logger.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace sipua::utils {

namespace {

struct Factory {
  std::mutex mu;
  std::shared_ptr<sipstack::log::Backend> backend = std::make_shared<sipstack::log::JsonBackend>(2);
  std::map<std::string, sipstack::log::Logger, std::less<>> loggers;
  sipstack::log::Level most = sipstack::log::Level::kTrace;
};

Factory& TheFactory() {
  // Part of the process-wide logger backend; never destroyed, so loggers stay usable while
  // other threads run at exit.
  static Factory* factory = new Factory();
  return *factory;
}

}  // namespace

sipstack::log::Logger NewStructuredLogger(int level, std::string_view prefix, const sipstack::log::Fields& fields) {
  Factory& f = TheFactory();
  std::lock_guard lock(f.mu);
  if (auto it = f.loggers.find(prefix); it != f.loggers.end()) return it->second;
  const int most = static_cast<int>(f.most);
  // A number outside 0 to the cap is pulled in: with the cap at 2, 5 gives 2 and -1 gives 0.
  const auto clamped = static_cast<sipstack::log::Level>(std::clamp(level, 0, most));
  sipstack::log::Logger logger(f.backend, std::string(prefix), fields, clamped);
  f.loggers.emplace(std::string(prefix), logger);
  return logger;
}

void SetStructuredLoggerMostLevel(sipstack::log::Level most) {
  Factory& f = TheFactory();
  std::lock_guard lock(f.mu);
  f.most = most;
  for (auto& [prefix, logger] : f.loggers) {
    // This only lowers levels: raising the cap later does not give a logger its first level back.
    if (logger.GetLevel() > most) logger.SetLevel(most);
  }
}

void SetStructuredLoggerBackend(std::shared_ptr<sipstack::log::Backend> backend) {
  Factory& f = TheFactory();
  std::lock_guard lock(f.mu);
  f.backend = std::move(backend);
}

}  // namespace sipua::utils
