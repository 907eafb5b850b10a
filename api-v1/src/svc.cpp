/*
 * Wires both version-1 skeletons to the shared function table and gives each of them the version
 * 1.1.0, parsed from kVersion.
 */
#include "plugvigil_api_v1/svc.hpp"

#include "plugvigil_api/service_functions.hpp"

namespace plugvigil_api_v1::svc {
namespace {
// Parsed once, on the first call, and kept in a function-local static, so each api_version() call
// copies it and never parses it again.
const corvane::SemVer& library_version() {
  static const auto version = plugvigil_api::constant_version(kVersion);
  return version;
}
}  // namespace

corvane::SemVer Skel::api_version() const { return library_version(); }

corvane::Result<corvane::Bytes> Skel::invoke(std::string_view function, const corvane::Message& request) {
  return plugvigil_api::service_functions<Skel>().invoke(*this, function, request);
}

corvane::SemVer AsyncSkel::api_version() const { return library_version(); }

}  // namespace plugvigil_api_v1::svc
