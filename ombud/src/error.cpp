/*
 * Turns an Error into its display text: each kind has a fixed prefix before its detail, and the
 * kinds AlreadyCompressed, RpcTimeout and MissingReplyStatus print no detail at all. zero_mq takes
 * libzmq's message for the errno as the detail and also keeps the number itself.
 */
#include "ombud/error.hpp"

#include <zmq.h>

namespace ombud {

Error Error::zero_mq(int errnum) {
  Error error(Kind::ZeroMq, zmq_strerror(errnum));
  // The number is kept as well as the text, so callers can test zmq_errno() against EAGAIN and the
  // like instead of parsing the message.
  error.zmq_errno_ = errnum;
  return error;
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::ZeroMq: return "ZeroMq Error: " + detail_;
    case Kind::Io: return "I/O Error: " + detail_;
    case Kind::Utf8: return "Utf8 Error: " + detail_;
    case Kind::Json: return "JSON Error: " + detail_;
    case Kind::MsgPackEncode: return "MsgPack Serialization Error: " + detail_;
    case Kind::MsgPackDecode: return "MsgPack Deserialization Error: " + detail_;
    case Kind::Blob: return "Binary Serialization Error: " + detail_;
    case Kind::UnsupportedEncoding: return "Unsupported Encoding: " + detail_;
    case Kind::UnsupportedCompression: return "Unsupported Compression: " + detail_;
    case Kind::AlreadyCompressed: return "Already compressed";
    case Kind::RpcTimeout: return "RPC timeout";
    case Kind::RemoteFailure: return "Remote failure: " + detail_;
    case Kind::MissingReplyStatus: return "Missng reply status";
    case Kind::UnknownReplyStatus: return "Unknown reply status: " + detail_;
    case Kind::Other: return detail_;
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer; it prints
  // the bare detail.
  return detail_;
}

}  // namespace ombud
