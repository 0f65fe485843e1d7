// Reports the sanitizers must not make about libraries outside this project, which are not
// built with them: gRPC's resolver leaves one c-ares buffer behind at exit, and gRPC's own
// synchronisation is invisible to ThreadSanitizer.

extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
