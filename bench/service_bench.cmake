# The service end to end (build/bin/plugvigil, the hub, a real mosquitto, a simulated
# USB tree) beside a raw libusb-hotplug-to-Paho bridge.
target_link_libraries(service_bench PRIVATE test_support usb_sim fmt::fmt nlohmann_json::nlohmann_json
  eclipse-paho-mqtt-c::paho-mqtt3as)
add_executable(raw_hotplug_bridge raw_hotplug_bridge.cpp)
target_link_libraries(raw_hotplug_bridge PRIVATE project_options fmt::fmt PkgConfig::LIBUSB eclipse-paho-mqtt-c::paho-mqtt3as)
set_target_properties(raw_hotplug_bridge PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(service_bench plugvigil ombud_hub raw_hotplug_bridge)
