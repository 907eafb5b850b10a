// Thread-sanitizer builds only: the one list of suppressions for every program of the
// tree. The libraries below are not instrumented, so the sanitizer cannot see the
// ordering they establish and reports their hand-overs as races: libzmq's lock-free
// pipes pass message buffers between its threads and ours; libusb's event thread
// completes a synchronous transfer that the calling thread then frees (named by its
// function: a library-wide entry would also hide races in our hotplug callback, which
// runs on libusb's stack); libudev seeds its hash tables from getrandom into one global
// on whichever thread first needs one (libusb's hotplug thread and ours both do), and
// never calls back into our code; umockdev, GLib
// and GObject (the simulated USB tree of the tests) hand work to umockdev's thread by
// atomic reference counts. When a connection ends, Paho C unlocks one of its own global
// mutexes where the sanitizer saw no matching lock on that thread (both calls inside
// the library, no frame of ours between them) and reports it as misuse. The link line asks for the anchor below
// (cmake/toolchain.cmake), which pulls this object into every program that links the
// common library (the test fixtures link it too); its definition then takes the place
// of the sanitizer's empty default.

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
const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "race:libusb_free_transfer\n"
         "race:libudev.so.1\n"
         "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "mutex:libpaho-mqtt3as.so.1\n";
}
}
#endif
