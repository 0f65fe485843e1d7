/*
 * Gives the typed media controller RPCs one common path: each override names itself to Handle,
 * which records the request and plays the script stored under that name. RPCs for different parts
 * of the media system sit side by side, told apart by the suffix of the name and the namespace of
 * the request. The class adds no state, so scripts and records are those of the FakeService base.
 */
#pragma once
// A fake of the platform's media controller service, built from its schema: the RPCs the
// system calls answer through the FakeService script; every other RPC is unimplemented.

#include "proto/mediacontroller/mediacontroller.grpc.pb.h"
#include "test/fakes/fake_service.h"

namespace fakes {

// The string given to Handle must equal the name that tests pass to On, Reply, Fail, Delay and
// Requests. Nothing checks a misspelled one: it makes a script entry that no call looks up.
class FakeMediaController final : public mediacontroller::mediacontroller::Service, public FakeService {
 public:
  using Empty = google::protobuf::Empty;

  // With an Empty response the status is all that a script can vary here, so an unscripted call
  // looks to the caller like a successful one; only the recorded request tells a test what was
  // asked.
  grpc::Status UpdatePhoneCallStatus(grpc::ServerContext* c, const signalling::UpdatePhoneCallStatusRequest* req,
                                     Empty* resp) override {
    return Handle("UpdatePhoneCallStatus", c, *req, resp);
  }
  grpc::Status ChangeTiles(grpc::ServerContext* c, const signalling::ChangeTilesRequest* req,
                           Empty* resp) override {
    return Handle("ChangeTiles", c, *req, resp);
  }
  grpc::Status AddOutputSipTranslator(grpc::ServerContext* c, const siptranslator::AddOutputRequest* req,
                                      Empty* resp) override {
    return Handle("AddOutputSipTranslator", c, *req, resp);
  }
  grpc::Status RemoveOutputSipTranslator(grpc::ServerContext* c, const siptranslator::RemoveOutputRequest* req,
                                         Empty* resp) override {
    return Handle("RemoveOutputSipTranslator", c, *req, resp);
  }
  grpc::Status RequestKeyFrameSipTranslator(grpc::ServerContext* c,
                                            const siptranslator::RequestKeyFrameRequest* req,
                                            Empty* resp) override {
    return Handle("RequestKeyFrameSipTranslator", c, *req, resp);
  }
  grpc::Status SetBitrateSipTranslator(grpc::ServerContext* c, const siptranslator::SetBitrateRequest* req,
                                       Empty* resp) override {
    return Handle("SetBitrateSipTranslator", c, *req, resp);
  }
  grpc::Status SetOutputLiveSipTranslator(grpc::ServerContext* c, const siptranslator::SetOutputLiveRequest* req,
                                          Empty* resp) override {
    return Handle("SetOutputLiveSipTranslator", c, *req, resp);
  }
  // This answers with a message of its own, unlike AddOutputSipTranslator. A script made with On
  // must name exactly these request and response types, as the base casts to them unchecked.
  grpc::Status AddVideoOutputTransServer(grpc::ServerContext* c,
                                         const transcoder_server::AddVideoOutputRequest* req,
                                         transcoder_server::AddVideoOutputResponse* resp) override {
    return Handle("AddVideoOutputTransServer", c, *req, resp);
  }
  // RemoveOutputRequest exists in siptranslator too. Reading this RPC's record needs the
  // transcoder_server type, because Requests casts by the type the test names.
  grpc::Status RemoveOutputTransServer(grpc::ServerContext* c, const transcoder_server::RemoveOutputRequest* req,
                                       transcoder_server::RemoveOutputResponse* resp) override {
    return Handle("RemoveOutputTransServer", c, *req, resp);
  }
  grpc::Status RequestKeyFrameTransServer(grpc::ServerContext* c,
                                          const transcoder_server::RequestKeyFrameRequest* req,
                                          transcoder_server::RequestKeyFrameResponse* resp) override {
    return Handle("RequestKeyFrameTransServer", c, *req, resp);
  }
  // Answers with Empty, while the other TransServer calls here have response types of their own.
  grpc::Status SetBitrateTransServer(grpc::ServerContext* c, const transcoder_server::SetBitrateRequest* req,
                                     Empty* resp) override {
    return Handle("SetBitrateTransServer", c, *req, resp);
  }
  grpc::Status SetOutputLiveTransServer(grpc::ServerContext* c,
                                        const transcoder_server::SetOutputLiveRequest* req,
                                        transcoder_server::SetOutputLiveResponse* resp) override {
    return Handle("SetOutputLiveTransServer", c, *req, resp);
  }
  grpc::Status ChangeNoiseSuppressionStateSFU(grpc::ServerContext* c,
                                              const sfu::ChangeNoiseSuppressionStateRequest* req,
                                              sfu::ChangeNoiseSuppressionStateResponse* resp) override {
    return Handle("ChangeNoiseSuppressionStateSFU", c, *req, resp);
  }
};

}  // namespace fakes
