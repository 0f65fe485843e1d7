// Leak reports the sanitizers must not make about the media libraries, which this machine's
// packages do not build with them: GLib's and GStreamer's per-process caches (type system,
// plug-in registry) live until exit, and x265 keeps encoder tables it never frees. Our own
// allocations stay checked.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libx265.so\n";
}
