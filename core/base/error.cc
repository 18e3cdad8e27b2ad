/*
 * Builds and inspects chains of errors. Wrap prefixes a step to the cause's text and keeps a
 * shared copy of the cause. Code and Is walk that chain from the outermost error inward.
 */
#include "core/base/error.h"

#include <cstring>

namespace varnok {

Error Error::Wrap(std::string_view step, const Error& cause) {
  // Wrap only gives a failure when the cause is a failure.
  if (cause.ok()) return Error();
  std::string msg(step);
  msg += ": ";
  msg += cause.message_;
  return Error(std::move(msg), std::make_shared<const Error>(cause), 0);
}

Error Error::FromErrno(std::string_view what, int errnum) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg), nullptr, errnum);
}

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The first non-zero errno found going inward is returned; Wrap stores 0, so a wrapped error
    // reports its cause's errno.
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The failed_ check keeps the empty error from matching an empty message.
    if (e->failed_ && e->message_ == message) return true;
  }
  return false;
}

}  // namespace varnok
