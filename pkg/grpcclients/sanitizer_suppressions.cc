// The leak the sanitizers must not report about gRPC, which this machine's packages do not
// build with them. ThreadSanitizer's list for gRPC is in test/tsan/suppressions.cc, the one
// list of every test program of the tsan build.

extern "C" const char* __lsan_default_suppressions() {
  // gRPC's c-ares resolver keeps one buffer until exit.
  return "leak:libcares.so\n";
}
