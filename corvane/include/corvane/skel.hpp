#pragma once
// Skeletons: the server-side end of an RPC interface. The object adapter holds them by
// key and calls invoke with the function name taken from the request topic; a skeleton
// decodes the arguments, calls the service object behind it under its lock and returns
// the encoded result. Replying is the adapter's business, not the skeleton's.
//
// The pieces every generated skeleton is made of live here too: the shared, locked
// service reference (SharedService), the function table built once per skeleton type
// (FunctionTable), and the handler steps (decode_arguments, encode_outcome).

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "corvane/error.hpp"
#include "corvane/message.hpp"
#include "corvane/semver.hpp"

namespace corvane {

namespace detail {
// The lock of one shared service object, whichever interface a handle names it by.
struct SharedServiceState {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};
}  // namespace detail

class Skel {
 public:
  Skel() = default;
  Skel(const Skel&) = delete;
  Skel& operator=(const Skel&) = delete;
  virtual ~Skel() = default;

  // The version of the API served; constant for a skeleton type.
  [[nodiscard]] virtual SemVer api_version() const = 0;
  // Calls `function` (exact, case-sensitive name) with the request's payload and content
  // type: the encoded result, the service's error, a decoding or encoding error, or
  // UnknownFunction. Called from the adapter's task, one call at a time per adapter.
  [[nodiscard]] virtual Result<Bytes> invoke(std::string_view function, const Message& request) = 0;
};

// The asynchronous counterpart; this system only asks it for its version.
class AsyncSkel {
 public:
  AsyncSkel() = default;
  AsyncSkel(const AsyncSkel&) = delete;
  AsyncSkel& operator=(const AsyncSkel&) = delete;
  virtual ~AsyncSkel() = default;

  [[nodiscard]] virtual SemVer api_version() const = 0;
};

using OwnedSkel = std::unique_ptr<Skel>;
using OwnedAsyncSkel = std::unique_ptr<AsyncSkel>;

// One service object behind one lock, shared by every holder of a handle: the service's
// own task and the skeletons of each API version. A handle of a derived service converts
// to a handle of any of its interfaces, sharing object and lock.
//
// A call that ends with an exception while holding the lock marks the object poisoned;
// later calls still get the lock (the flag only tells the owner at shutdown).
template <typename T>
class SharedService {
  using State = detail::SharedServiceState;

 public:
  // Exclusive access for one call.
  class Guard {
   public:
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_->poisoned = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class SharedService;
    Guard(State& state, T* object) : state_(&state), lock_(state.mutex), object_(object) {}
    State* state_;
    std::unique_lock<std::mutex> lock_;
    T* object_;
    int exceptions_ = std::uncaught_exceptions();
  };

  template <typename... Args>
  [[nodiscard]] static SharedService make(Args&&... args) {
    return SharedService(std::make_shared<State>(), std::make_shared<T>(std::forward<Args>(args)...));
  }

  template <typename U>
  requires std::convertible_to<U*, T*> SharedService(
      const SharedService<U>& other)  // NOLINT(google-explicit-constructor)
      : state_(other.state_), object_(other.object_) {}

  // Blocks the calling thread until the lock is free.
  [[nodiscard]] Guard lock() const { return Guard(*state_, object_.get()); }
  [[nodiscard]] bool is_poisoned() const { return state_->poisoned; }
  // How many handles share the object (for the owner's "am I the last one" check).
  [[nodiscard]] long use_count() const { return object_.use_count(); }
  // The object itself when this is the last handle and it is not poisoned; else nothing
  // and the handle stays as it is.
  [[nodiscard]] std::shared_ptr<T> take_if_sole() {
    if (object_.use_count() != 1 || is_poisoned()) return nullptr;
    state_.reset();
    return std::exchange(object_, nullptr);
  }

 private:
  template <typename U>
  friend class SharedService;
  SharedService(std::shared_ptr<State> state, std::shared_ptr<T> object)
      : state_(std::move(state)), object_(std::move(object)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<T> object_;
};

// The arguments of a call: empty when the payload is, otherwise the payload decoded in
// its content type as a list of values (the decoding error when it is not one).
[[nodiscard]] Result<std::vector<Value>> decode_arguments(std::span<const std::uint8_t> payload,
                                                          std::string_view content_type);

// A service operation's outcome as reply bytes: the value encoded in the content type,
// the unit value as what null encodes to (empty for JSON and MessagePack), or the
// service's error unchanged.
[[nodiscard]] Result<Bytes> encode_outcome(const Result<void>& outcome, std::string_view content_type);
template <typename T>
[[nodiscard]] Result<Bytes> encode_outcome(const Result<T>& outcome, std::string_view content_type) {
  if (!outcome) return std::unexpected(outcome.error());
  return serialize(*outcome, content_type);
}

// A skeleton type's functions by name, built once and shared by every instance. A
// handler takes the skeleton, the request's payload and its content type.
template <typename SkelT>
class FunctionTable {
 public:
  using Handler = Result<Bytes> (*)(SkelT&, std::span<const std::uint8_t> payload, std::string_view content_type);

  FunctionTable(std::string_view log_target, std::initializer_list<std::pair<std::string_view, Handler>> entries)
      : target_(log_target) {
    for (const auto& [name, handler] : entries) handlers_.emplace(std::string(name), handler);
  }

  // Looks `function` up (exact match) and runs its handler: trace "Matched command: "
  // first; an unknown name is logged at error level "Unknown function: " and is
  // UnknownFunction. An exception from a handler becomes General with its text, so no
  // exception reaches the adapter.
  [[nodiscard]] Result<Bytes> invoke(SkelT& skel, std::string_view function, const Message& request) const {
    const auto found = handlers_.find(std::string(function));
    if (found == handlers_.end()) {
      logging::error(target_, "Unknown function: {}", function);
      return std::unexpected(Error::unknown_function(std::string(function)));
    }
    logging::trace(target_, "Matched command: {}", function);
    try {
      return found->second(skel, request.payload, request.attr.content_type);
    } catch (const std::exception& e) {
      return std::unexpected(Error::general(e.what()));
    } catch (...) {
      return std::unexpected(Error::general("unknown exception in an RPC handler"));
    }
  }

 private:
  std::string_view target_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace corvane
