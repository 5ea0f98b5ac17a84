// Built into every test program. Under AddressSanitizer, the options that its
// run needs whatever the environment says; ASAN_OPTIONS still adds to them or
// overrides them.
//
// intercept_tls_get_addr=0: the leak check at exit must not die on a block
// of dynamic thread-local storage. GCC 12's sanitizer runtime records each
// such block that __tls_get_addr hands out, so that the leak check can scan
// it, and guesses the block's bounds with a rule written for glibc 2.18 and
// older: a block that starts 16 bytes into a page is taken to carry a header
// holding its start and size. Since glibc 2.25 no block has that header; the
// block is an ordinary heap allocation, and a thread's first small
// allocations start exactly there. The guess then reads the allocator's own
// chunk header as a start and a size, and the leak check at exit scans that
// range from its stop-the-world tracer: "Tracer caught signal 11 ...
// LeakSanitizer has encountered a fatal error", after every test passed.
// Any live thread whose first use of a library loaded with dlopen (the Qt
// platform plugin, the SQL drivers, the component and their client
// libraries) allocated its block early can set it off, which is why it came
// and went with the threads alive at exit and the load of a parallel run.
//
// Without the interceptor the leak check does not look into those blocks by
// themselves, but each is still an ordinary heap allocation reached from its
// thread's control block, so what they point to is still found, and a real
// leak is still reported and still fails the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif
