/*
 * Forwards an RPC scan request to the monitor, and turns a refused request into a general error
 * carrying the Internal Channel Error text.
 */
#include "plugvigil/service.hpp"

#include "common/log.hpp"
#include "plugvigil/error.hpp"

namespace plugvigil {

corvane::Result<void> VigilService::publish_scan() {
  logging::trace("plugvigil::service", "VigilService::publish_scan()");
  if (!monitor_.request_scan()) return std::unexpected(corvane::Error::general(Error::internal_channel().text()));
  return {};
}

}  // namespace plugvigil
