# The service end to end (build/bin/plugvigil, the hub, real mosquittos, a simulated USB
# tree) against a broker with default settings and one with a raised in-flight limit.
target_link_libraries(broker_limit_bench PRIVATE drill_support test_support usb_sim fmt::fmt nlohmann_json::nlohmann_json
  eclipse-paho-mqtt-c::paho-mqtt3as)
add_dependencies(broker_limit_bench plugvigil ombud_hub)
