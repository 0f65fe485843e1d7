// Linked into every test program of the tsan build.
//
// ThreadSanitizer does not model std::atomic_thread_fence (GCC warns so with -Wtsan). Asio's
// reference counts drop with a release decrement and let the last owner delete after an
// acquire fence (boost::asio::detail::ref_count_down), so when two threads drop the last copies
// of one executor (a strand held in an any_io_executor) the delete is reported as racing with
// the other thread's decrement. Only that pattern is suppressed; every other report stands.
extern "C" const char* __tsan_default_suppressions() { return "race:boost::asio::detail::ref_count_down\n"; }
