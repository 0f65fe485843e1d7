/*
 * Turns a prompt key and a negotiated medium into a GStreamer launch text and plays it as one
 * pipeline per medium. A play passes through Prepare, which checks the request and takes the
 * medium's slot, then through Run, which builds the controller on the blocking pool, switches the
 * relay to the local queue, waits for the end and gives the medium back. The two slots are the
 * shared state, guarded by mu_, and a run touches the relay switch only while the slot is still
 * its own. Stop empties a slot at once, while StopAll only closes signals and leaves the cleanup
 * to the runs.
 */
#include "internal/services/mediaplayer/player/player.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"

namespace mediaplayer::player {

namespace asio = boost::asio;
using common::Fail;
using common::Result;
using medianegotiator::Media;

namespace {

// The element name must stay "src": NewController looks it up by that name to set the location.
std::string Source(bool loop) { return loop ? "multifilesrc name=src loop=true" : "filesrc name=src"; }

// " bitrate=N" in the encoder's unit, or nothing for no negotiated bitrate.
std::string Bitrate(int kbps, int factor) { return kbps > 0 ? fmt::format(" bitrate={}", kbps * factor) : ""; }

}  // namespace

// With `loop`, "50%.png" becomes "50%%.png", which multifilesrc's pattern expansion turns back
// into "50%.png"; filesrc takes the path literally, so it passes unchanged.
std::string SourceLocation(const std::string& path, bool loop) {
  if (!loop) return path;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The prompt file must be Ogg Opus, whatever codec is negotiated. The part after audioresample
// depends on the codec, and its appsink must be named "audio", the name NewController searches
// for. PCMU with payload type 0 ends in "mulawenc ! rtppcmupay pt=0 ! appsink name=audio".
Result<std::string> AudioLaunchText(const Media& m) {
  std::string rest;
  const int pt = m.SipPayloadType;
  if (m.Name == "PCMU") {
    rest = fmt::format("audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt={} ! appsink name=audio", pt);
  } else if (m.Name == "PCMA") {
    rest = fmt::format("audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay pt={} ! appsink name=audio", pt);
  } else if (m.Name == "G722") {
    // 16000 is the raw sample rate G.722 encodes, not its RTP clock, which is 8000 by the RTP
    // profile. A negotiated 64 kbit/s gives " bitrate=64000".
    rest = fmt::format(
        "audio/x-raw,rate=16000,channels=1 ! avenc_g722 name=encoder{} ! rtpg722pay pt={} ! appsink name=audio",
        Bitrate(m.Bitrate, 1000), pt);
  } else if (m.Name == "opus") {
    rest = fmt::format(
        "audio/x-raw,rate=48000,channels=2 ! opusenc name=encoder{} ! rtpopuspay pt={} ! appsink name=audio",
        Bitrate(m.Bitrate, 1000), pt);
  } else {
    return Fail(fmt::format("unsupported audio codec: {}", m.Name));
  }
  // The source is built without looping even for a looping prompt, because the controller seeks
  // back to the start at the end of stream instead.
  return Source(false) + " ! oggdemux ! opusdec ! audioresample ! " + rest;
}

// Each encoder is named "encoder" because the controller's RequestKeyFrame finds it by that name;
// without it, key frame requests fail.
Result<std::string> VideoLaunchText(const Media& m, bool loop) {
  const int pt = m.SipPayloadType;
  const std::string rtp = fmt::format("application/x-rtp,media=(string)video,clock-rate=(int){}", m.Clockrate);
  // At 30 frames a second, 108000 frames last an hour, so periodic key frames are rare and an
  // endpoint that lost one depends on RequestKeyFrame. Slices capped at 1300 bytes fit into one
  // packet of the payloader's default 1400-byte MTU.
  const std::string x264 =
      "x264enc name=encoder speed-preset=ultrafast tune=zerolatency" + Bitrate(m.Bitrate, 1) +
      " aud=false key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100";
  std::string rest;
  if (m.Name == "H263") {
    rest = fmt::format("queue ! avenc_h263 name=encoder{} ! video/x-h263 ! rtph263pay pt={} ! {},encoding-name=(string)H263",
                       Bitrate(m.Bitrate, 1000), pt, rtp);
  } else if (m.Name == "H263-1998") {
    // No RTP caps after this payloader: any filter there fails its negotiation on GStreamer
    // 1.22, and its own output is H263-1998 at 90 kHz already.
    rest = fmt::format("queue ! avenc_h263p name=encoder{} ! video/x-h263,h263version=h263p ! rtph263ppay pt={}",
                       Bitrate(m.Bitrate, 1000), pt);
  } else if (m.Name == "H264") {
    rest = fmt::format("queue ! {} ! video/x-h264,profile=baseline ! rtph264pay pt={} ! {},encoding-name=(string)H264",
                       x264, pt, rtp);
  } else if (m.Name == "H264HP") {
    // H264HP differs from H264 only in the profile caps; on the wire both are called H264.
    rest = fmt::format("queue ! {} ! video/x-h264,profile=high ! rtph264pay pt={} ! {},encoding-name=(string)H264", x264,
                       pt, rtp);
  } else if (m.Name == "H265") {
    rest = fmt::format(
        "queue ! x265enc name=encoder speed-preset=ultrafast tune=zerolatency{} ! video/x-h265 ! rtph265pay pt={} ! "
        "{},encoding-name=(string)H265",
        Bitrate(m.Bitrate, 1), pt, rtp);
  } else {
    return Fail(fmt::format("unsupported video codec: {}", m.Name));
  }
  // The picture is fitted into the negotiated size with borders rather than stretched: a 640x480
  // still in 1280x720 becomes 960x720 with 160 columns of border on each side.
  return fmt::format(
      "{} ! pngdec ! queue ! videoconvert ! videoscale add-borders=true ! videorate ! "
      "video/x-raw,format=I420,width={},height={},pixel-aspect-ratio=1/1,framerate={}/1 ! {} ! appsink name=video",
      Source(loop), m.Width, m.Height, m.Framerate, rest);
}

// The texts and parts of one medium.
struct service::Medium {
  // Serves three ends: it is compared with Media::Type, names the appsink in the launch text, and
  // appears in the logs.
  const char* type;  // "audio" or "video"
  const char* loggerName;
  const FilesList& files;
  const SwitchCallback& flowSwitch;
  const std::optional<retranslator::PacketChan>& flow;
  // A reference to the service's own actr or vctr, so reading or writing it needs mu_, and a
  // Medium must not outlive its service.
  std::shared_ptr<Slot>& slot;
};

// A play that passed every check and holds its medium's slot.
struct service::Prepared {
  // Also the play's identity: comparing this pointer with the medium's current slot tells whether
  // the play still owns it.
  std::shared_ptr<Slot> slot;
  std::string launch;
  std::string location;
  bool rewind = false;
};

service::Medium service::MediumOf(bool audio) {
  if (audio) return Medium{"audio", "audioPlayer", audioFilesList, switchAudioFlowStateCallback, audioFlow, actr};
  return Medium{"video", "videoPlayer", videoFilesList, switchVideoFlowStateCallback, videoFlow, vctr};
}

// Runs in the caller without suspending, so the slot is already taken when PlayAudio or PlayVideo
// returns and a stop right after finds it. Each refusal returns nothing and leaves no slot held by
// this play.
std::optional<service::Prepared> service::Prepare(bool audio, const std::optional<Media>& media, const std::string& key,
                                                  bool loop) {
  const Medium m = MediumOf(audio);
  if (!media) {
    l.Infof("no %s negotiated, skipping IVR play", m.type);
    return std::nullopt;
  }
  if (media->Type != m.type) {
    l.Warnf("media type is not %s, skipping IVR play", m.type);
    return std::nullopt;
  }
  std::string path;
  {
    // The path is copied out under the lock, so a later SetPromptFile does not affect this play.
    // An unknown key and an empty path are refused alike below.
    std::lock_guard lock(mu_);
    if (auto file = m.files.find(key); file != m.files.end()) path = file->second;
  }
  if (path.empty()) {
    l.Warnf("can't play %s %s, file path not found", m.type, key);
    return std::nullopt;
  }
  // Run dereferences the queue without a check, so a medium without one must be turned away here.
  if (!m.flow) {
    l.Errorf("can't play %s %s: the relay has no local %s queue", m.type, key, m.type);
    return std::nullopt;
  }
  l.Infof("playing %s IVR file %s: '%s'", m.type, key, path);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock StopAll takes: if the signal closes just after this check,
    // StopAll has to wait for mu_ and then finds the new slot.
    if (closeSignal.IsClosed()) return std::nullopt;  // the call has ended
    // The prompt already playing wins; a second play is dropped, not queued, until a stop or the
    // run's end frees the slot.
    if (m.slot) {
      l.Warnf("%s is already playing, first stop %s play", m.type, m.type);
      return std::nullopt;
    }
    m.slot = slot;
  }
  // The slot is already held here, so an unsupported codec has to give it back before returning.
  auto launch = audio ? AudioLaunchText(*media) : VideoLaunchText(*media, loop);
  if (!launch) {
    l.Warn(launch.error().Text());
    std::lock_guard lock(mu_);
    if (m.slot == slot) m.slot.reset();
    m.flowSwitch(true);
    return std::nullopt;
  }
  // A looping audio prompt starts its file again at each end; a looping still is read again
  // by multifilesrc, whose frames videorate paces.
  const bool rewind = audio && loop;
  // Only a looping still is read by multifilesrc, so only its path gets its "%" doubled; a looping
  // voice prompt uses filesrc and keeps the plain path.
  return Prepared{std::move(slot), std::move(*launch), SourceLocation(path, loop && !audio), rewind};
}

// `self` comes from the caller: the frame starts only when the executor runs it, and by then the
// last other owner may have let the player go.
asio::awaitable<void> service::Run([[maybe_unused]] std::shared_ptr<service> self, bool audio, Prepared p) {
  const Medium m = MediumOf(audio);
  const std::string type = m.type;
  // The job runs on a pool thread and captures copies, never the service. It gets the slot's stop
  // signal, so a stop can end the run even before a controller exists.
  auto make = [flow = *m.flow, type, name = std::string(m.loggerName), launch = p.launch, location = p.location,
               rewind = p.rewind, l = l, stop = p.slot->stop, env = env_] {
    return controller::NewController(flow, type, name, launch, location, rewind, l, stop, env);
  };
  // Parsing loads elements (and their plug-ins, the first time): off the io threads.
  auto made = co_await env_.pool->Run(make);
  // On every way out the medium goes back to the platform, unless a stop took the slot
  // already (and gave it back itself) and a newer prompt may hold it now.
  auto release = [this, audio, slot = p.slot] {
    const Medium medium = MediumOf(audio);
    std::lock_guard lock(mu_);
    if (medium.slot != slot) return;
    medium.slot.reset();
    medium.flowSwitch(true);
  };
  // Two failures meet here: an empty outer result means the pool refused the job, an inner error
  // comes from NewController.
  if (!made || !*made) {
    l.Errorf("error create %s controller err=%v", type, made ? made->error() : common::Error("blocking pool is full"));
    release();
    co_return;
  }
  auto ctr = std::move(**made);
  {
    std::lock_guard lock(mu_);
    // A stop may have come while the pipeline was being built. The slot is then no longer ours,
    // the relay stays on the platform, and Start returns at once because the signal is closed.
    if (m.slot == p.slot) {
      p.slot->ctr = ctr;
      m.flowSwitch(false);
    }
  }
  // Only a refused PLAYING gives an error here; a bus error, a stop and the end of stream all
  // count as finished.
  if (auto done = co_await ctr->Start(); !done) {
    l.Errorf("error start %s controller err=%v", type, done.error());
  } else {
    l.Infof("%s player finished", type);
  }
  release();
}

void service::PlayAudio(const std::optional<Media>& media, const std::string& key, bool loop) {
  auto prepared = Prepare(true, media, key, loop);
  if (!prepared) return;
  common::async::Spawn(env_.executor, Run(shared_from_this(), true, std::move(*prepared)), {.name = "IVR audio prompt"});
}

// Arguments are taken by value because the coroutine body runs only once awaited, when the
// caller's originals may be gone. For the same reason the slot is taken at that point, not at the
// call. A refused play completes at once.
asio::awaitable<void> service::PlayAudioSync(std::optional<Media> media, std::string key) {
  auto prepared = Prepare(true, media, key, false);
  if (!prepared) co_return;
  co_await Run(shared_from_this(), true, std::move(*prepared));
}

void service::PlayVideo(const std::optional<Media>& media, const std::string& key, bool loop) {
  auto prepared = Prepare(false, media, key, loop);
  if (!prepared) return;
  common::async::Spawn(env_.executor, Run(shared_from_this(), false, std::move(*prepared)), {.name = "IVR video prompt"});
}

void service::RequestKeyFrameFromVideo() {
  // The shared pointer keeps the controller valid after mu_ is released, even if its run ends
  // meanwhile. While the pipeline is still being built there is none, and the request is dropped.
  std::shared_ptr<controller::Controller> ctr = Running("video");
  if (!ctr) return;
  if (auto done = ctr->RequestKeyFrame(); !done) l.Errorf("error request key frame err=%v", done.error());
}

// Does not wait for the pipeline to reach NULL: the slot is free on return, so a new prompt can
// start while the old run winds down.
void service::Stop(bool audio) {
  const Medium m = MediumOf(audio);
  std::lock_guard lock(mu_);
  // Called under mu_ to keep switch changes in step with slot changes. The callback must therefore
  // not call back into the player, as the mutex is not recursive.
  m.flowSwitch(true);
  if (!m.slot) return;
  m.slot->stop.Close();
  m.slot.reset();
  l.Infof("%s player stopped", m.type);
}

void service::StopAudio() { Stop(true); }
void service::StopVideo() { Stop(false); }

void service::SetPromptFile(bool audio, const std::string& key, const std::string& path) {
  std::lock_guard lock(mu_);
  (audio ? audioFilesList : videoFilesList)[key] = path;
}

// The call ended: every running prompt ends; its run gives the medium back.
void service::StopAll() {
  // The slots are not reset here, unlike in Stop: each run must still find its own slot at
  // release, or it would not switch the relay back to the platform.
  std::lock_guard lock(mu_);
  for (auto* slot : {&actr, &vctr}) {
    if (!*slot) continue;
    if ((*slot)->ctr) (*slot)->ctr->Close();
    (*slot)->stop.Close();
  }
}

// Null both when idle and while the pipeline is still being built; any name other than "audio"
// selects video.
std::shared_ptr<controller::Controller> service::Running(const std::string& mediaType) const {
  std::lock_guard lock(mu_);
  const auto& slot = mediaType == "audio" ? actr : vctr;
  return slot ? slot->ctr : nullptr;
}

std::shared_ptr<MediaPlayer> NewGstProcessor(FilesList audioFiles, FilesList videoFiles, SwitchCallback audioSwitch,
                                             SwitchCallback videoSwitch, std::optional<retranslator::PacketChan> audio,
                                             std::optional<retranslator::PacketChan> video, common::async::Signal stop,
                                             const logger::Logger& log, controller::Env env) {
  // The constructor is private, which rules out make_shared; the shared_ptr is needed because the
  // plays call shared_from_this.
  auto s = std::shared_ptr<service>(new service());
  s->audioFilesList = std::move(audioFiles);
  s->videoFilesList = std::move(videoFiles);
  s->switchAudioFlowStateCallback = std::move(audioSwitch);
  s->switchVideoFlowStateCallback = std::move(videoSwitch);
  s->audioFlow = std::move(audio);
  s->videoFlow = std::move(video);
  s->closeSignal = stop;
  s->l = log.Named("gstPlayer");
  s->env_ = std::move(env);
  // One watcher for the call's end, not one per prompt.
  common::async::Spawn(
      s->env_.executor,
      [weak = std::weak_ptr<service>(s), stop]() -> asio::awaitable<void> {
        co_await stop.Wait();
        // The weak reference keeps the watcher from prolonging the player's life until the call
        // ends; a player already gone needs no stopping.
        if (auto self = weak.lock()) self->StopAll();
      },
      {.name = "IVR player stop watcher"});
  return s;
}

}  // namespace mediaplayer::player
