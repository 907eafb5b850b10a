# Compiler set-up shared by every target: warnings, sanitizers, ccache and the
# clang work-around that lets libstdc++ 12 expose <expected>.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(PLUGVIGIL_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()

# libstdc++ 12 only declares std::expected when __cpp_concepts >= 202002; clang
# before 19 implements what it needs but reports a lower value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  target_compile_options(project_options INTERFACE -Wno-builtin-macro-redefined)
endif()

if(PLUGVIGIL_SANITIZE)
  # With the sanitizers' inlining GCC 12 pairs Asio's coroutine-frame operator delete
  # with the global operator new that its recycling allocator calls: a false alarm.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(project_options INTERFACE -Wno-mismatched-new-delete)
  endif()
  set(sanitizers ${PLUGVIGIL_SANITIZE})
  # GCC leaves float-to-integer overflow out of "undefined"; a peer's number must never
  # reach such a cast unchecked, so the check is always on with the other UB checks.
  if(PLUGVIGIL_SANITIZE MATCHES "undefined")
    string(APPEND sanitizers ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${sanitizers})
  # GCC warns that the thread sanitizer does not model atomic_thread_fence, which Asio's
  # handler invocation uses; its queues are mutex-protected, which the sanitizer sees.
  # Its flow analysis also loses track of which alternative a variant holds once the
  # thread sanitizer's instrumentation is inlined, and reports the inactive one's
  # members as maybe uninitialized.
  if(PLUGVIGIL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan -Wno-maybe-uninitialized)
  endif()
  # Pulls the suppressions for uninstrumented libraries out of the common library.
  if(PLUGVIGIL_SANITIZE MATCHES "thread")
    add_link_options(-Wl,--undefined=plugvigil_tsan_suppressions_anchor)
  endif()
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
