# Every dependency comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(msgpack REQUIRED)  # target msgpackc-cxx
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(cppzmq REQUIRED)
find_package(OpenSSL REQUIRED)  # paho-mqtt3as links it
find_package(eclipse-paho-mqtt-c REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
# sd_notify: readiness, status and watchdog pings for a Type=notify unit.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Asio is header-only and ships no CMake package.
add_library(asio INTERFACE)
# Asio 1.22 picks aligned_alloc or operator new for its recycled coroutine frames by a
# libstdc++ macro that only some translation units have seen when Asio is included, so
# one unit could free with free() what another allocated with new. Pin one way.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)
# Asio 1.22 only recognises clang's old coroutine TS; clang 16 has standard coroutines.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(PLUGVIGIL_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  # The sandbox tests run our programs under a shipped unit's system-call rules.
  pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
  find_program(MOSQUITTO_PROGRAM mosquitto PATHS /usr/sbin REQUIRED)
endif()
if(PLUGVIGIL_BENCH)
  find_package(benchmark REQUIRED)
endif()
