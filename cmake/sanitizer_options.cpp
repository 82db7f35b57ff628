// Run-time options of the sanitizer builds, compiled into their programs:
// the servers the end-to-end tests start get a clean environment, so the
// options cannot come from ASAN_OPTIONS there. Undefined behaviour ends the
// program like a memory error does; leak checking is off (the process-wide
// caches and the detached worker threads live until exit by design).
extern "C" const char* __asan_default_options() { return "detect_leaks=0:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
