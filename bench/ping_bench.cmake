# The service end to end (build/bin/plugvigil, the hub, a real mosquitto, an empty
# simulated USB tree, through the end-to-end tests' fixture) beside raw Paho C and
# cppzmq echoes.
target_include_directories(ping_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(ping_bench PRIVATE test_support usb_sim fmt::fmt cppzmq eclipse-paho-mqtt-c::paho-mqtt3as)
add_dependencies(ping_bench plugvigil ombud_hub)
