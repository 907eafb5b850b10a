#pragma once
// The function table of the service interface, one for every API version: each version's
// Skel has the same functions with the same behaviour and differs only in its Service
// type, version text and log target. A skeleton type provides
//   kLogTarget, service() (a corvane::SharedService of its Service).
//
// Each handler logs its name at trace level, decodes the arguments when it takes any,
// calls the service under its lock and encodes the outcome (after the lock is released)
// in the request's content type.

#include <span>
#include <string_view>

#include "common/log.hpp"
#include "corvane/skel.hpp"

namespace plugvigil_api {

namespace detail {

template <typename SkelT>
corvane::Result<corvane::Bytes> publish_scan(SkelT& skel, std::span<const std::uint8_t> payload,
                                             std::string_view content_type) {
  logging::trace(SkelT::kLogTarget, "publish_scan");
  // The arguments are read only to refuse a request that does not carry a list.
  if (auto arguments = corvane::decode_arguments(payload, content_type); !arguments) {
    return std::unexpected(std::move(arguments.error()));
  }
  auto outcome = skel.service().lock()->publish_scan();
  return corvane::encode_outcome(outcome, content_type);
}

template <typename SkelT>
corvane::Result<corvane::Bytes> ping(SkelT& skel, std::span<const std::uint8_t>, std::string_view content_type) {
  logging::trace(SkelT::kLogTarget, "ping");
  auto outcome = skel.service().lock()->ping();
  return corvane::encode_outcome(outcome, content_type);
}

template <typename SkelT>
corvane::Result<corvane::Bytes> version(SkelT& skel, std::span<const std::uint8_t>, std::string_view content_type) {
  logging::trace(SkelT::kLogTarget, "version");
  auto outcome = skel.service().lock()->version();
  return corvane::encode_outcome(outcome, content_type);
}

}  // namespace detail

// Built on first use, once per skeleton type, and shared by all its instances.
template <typename SkelT>
const corvane::FunctionTable<SkelT>& service_functions() {
  static const corvane::FunctionTable<SkelT> table(SkelT::kLogTarget,
                                                   {
                                                       {"publish_scan", &detail::publish_scan<SkelT>},
                                                       {"ping", &detail::ping<SkelT>},
                                                       {"version", &detail::version<SkelT>},
                                                   });
  return table;
}

// The version text of a library as a semantic version; the texts are constants, so
// this cannot fail.
inline corvane::SemVer constant_version(std::string_view text) { return corvane::SemVer::parse(text).value(); }

}  // namespace plugvigil_api
