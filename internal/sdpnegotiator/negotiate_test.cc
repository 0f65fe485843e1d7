/*
 * Runs whole offers through Service::NegotiateSDP and checks both halves of the result: the answer
 * session as it would be sent and the internal stream records. Offers are written as a shared
 * session head plus media lines, parsed, and negotiated against a template built with a fixed
 * clock. Tables cover the errors, rejections, directions and the meaning of payload numbers,
 * profiles and labels. The later tests feed an answer back in as the local side to check the
 * dialog's version, and make sure the inputs stay untouched.
 */
#include <gtest/gtest.h>

#include <functional>

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/sdpnegotiator/test_util.h"
#include "internal/services/database/db_service.h"

namespace sdpnegotiator {
namespace {

using testing::FixedClock;
using testing::ParseSdp;
using testing::TestPayloads;

// NegotiateSDP never reads the storage; one is shared by all cases.
database::DBService& SharedStorage() {
  // Created on the first call and kept until the program ends, so the reference returned is valid
  // for all fixtures.
  static testing::TempStorage storage;
  return storage.DB();
}

// Gives a test its own Service on the shared storage. The fixed clock makes the origin of a new
// answer repeatable.
struct Fixture {
  Fixture() : service(SharedStorage(), logger::Logger(), Options{"", FixedClock}) {}
  Service service;
};

// Stops after the c= line, so a case can go on with b=, t= or session attributes in the order SDP
// requires.
const std::string kOfferHead = "v=0\r\no=peer 42 7 IN IP4 192.0.2.50\r\ns=call\r\nc=IN IP4 192.0.2.50\r\n";

// A video room's call profile: bandwidth 1024, audio opus and g711a, video and content h264.
flatsdp::Session OpusH264Template() {
  // The H264 given twice fills the main video and the slides line; both come from the same payload
  // table.
  return MakeSdpTemplate(TestPayloads(), 1024, {"opus", "g711a"}, {"h264"}, {"h264"}, FixedClock);
}

// The slides line comes after the BFCP line, so the floor can be linked to the slides only once
// both are negotiated. It is built from kOfferHead, which must therefore be defined above it.
const std::string kAudioVideoSlidesOffer =
    kOfferHead +
    "b=AS:2048\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 100\r\na=rtpmap:100 telephone-event/8000\r\n"
    "a=fmtp:100 0-15\r\n"
    "m=video 49172 RTP/AVP 109\r\nb=AS:1920\r\na=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\na=label:11\r\n"
    "m=application 49174 UDP/BFCP *\r\na=floorctrl:c-s\r\na=confid:1\r\na=userid:5\r\n"
    "a=floorid:1 mstrm:12\r\n"
    "m=video 49176 RTP/AVP 110\r\na=rtpmap:110 H264/90000\r\n"
    "a=fmtp:110 profile-level-id=42e01f;packetization-mode=1\r\na=content:slides\r\n"
    "a=label:12\r\n";

// Follows one full offer through all four roles.
TEST(NegotiateTest, AudioVideoBfcpAndSlides) {
  Fixture f;
  auto r = f.service.NegotiateSDP(ParseSdp(kAudioVideoSlidesOffer), OpusH264Template());
  ASSERT_FALSE(r.Error) << r.Error->Text();
  ASSERT_TRUE(r.AnswerSdp);
  const auto& a = *r.AnswerSdp;
  EXPECT_EQ(a.Origin.Username, "kamu");
  // The lower of the offer's 2048 and our 1024.
  EXPECT_EQ(a.Bandwidth, (std::vector<flatsdp::Bandwidth>{{"AS", 1024}}));
  ASSERT_EQ(a.Media.size(), 4u);
  EXPECT_EQ(a.Media[0].Format.size(), 2u);
  // Our first choice, opus, is not offered, so g711a on payload 8 is the codec, followed by the
  // event format.
  EXPECT_EQ(a.Media[0].Format[0].Payload, 8);
  EXPECT_EQ(a.Media[0].Format[1].Name, "telephone-event");
  EXPECT_EQ(a.Media[0].Bandwidth, (std::vector<flatsdp::Bandwidth>{{"TIAS", 64000}}));
  // The number is the one the offer gave to telephone-event.
  EXPECT_EQ(r.DtmfPayloadType, 100);
  EXPECT_EQ(medianegotiator::String(r.InternalAudio), "media for translator/sfu - audio: Sip/Kamu PT 8/8, PCMA/8000 64 Kbps");
  EXPECT_EQ(a.Media[1].Format.size(), 1u);
  // The offer does not use 97, so our number stays although the offer has H264 on 109.
  EXPECT_EQ(a.Media[1].Format[0].Payload, 97);
  // The offer's 1920 for this line is cut to the session's 1024 and written in bits per second.
  EXPECT_EQ(a.Media[1].Bandwidth, (std::vector<flatsdp::Bandwidth>{{"TIAS", 1024000}}));
  // The label is taken from the offered video line.
  EXPECT_EQ(flatsdp::GetVideoMainLabel(a), "11");
  EXPECT_EQ(a.Media[1].Port, -1);
  ASSERT_TRUE(r.InternalVideo);
  // The internal record keeps both numbers, the offer's 109 and our 97.
  EXPECT_EQ(r.InternalVideo->SipPayloadType, 109);
  EXPECT_EQ(r.InternalVideo->KamuPayloadType, 97);
  EXPECT_EQ(r.InternalVideo->Bitrate, 1024);
  // Half of the session's 1024, which is below the stream's own 1024.
  EXPECT_EQ(r.InternalVideo->DualVideoBitrate, 512);
  // The offer's c-s allows either role to it, and we answer as floor server.
  EXPECT_EQ(flatsdp::FirstAttrValue(a.Media[2], "floorctrl"), "s-only");
  EXPECT_TRUE(r.InternalApplication);
  EXPECT_EQ(flatsdp::GetVideoContentLabel(a), "12");
  ASSERT_TRUE(r.InternalContent);
  // NegotiateSDP sets this rate itself for slides, whatever the formats say.
  EXPECT_EQ(r.InternalContent->Framerate, 15);
  EXPECT_EQ(r.InternalContent->SubType, "content");
}

// Remote offers against the video room's template: the error, the answer's ports and
// the streams that come out.
TEST(NegotiateTest, Table) {
  // A row with an error text expects the negotiation to fail and its other expectations are not
  // looked at. The booleans say which internal streams must exist.
  struct Case {
    std::string name;
    std::string offer;  // after the session head
    std::string error;
    std::vector<int> ports;  // answer ports before filling in (-1 agreed, 0 rejected)
    std::string session_bw;  // "AS:1024"
    bool video = false, content = false, bfcp = false;
    // Compared for the first media line only, and not at all when left empty.
    std::vector<std::string> modes;
  };
  const std::string audio = "m=audio 49170 RTP/AVP 8\r\n";
  const std::string h264 = "m=video 49172 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n"
                           "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n";
  // Uses payload 34 without an rtpmap, which RFC 3551 assigns to H263, so the parser has to know
  // static types.
  const std::string h263 = "m=video 49172 RTP/AVP 34\r\na=fmtp:34 CIF=1\r\n";
  // The failing rows come first: without an audio codec a call is refused even if video or
  // telephone-event agrees. The others need one port for each offered line, since a rejected line
  // still takes its place.
  const std::vector<Case> cases = {
      {"no media", "t=0 0\r\n", "no media in remote sdp"},
      {"video only", "t=0 0\r\n" + h264, "no audio negotiated"},
      {"audio port 0", "t=0 0\r\nm=audio 0 RTP/AVP 8\r\n", "no audio negotiated"},
      {"only dtmf offered", "t=0 0\r\nm=audio 5 RTP/AVP 100\r\na=rtpmap:100 telephone-event/8000\r\n",
       "only DTMF negotiated"},
      {"codecs differ, dtmf matches",
       "t=0 0\r\nm=audio 5 RTP/AVP 18 100\r\na=rtpmap:18 G729/8000\r\na=rtpmap:100 telephone-event/8000\r\n",
       "only DTMF negotiated"},
      {"audio savp", "t=0 0\r\nm=audio 5 RTP/SAVP 8\r\n", "no audio negotiated"},
      {"session tias", "b=TIAS:512000\r\nt=0 0\r\n" + audio, "", {-1}, "TIAS:512000"},
      {"no remote b", "t=0 0\r\n" + audio, "", {-1}, "AS:1024"},
      {"audio and matching video", "t=0 0\r\n" + audio + h264, "", {-1, -1}, "AS:1024", true},
      {"video codecs differ is rejected", "t=0 0\r\n" + audio + h263, "", {-1, 0}, "AS:1024"},
      {"video offered with port 0", "t=0 0\r\n" + audio + "m=video 0 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n",
       "", {-1, 0}, "AS:1024"},
      {"second audio rejected", "t=0 0\r\n" + audio + audio, "", {-1, 0}, "AS:1024"},
      {"second main video rejected", "t=0 0\r\n" + audio + h264 + h264, "", {-1, -1, 0}, "AS:1024", true},
      {"first audio declined, second taken", "t=0 0\r\nm=audio 0 RTP/AVP 8\r\n" + audio, "", {0, -1}, "AS:1024"},
      {"image t38 rejected", "t=0 0\r\n" + audio + "m=image 5000 udptl t38\r\n", "", {-1, 0}, "AS:1024"},
      {"tcp bfcp rejected", "t=0 0\r\n" + audio + "m=application 5000 TCP/BFCP *\r\na=floorctrl:c-s\r\n", "",
       {-1, 0}, "AS:1024"},
      {"bfcp s-only offer makes us client", "t=0 0\r\n" + audio + "m=application 5000 UDP/BFCP *\r\na=floorctrl:s-only\r\n"
       "m=video 5002 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\na=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n"
       "a=content:slides\r\n", "", {-1, -1, -1}, "AS:1024", false, true, true},
      {"sendonly offer gets recvonly", "t=0 0\r\nm=audio 49170 RTP/AVP 8\r\na=sendonly\r\n", "", {-1}, "AS:1024", false,
       false, false, {"recvonly"}},
      {"session inactive", "t=0 0\r\na=inactive\r\n" + audio, "", {-1}, "AS:1024", false, false, false, {"inactive"}},
      {"recvonly offer gets sendonly", "t=0 0\r\nm=audio 49170 RTP/AVP 8\r\na=recvonly\r\n", "", {-1}, "AS:1024", false,
       false, false, {"sendonly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto r = f.service.NegotiateSDP(ParseSdp(kOfferHead + c.offer), OpusH264Template());
    if (!c.error.empty()) {
      // The text is read right after, so a missing error has to stop the test.
      ASSERT_TRUE(r.Error);
      EXPECT_EQ(r.Error->Text(), c.error);
      // A failed negotiation must not hand out half a result, neither an answer nor a stream.
      EXPECT_FALSE(r.AnswerSdp);
      EXPECT_FALSE(r.InternalAudio);
      continue;
    }
    ASSERT_FALSE(r.Error) << r.Error->Text();
    std::vector<int> ports;
    for (const auto& m : r.AnswerSdp->Media) ports.push_back(m.Port);
    EXPECT_EQ(ports, c.ports);
    // An answer always carries a session bandwidth, as the rule falls back to a default, so
    // front() has an entry here.
    const auto& bw = r.AnswerSdp->Bandwidth.front();
    EXPECT_EQ(bw.Type + ":" + std::to_string(bw.Value), c.session_bw);
    EXPECT_EQ(r.InternalVideo.has_value(), c.video);
    EXPECT_EQ(r.InternalContent.has_value(), c.content);
    EXPECT_EQ(r.InternalApplication.has_value(), c.bfcp);
    if (!c.modes.empty()) {
      EXPECT_EQ(r.AnswerSdp->Media[0].Mode, c.modes[0]);
    }
    // A rejected line repeats at most one format and says nothing about attributes or direction,
    // even when the offer had them.
    for (const auto& m : r.AnswerSdp->Media) {
      if (m.Port != 0) continue;
      EXPECT_TRUE(m.Attributes.empty());
      EXPECT_TRUE(m.Mode.empty());
      EXPECT_LE(m.Format.size(), 1u);
    }
  }
}

// Checks the bandwidth rule by itself, without a session around it.
TEST(NegotiateTest, Bandwidth) {
  using B = std::vector<flatsdp::Bandwidth>;
  // The three inputs in argument order, then the list expected back.
  struct Case {
    B first, second, further, result;
  };
  // In the row with TIAS 1024000, AS 1920 and AS 512, the first merge compares 1024000 with
  // 1920000 and the second with 512000, so TIAS 512000 remains. In the last row CT cannot be
  // compared with AS, and the further AS 1 no longer counts.
  const std::vector<Case> cases = {
      {{{"AS", 2048}}, {{"AS", 1024}}, {}, {{"AS", 1024}}},
      {{{"TIAS", 512000}}, {{"AS", 1024}}, {}, {{"TIAS", 512000}}},
      {{}, {{"AS", 768}}, {}, {{"AS", 768}}},
      {{}, {}, {}, {{"AS", 384}}},
      {{}, {}, {{"AS", 100}}, {{"AS", 100}}},
      {{{"TIAS", 64000}}, {{"AS", 64}}, {{"AS", 1024}}, {{"TIAS", 64000}}},
      {{{"TIAS", 1024000}}, {{"AS", 1920}}, {{"AS", 512}}, {{"TIAS", 512000}}},
      {{{"CT", 10}}, {{"AS", 5}}, {{"AS", 1}}, {{"CT", 10}}},
  };
  // The rows have no names, so the trace shows the index of a failing one, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(negotiateBandwidth(cases[i].first, cases[i].second, cases[i].further), cases[i].result);
  }
}

// Follows the rates when the offer states its session bandwidth in a type that cannot be compared
// with ours.
TEST(NegotiateTest, StreamBitrates) {
  Fixture f;
  auto r = f.service.NegotiateSDP(
      ParseSdp(kOfferHead + "b=CT:5000\r\nt=0 0\r\nm=audio 5 RTP/AVP 8\r\nb=AS:64\r\n"
                       "m=video 7 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n"
                       "a=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n"
                       "a=imageattr:109 recv [x=640,y=360]\r\n"),
      OpusH264Template());
  ASSERT_FALSE(r.Error) << r.Error->Text();
  // The offer's AS 64 comes out as TIAS 64000 because our line's type is kept.
  EXPECT_EQ(r.AnswerSdp->Media[0].Bandwidth, (std::vector<flatsdp::Bandwidth>{{"TIAS", 64000}}));
  EXPECT_EQ(r.InternalAudio->Bitrate, 64);
  // An image attribute halves the video rate; a session bandwidth of another type caps nothing.
  EXPECT_EQ(r.AnswerSdp->Bandwidth, (std::vector<flatsdp::Bandwidth>{{"CT", 5000}}));
  ASSERT_TRUE(r.InternalVideo);
  EXPECT_EQ(r.InternalVideo->Imageattr, "640x360");
  // Half of the 1024 agreed for the line, because the image attribute matched.
  EXPECT_EQ(r.InternalVideo->Bitrate, 512);
  // Equal to Bitrate: the CT session value counts as no cap, so nothing is halved a second time.
  EXPECT_EQ(r.InternalVideo->DualVideoBitrate, 512);
}

// Two floor servers cannot work together, so the BFCP line is rejected while the call itself goes
// on.
TEST(NegotiateTest, BfcpWithoutServerIsRejected) {
  Fixture f;
  auto local = OpusH264Template();
  // Relies on the template's third line being BFCP; a template in another order would leave the
  // role unchanged here.
  for (auto& a : local.Media[2].Attributes) {
    if (a.Name == "floorctrl") a.Value = "s-only";
  }
  auto offer =
      ParseSdp(kOfferHead + "t=0 0\r\nm=audio 5 RTP/AVP 8\r\nm=application 5000 UDP/BFCP *\r\na=floorctrl:s-only\r\n");
  auto r = f.service.NegotiateSDP(offer, local);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  EXPECT_EQ(r.AnswerSdp->Media[1].Port, 0);
  // The rejected line still needs something after the protocol, so the offered format text is
  // repeated.
  EXPECT_EQ(r.AnswerSdp->Media[1].FormatDescr, "*");
  EXPECT_FALSE(r.InternalApplication);
}

TEST(NegotiateTest, RemoteDtmfTypeTakenByCodec) {
  // The remote puts telephone-event on 111, which our opus answer already uses.
  Fixture f;
  // With opus as the sole codec there is nothing to fall back on, so the clash of numbers has to
  // be solved.
  auto local = MakeSdpTemplate(TestPayloads(), 1024, {"opus"}, {}, {}, FixedClock);
  auto r = f.service.NegotiateSDP(
      ParseSdp(kOfferHead + "t=0 0\r\nm=audio 5 RTP/AVP 96 111\r\na=rtpmap:96 opus/48000/2\r\n"
                       "a=rtpmap:111 telephone-event/8000\r\n"),
      local);
  ASSERT_FALSE(r.Error) << r.Error->Text();
  const auto& formats = r.AnswerSdp->Media[0].Format;
  ASSERT_EQ(formats.size(), 2u);
  // 111 stays the offer's telephone-event; opus takes the offer's number for it.
  EXPECT_EQ(formats[0].Name, "opus");
  // Our 111 means telephone-event in the offer, so the answer takes the offer's 96 for opus.
  EXPECT_EQ(formats[0].Payload, 96);
  EXPECT_EQ(formats[1].Payload, 111);
  EXPECT_EQ(r.DtmfPayloadType, 111);
  // Renumbering touches the answer line only. The internal record still maps the offer's 96 to our
  // 111.
  EXPECT_EQ(r.InternalAudio->SipPayloadType, 96);
  EXPECT_EQ(r.InternalAudio->KamuPayloadType, 111);
}

// What an answer line says keeps the meaning the offer gave it: the transport profile, the
// codec behind each payload number, and the stream our floor control names.
TEST(NegotiateTest, AnswerKeepsTheOffersMeanings) {
  using Check = std::function<void(const NegotiatingResult&)>;
  // Pairs an offer with its own check function, because the rows look at different parts of the
  // result.
  struct Case {
    std::string name;
    std::string offer;  // after the session head
    Check check;
    // Lets a row alter the template before negotiating; the default changes nothing.
    std::function<void(flatsdp::Session&)> local = [](flatsdp::Session&) {};
  };
  const std::string audio = "m=audio 49170 RTP/AVP 8\r\n";
  const std::string h264_109 = "a=rtpmap:109 H264/90000\r\na=fmtp:109 profile-level-id=42e01f;packetization-mode=1\r\n";
  const std::string bfcp = "m=application 49174 UDP/BFCP *\r\na=floorctrl:c-s\r\na=confid:4\r\na=userid:7\r\n"
                           "a=floorid:1 mstrm:3\r\n";
  const std::string slides = "m=video 49176 RTP/AVP 109\r\n" + h264_109 + "a=content:slides\r\na=label:3\r\n";
  // Uses at(), so an answer with too few lines throws instead of reading past the end.
  const auto line = [](const NegotiatingResult& r, size_t i) -> const flatsdp::Media& { return r.AnswerSdp->Media.at(i); };
  // The checks capture line by reference, so the table must not outlive this test body.
  const std::vector<Case> cases = {
      {"audio offered with feedback is answered with feedback", "t=0 0\r\nm=audio 49170 RTP/AVPF 8\r\n",
       [&](const NegotiatingResult& r) {
         EXPECT_EQ(line(r, 0).Proto, "RTP/AVPF");
         EXPECT_EQ(line(r, 0).Port, -1);
       }},
      {"video offered with feedback is answered with feedback",
       "t=0 0\r\n" + audio + "m=video 49172 RTP/AVPF 109\r\n" + h264_109,
       [&](const NegotiatingResult& r) {
         // The profile is kept per line: plain audio stays RTP/AVP beside video with feedback.
         EXPECT_EQ(line(r, 0).Proto, "RTP/AVP");
         EXPECT_EQ(line(r, 1).Proto, "RTP/AVPF");
         EXPECT_TRUE(r.InternalVideo);
       }},
      {"plain offer against a feedback template", "t=0 0\r\n" + audio,
       [&](const NegotiatingResult& r) { EXPECT_EQ(line(r, 0).Proto, "RTP/AVP"); },
       [](flatsdp::Session& local) { local.Media[0].Proto = "RTP/AVPF"; }},
      {"secure video is rejected in its own profile",
       "t=0 0\r\n" + audio + "m=video 49172 RTP/SAVP 109\r\n" + h264_109 + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
       "inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n",
       [&](const NegotiatingResult& r) {
         // A rejected line also repeats the offer's profile rather than ours.
         EXPECT_EQ(line(r, 1).Proto, "RTP/SAVP");
         EXPECT_EQ(line(r, 1).Port, 0);
         EXPECT_FALSE(r.InternalVideo);
       }},
      {"our video number is another codec in the offer",
       "t=0 0\r\n" + audio + "m=video 49172 RTP/AVP 97 109\r\na=rtpmap:97 VP8/90000\r\n" + h264_109,
       [&](const NegotiatingResult& r) {
         ASSERT_EQ(line(r, 1).Format.size(), 1u);
         EXPECT_EQ(line(r, 1).Format[0].Name, "H264");
         // Announcing our 97 would mean VP8 to the offerer, so 109 is used.
         EXPECT_EQ(line(r, 1).Format[0].Payload, 109);
         EXPECT_EQ(r.InternalVideo->SipPayloadType, 109);
         // Inside, the stream keeps our own number.
         EXPECT_EQ(r.InternalVideo->KamuPayloadType, 97);
       }},
      {"our video number unused by the offer stays ours",
       "t=0 0\r\n" + audio + "m=video 49172 RTP/AVP 109\r\n" + h264_109,
       [&](const NegotiatingResult& r) { EXPECT_EQ(line(r, 1).Format.at(0).Payload, 97); }},
      {"our event number is another codec in the offer",
       "t=0 0\r\nm=audio 49170 RTP/AVP 8 100 101\r\na=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-16\r\n"
       "a=rtpmap:101 iLBC/8000\r\n",
       [&](const NegotiatingResult& r) {
         ASSERT_EQ(line(r, 0).Format.size(), 2u);
         EXPECT_EQ(line(r, 0).Format[1].Name, "telephone-event");
         // The offer gives 101 to iLBC, so the event format has to be announced on the offer's
         // 100.
         EXPECT_EQ(line(r, 0).Format[1].Payload, 100);
         // The offer's range 0-16 is narrowed to the events we support as well.
         EXPECT_EQ(line(r, 0).Format[1].Params, std::vector<std::string>{"0-15"});
         EXPECT_EQ(r.DtmfPayloadType, 100);
       }},
      {"as floor server we name the label of our slides line", "t=0 0\r\n" + audio + bfcp + slides,
       [&](const NegotiatingResult& r) {
         EXPECT_EQ(flatsdp::FirstAttrValue(line(r, 1), "floorctrl"), "s-only");
         // The offer asks for stream 3 and labels its slides 3. Our slides line carries that label
         // in the answer, and the floor has to name the same one.
         EXPECT_EQ(flatsdp::FirstAttrValue(line(r, 1), "floorid"), "1 mstrm:3");
         EXPECT_EQ(flatsdp::FirstAttrValue(line(r, 2), "label"), "3");
         ASSERT_TRUE(r.InternalApplication);
         EXPECT_EQ(r.InternalApplication->Mstrm, 3);
         EXPECT_EQ(r.InternalApplication->ConfID, 1);  // the rest is ours
       }},
      {"as floor server without slides we keep our stream", "t=0 0\r\n" + audio + bfcp,
       [&](const NegotiatingResult& r) {
         // With no slides line agreed there is no label to follow, so the template's stream 2
         // stays.
         EXPECT_EQ(flatsdp::FirstAttrValue(line(r, 1), "floorid"), "1 mstrm:2");
         EXPECT_EQ(r.InternalApplication->Mstrm, 2);
       }},
      {"as floor client we take the offer's stream",
       "t=0 0\r\n" + audio + "m=application 49174 UDP/BFCP *\r\na=floorctrl:s-only\r\na=floorid:5 mstrm:3\r\n" +
           slides,
       [&](const NegotiatingResult& r) {
         // A client uses the server's floor, so floor 5 and stream 3 are both the offer's.
         EXPECT_EQ(flatsdp::FirstAttrValue(line(r, 1), "floorid"), "5 mstrm:3");
         EXPECT_EQ(r.InternalApplication->FloorCtrl, "c-only");
         EXPECT_EQ(r.InternalApplication->Mstrm, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row, so a failure in one cannot depend on the rows before it.
    Fixture f;
    auto local = OpusH264Template();
    // Has to run before the negotiation, as it edits the template that is passed in.
    c.local(local);
    auto r = f.service.NegotiateSDP(ParseSdp(kOfferHead + c.offer), local);
    ASSERT_FALSE(r.Error) << r.Error->Text();
    // Besides the row's own check, the answer is written out as wire text and must pass the
    // general wire checks.
    testing::CheckWire(testing::WireText(*r.AnswerSdp));
    c.check(r);
  }
}

// Plays the later rounds of a dialog, where our last answer takes the template's place as the
// local side.
TEST(NegotiateTest, DialogOriginAndReinvite) {
  Fixture f;
  auto offer = ParseSdp(kAudioVideoSlidesOffer);
  auto first = f.service.NegotiateSDP(offer, OpusH264Template());
  ASSERT_TRUE(first.AnswerSdp);
  // A copy, since the ports and address are written into it next.
  flatsdp::Session sent = *first.AnswerSdp;
  flatsdp::LocalPorts ports{.AudioSIPIncomePort = 10000, .VideoSIPIncomePort = 10002,
                            .ContentSIPIncomePort = 10004, .BfcpIncomePort = 10006};
  // Fills in what the negotiation leaves open. Without it the comparison on the next round would
  // not cover real ports and an address.
  flatsdp::EnrichSdpWithNetworkParams(ports, "192.0.2.100", sent);

  // The same offer again: same session, same version.
  auto same = f.service.NegotiateSDP(offer, sent);
  ASSERT_TRUE(same.AnswerSdp);
  EXPECT_EQ(same.AnswerSdp->Origin.SessionID, sent.Origin.SessionID);
  // The new answer still has unfilled ports, yet these must not count as a change against the
  // answer already sent.
  EXPECT_EQ(same.AnswerSdp->Origin.SessionVersion, sent.Origin.SessionVersion);

  // A hold changes our answer: the version grows by one.
  auto held = offer;
  held.Media[0].Mode = "sendonly";
  // Makes sure the edit is a real difference before relying on it below.
  EXPECT_FALSE(flatsdp::IsSdpEqual(offer, held));
  auto changed = f.service.NegotiateSDP(held, sent);
  ASSERT_TRUE(changed.AnswerSdp);
  EXPECT_EQ(changed.AnswerSdp->Origin.SessionID, sent.Origin.SessionID);
  // Exactly one more than before, even though only the direction of one line changed.
  EXPECT_EQ(changed.AnswerSdp->Origin.SessionVersion, std::to_string(std::stoull(sent.Origin.SessionVersion) + 1));
  // The offerer only sends now, so our side only receives.
  EXPECT_EQ(changed.AnswerSdp->Media[0].Mode, "recvonly");
}

// Callers may use the same offer or template again, as the dialog test does, so negotiating has to
// work on copies.
TEST(NegotiateTest, InputsUnchanged) {
  Fixture f;
  auto offer = ParseSdp(kAudioVideoSlidesOffer);
  auto local = OpusH264Template();
  auto offer_copy = offer;
  auto local_copy = local;
  (void)f.service.NegotiateSDP(offer, local);
  // Compares with copies taken before the call, so a move or an edit of any compared field would
  // show.
  EXPECT_EQ(offer, offer_copy);
  EXPECT_EQ(local, local_copy);
}

}  // namespace
}  // namespace sdpnegotiator
