// Linked into every test program of the tsan build: the one list of reports ThreadSanitizer
// must not make.
//
// Asio: ThreadSanitizer does not model std::atomic_thread_fence (GCC warns so with -Wtsan).
// Asio's reference counts drop with a release decrement and let the last owner delete after an
// acquire fence (boost::asio::detail::ref_count_down), so when two threads drop the last copies
// of one executor (a strand held in an any_io_executor) the delete is reported as racing with
// the other thread's decrement.
//
// gRPC, which this machine's packages do not build with the sanitizers. Named are gRPC's own
// frames: the grpc++ call machinery that its headers inline into our objects (its threads hand a
// call over through gRPC core, whose locks and atomics ThreadSanitizer cannot see), the
// uninstrumented gRPC, Abseil and protobuf libraries, and the call state that our bridge hands
// to gRPC for the length of one call. Nothing else of ours is named: our tasks, channels and
// the clients' own state stay checked.

extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n"
         "race:grpc::internal::CallOpSet\n"
         "race:grpc::internal::CallOpSendInitialMetadata\n"
         "race:grpc::internal::CallOpSendMessage\n"
         "race:grpc::internal::CallOpRecvInitialMetadata\n"
         "race:grpc::internal::CallOpRecvMessage\n"
         "race:grpc::internal::CallOpClientSendClose\n"
         "race:grpc::internal::CallOpClientRecvStatus\n"
         "race:grpc::internal::CallOpServerSendStatus\n"
         "race:grpc::internal::CallbackUnaryCallImpl\n"
         "race:grpc::internal::CallbackWithStatusTag\n"
         // The one object handed to gRPC: the call's context, request and answer, which
         // gRPC's threads read and fill between the start and the completion. Stacks through
         // the uninstrumented libraries often cannot be unwound, so gRPC's side of such a
         // report may show no gRPC frame at all.
         "race:grpcclients::detail::UnaryCallState\n"
         "race:grpcclients::detail::PendingCompletion\n"
         // gRPC's holders of the completion callback and of the message serialiser, moved
         // between its threads.
         "race:std::function<void (grpc::Status)>\n"
         "race:std::function<grpc::Status (void const*)>\n"
         // The answer as libprotobuf parses it on gRPC's thread.
         "race:google::protobuf::internal::InternalMetadata\n"
         "race:Response::_internal_mutable_\n"
         "race:Response::Clear\n"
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
