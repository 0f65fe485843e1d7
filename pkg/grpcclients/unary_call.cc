/*
 * Turns a gRPC status into the error that callers of the clients see. The numeric code is kept as
 * the error's kind for comparisons, while the text starts with the code's name for people reading
 * it.
 */
#include "pkg/grpcclients/unary_call.h"

#include <string>

namespace grpcclients {

namespace {

// Returns string literals, so the pointer stays valid for the life of the program.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // A status can carry a number outside the enum; it is named UNKNOWN here, while StatusError
    // still passes on the original number.
    default: return "UNKNOWN";
  }
}

}  // namespace

common::Error StatusError(const grpc::Status& status) {
  std::string text = CodeName(status.error_code());
  // Without a message the text is the bare name, "DEADLINE_EXCEEDED", with no trailing colon.
  if (!status.error_message().empty()) {
    text += ": ";
    text += status.error_message();
  }
  return common::Error(status.error_code(), std::move(text));
}

}  // namespace grpcclients
