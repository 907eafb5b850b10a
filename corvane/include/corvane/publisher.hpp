#pragma once
// What publishing code is written against: hand over one message. The implementation
// for services inside an object adapter is ServicePublisher (corvane/service_publisher.hpp).

#include "corvane/error.hpp"
#include "corvane/message.hpp"

namespace corvane {

class Publisher {
 public:
  virtual ~Publisher() = default;

  // Takes the message over. Success means the message was accepted for publishing, not
  // that any bus has delivered it.
  [[nodiscard]] virtual Result<void> publish_msg(Message message) = 0;

 protected:
  Publisher() = default;
  Publisher(const Publisher&) = default;
  Publisher& operator=(const Publisher&) = default;
};

}  // namespace corvane
