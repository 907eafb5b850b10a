#pragma once
// The program's entry: runtime, logger, start-up line, command line, configuration,
// then the service until it stops. Returns the process exit status.

#include <string_view>

namespace plugvigil::entry {

inline constexpr std::string_view kProgramName = "plugvigil";
inline constexpr std::string_view kVersion = "0.3.2";
inline constexpr std::string_view kTitle = "Velna plugvigil";

[[nodiscard]] int main(int argc, const char* const* argv);

}  // namespace plugvigil::entry
