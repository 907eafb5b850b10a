# Runs the stand-in hub (build/bin/ombud) through the test fixture that starts and stops it
# (linking the fixture builds the hub).
target_link_libraries(ombu_bench PRIVATE corvane::corvane ombud::ombud test_support cppzmq)
