# Runs a real mosquitto through the test fixture; the raw side calls Paho C directly.
target_link_libraries(mqtt_bench PRIVATE corvane::corvane test_support eclipse-paho-mqtt-c::paho-mqtt3as)
