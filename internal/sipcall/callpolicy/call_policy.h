#pragma once
// The call policy: whether an incoming SIP call may join its room, decided from the room, the
// installation and the operator's policy records. On premises, the server settings deny calls
// to the installation's own cloud rooms, to other organizations' cloud rooms or to their
// on-premises rooms; on the cloud, the cloud settings deny calls from listed organizations to
// their on-premises rooms; and a room that does not admit guests refuses every SIP caller.
// A refused call hears and sees a prompt and is closed with a reason that names the rule.
//
//   if (auto refusal = callpolicy::Decide(room, cfg.Organization, db.GetSettings(), db.GetCloudSettings())) {
//     co_await callpolicy::Refuse(*player, formats, *refusal, close);
//   }

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/medianegotiator/media.h"
#include "internal/services/database/datatypes/records.h"

namespace mediaplayer {
class MediaPlayer;
}

namespace sipcall::callpolicy {

// What the policy looks at of one call and its room.
struct Room {
  std::string direction;  // "Incoming" or "Outgoing"
  std::string orgID;      // the room's organization
  bool isOnCloud = false;
  bool guestsAllowed = false;
  bool hasVideo = false;  // a video format was negotiated
};

struct Refusal {
  std::string VideoPrompt;
  std::string AudioPrompt;
  std::string Reason;
  // A listed organization's own prompt files, for this call only; empty: the configured ones.
  std::string AudioFile;
  std::string VideoFile;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// None: the call may join. `installationOrg` is the configuration's Organization, empty on
// the cloud platform; it selects which of the two records applies.
std::optional<Refusal> Decide(const Room& room, const std::string& installationOrg,
                              const database::datatypes::Settings& settings,
                              const database::datatypes::CloudSettings& cloudSettings);

using CloseFn = std::function<boost::asio::awaitable<void>(std::string reason)>;

// Stops the prompts that play, shows the video prompt looped, plays the audio prompt to its
// end, then closes the call with the reason. A call without the medium skips its prompt.
boost::asio::awaitable<void> Refuse(mediaplayer::MediaPlayer* player, std::optional<medianegotiator::Media> audio,
                                    std::optional<medianegotiator::Media> video, const Refusal& refusal,
                                    const CloseFn& close);

}  // namespace sipcall::callpolicy
