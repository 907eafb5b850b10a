# libFuzzer targets, one program per *_fuzz.cpp beside the library it tests (a fuzz/
# directory per library). Clang only; scripts/fuzz builds them all through the target
# `plugvigil_fuzz` (instrumenting the whole tree) and runs each for a bounded time.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PLUGVIGIL_FUZZ needs clang: CC=clang-16 CXX=clang++-16")
endif()

add_custom_target(plugvigil_fuzz)

# add_fuzz_targets(<group> LIBRARIES <libraries>... [INCLUDES <directories>...]): every
# *_fuzz.cpp of the calling directory, linked with the libraries (private headers from
# the directories), built into <build>/fuzz/ and grouped under <group>.
function(add_fuzz_targets group)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "" "LIBRARIES;INCLUDES")
  add_custom_target(${group})
  add_dependencies(plugvigil_fuzz ${group})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${FUZZ_LIBRARIES} plugvigil::common project_options)
    target_include_directories(${name} PRIVATE ${FUZZ_INCLUDES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(${group} ${name})
  endforeach()
endfunction()
