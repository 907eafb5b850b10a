#pragma once
// Version 1.1.0 of the service's RPC interface: the Service that the service object
// implements, and the skeletons that dispatch requests to it. Log target
// "plugvigil_api_v1::svc". Version-1 keys carry the adapter's namespace: an object
// registered as "svc" in namespace "vigil" answers on requests/vigil/v1/svc/<function>.
//
// Functions: "publish_scan" (optional argument list, ignored; unit reply), "ping" (unit
// reply), "version" (the version text). The unit reply is an empty payload for JSON and
// MessagePack.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/error.hpp"
#include "corvane/semver.hpp"
#include "corvane/skel.hpp"

namespace plugvigil_api_v1 {

inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::uint64_t kMajorVersion = 1;

}  // namespace plugvigil_api_v1

namespace plugvigil_api_v1::svc {

class Service {
 public:
  virtual ~Service() = default;

  // No default: the service object provides it.
  [[nodiscard]] virtual corvane::Result<void> publish_scan() = 0;
  // Succeeds and does nothing.
  [[nodiscard]] virtual corvane::Result<void> ping() { return {}; }
  // "1.1.0".
  [[nodiscard]] virtual corvane::Result<std::string> version() { return std::string(kVersion); }
  [[nodiscard]] virtual corvane::Result<std::string> local_version() { return std::string(kVersion); }
};

using SharedService = corvane::SharedService<Service>;

class Skel final : public corvane::Skel {
 public:
  static constexpr std::string_view kLogTarget = "plugvigil_api_v1::svc";

  explicit Skel(SharedService service) : service_(std::move(service)) {}

  [[nodiscard]] corvane::SemVer api_version() const override;
  [[nodiscard]] corvane::Result<corvane::Bytes> invoke(std::string_view function,
                                                       const corvane::Message& request) override;
  [[nodiscard]] const SharedService& service() const { return service_; }

 private:
  SharedService service_;
};

class AsyncSkel final : public corvane::AsyncSkel {
 public:
  explicit AsyncSkel(SharedService service) : service_(std::move(service)) {}

  [[nodiscard]] corvane::SemVer api_version() const override;

 private:
  SharedService service_;
};

}  // namespace plugvigil_api_v1::svc
