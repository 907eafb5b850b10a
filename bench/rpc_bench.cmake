# The adapter with the version-1 service API through the stand-in hub (started by the
# test fixture), beside raw cppzmq peers on the same hub.
target_link_libraries(rpc_bench PRIVATE corvane::corvane plugvigil_api_v1 ombud::ombud test_support cppzmq eclipse-paho-mqtt-c::paho-mqtt3as)
add_dependencies(rpc_bench ombud_hub)
