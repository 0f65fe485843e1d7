#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "proto/api_client/api_client.pb.h"
#include "proto/mediacontroller/mediacontroller.pb.h"
#include "proto/sipserver/sipserver.pb.h"
#include "proto/transcoder_server_callbacks/transcoder_server_callbacks.pb.h"

namespace {

TEST(SchemaTest, FilesAreInThePool) {
  EXPECT_EQ(proto::EventResponse::descriptor()->file()->name(), "api_client/api_client.proto");
  EXPECT_EQ(mediacontroller::GetEventInfoRequest::descriptor()->file()->name(),
            "mediacontroller/mediacontroller.proto");
  EXPECT_EQ(sipserver::StartCallRequest::descriptor()->file()->name(), "sipserver/sipserver.proto");
  EXPECT_EQ(transcoder_server_callbacks::RequestKeyFrameRequest::descriptor()->file()->name(),
            "transcoder_server_callbacks/transcoder_server_callbacks.proto");
}

}  // namespace
