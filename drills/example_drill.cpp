// Placeholder removed once real drills land.
#include "drill.hpp"
int main() {
  drill::Report report("example", std::chrono::seconds(10));
  report.add("one", "1", "= 1", true);
  return report.finish();
}
