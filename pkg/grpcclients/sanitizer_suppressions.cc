// Reports the sanitizers must not make about gRPC, which this machine's packages do not build
// with them. Only gRPC's own frames are named: the grpc++ call machinery that its headers
// inline into our objects (its threads hand a call over through gRPC core, whose locks and
// atomics ThreadSanitizer cannot see), and the uninstrumented gRPC, Abseil and protobuf
// libraries themselves. Our own code is never named here.

extern "C" const char* __lsan_default_suppressions() {
  // gRPC's c-ares resolver keeps one buffer until exit.
  return "leak:libcares.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:grpc::internal::CallOpSet\n"
         "race:grpc::internal::CallOpSendInitialMetadata\n"
         "race:grpc::internal::CallOpSendMessage\n"
         "race:grpc::internal::CallOpRecvInitialMetadata\n"
         "race:grpc::internal::CallOpRecvMessage\n"
         "race:grpc::internal::CallOpClientSendClose\n"
         "race:grpc::internal::CallOpClientRecvStatus\n"
         "race:grpc::internal::CallOpServerSendStatus\n"
         "race:grpc::internal::CallbackUnaryCallImpl\n"
         "race:grpc::internal::InterceptorBatchMethodsImpl\n"
         "race:grpc::ProtoBufferReader\n"
         "race:grpc::ProtoBufferWriter\n"
         "race:grpc::ClientContext::~ClientContext\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libprotobuf.so\n";
}
