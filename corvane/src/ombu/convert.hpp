#pragma once
// Messages between the library's form and the local bus's form. The local bus carries a
// status but never a code: a code is folded into the status on the way out, and a
// status into a code on the way in, so that a reply's code survives as its sign.

#include <ombud/message.hpp>

#include "corvane/message.hpp"

namespace corvane::ombu {

// For sending: the status becomes the sign of the code when there is one (0 Ok,
// negative Error, positive Continue) and the code is dropped; timestamps keep whole
// microseconds.
[[nodiscard]] ombud::Message to_ombud(Message message);

// For delivering: without a code the status becomes the code (Error -1, Ok 0,
// Continue 1) and is removed; with a code both stay. Fails with Ombu when the timestamp
// lies outside the range of a Timestamp (negative or too large).
[[nodiscard]] Result<Message> from_ombud(ombud::Message message);

}  // namespace corvane::ombu
