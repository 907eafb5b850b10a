// Thread-sanitizer builds only. libzmq is not instrumented, so the sanitizer cannot see
// the ordering that its lock-free pipes give, and reports every message buffer that
// passes between its threads and ours. The link line asks for the anchor below
// (cmake/toolchain.cmake), which pulls this object into every program that links the
// common library; its definition then takes the place of the sanitizer's empty default.
// Weak, so that a program with suppressions of its own (the simulated-USB fixture's)
// keeps those without a clash.

#if defined(__SANITIZE_THREAD__)
#define PLUGVIGIL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLUGVIGIL_THREAD_SANITIZER 1
#endif
#endif

#if defined(PLUGVIGIL_THREAD_SANITIZER)
extern "C" {
int plugvigil_tsan_suppressions_anchor = 0;
__attribute__((weak)) const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
}
#endif
