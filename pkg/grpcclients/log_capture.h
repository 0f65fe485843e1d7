#pragma once
// Test helper: a service logger whose lines are kept in memory and read back as JSON.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/pkg/logger/logger.h"
#include "tools/pkg/logger/writer.h"

namespace grpcclients::testing {

class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<logger::MemoryWriter>()) {}

  // A root logger (no name) at debug level writing into this capture.
  logger::Logger Logger() const { return logger::NewLoggerTo({writer_}, -1); }

  std::vector<nlohmann::json> All() const {
    std::vector<nlohmann::json> entries;
    for (const auto& line : writer_->Lines()) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }
  // The entries of one logger name ("" for the unnamed root).
  std::vector<nlohmann::json> Entries(const std::string& name) const {
    const std::string want = name.empty() ? "" : "[" + name + "]";
    std::vector<nlohmann::json> entries;
    for (auto& entry : All()) {
      if (entry.value("logger", "") == want) entries.push_back(std::move(entry));
    }
    return entries;
  }
  std::vector<std::string> Messages(const std::string& name) const {
    std::vector<std::string> messages;
    for (const auto& entry : Entries(name)) messages.push_back(entry.value("msg", ""));
    return messages;
  }
  size_t Lines() const { return writer_->Lines().size(); }

 private:
  std::shared_ptr<logger::MemoryWriter> writer_;
};

}  // namespace grpcclients::testing
