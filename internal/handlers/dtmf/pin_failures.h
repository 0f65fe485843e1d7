#pragma once
// PinFailures: the failed PIN checks of every source address over a sliding minute, shared by
// all calls. A platform that counts wrong PINs per call would let one address guess without
// end by calling again; past the bound a call from that address is ended as one whose
// attempts are used up, without a check being sent. The refusal is logged once a minute per
// address, with the address.
//
//   PinFailures failures(10, log);
//   if (!failures.Allowed(source)) { ...the invalid-PIN path... }
//   if (!checked->Result) failures.Failed(source);

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/common/async/clock.h"
#include "tools/pkg/logger/logger.h"

namespace handlers::dtmf {

class PinFailures {
 public:
  using Now = std::function<common::async::Deadline()>;
  static constexpr common::async::Duration kWindow = std::chrono::minutes(1);

  // `per_window` 0 turns the bound off. `now` empty: the steady clock.
  PinFailures(std::size_t per_window, logger::Logger log, Now now = {});

  // Whether a PIN check for a call from `source` may be sent now.
  bool Allowed(const std::string& source);
  // A check for a call from `source` that the platform refused.
  void Failed(const std::string& source);
  // The addresses kept, after those with nothing in the window were dropped.
  std::size_t Sources();

 private:
  struct Entry {
    std::deque<common::async::Deadline> failures;  // the last `per_window_`, oldest first
    std::optional<common::async::Deadline> warned;
  };
  common::async::Deadline Time() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  // Drops the failures out of the window; under mu_.
  void Expire(Entry& entry, common::async::Deadline now) const;
  // Drops the addresses with nothing in the window (unless `always`, only once the table
  // doubled since the last sweep); under mu_.
  void Sweep(common::async::Deadline now, bool always = false);

  const std::size_t per_window_;
  const logger::Logger log_;
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_source_;
  std::size_t swept_size_ = 0;  // the table's size after the last sweep
};

// The address of a message's source "host:port" ("[v6]:port"), without the port.
std::string SourceHost(const std::string& source);

}  // namespace handlers::dtmf
