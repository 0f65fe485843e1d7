// Reports the sanitizers must not make about GStreamer, which this machine's packages do not
// build with them: GLib's and GStreamer's per-process caches (type system, registry, the
// DTLS certificate that the DTLS elements make once per process) live until exit. Our own
// allocations stay checked.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstdtls.so\n"
         "leak:libcrypto.so\n";
}
