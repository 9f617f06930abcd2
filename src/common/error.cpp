#include "common/error.h"

namespace pellomar {

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

std::string Error::Message() const {
  std::string out = text_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty() && !c->text_.empty()) out += ": ";
    out += c->text_;
  }
  return out;
}

Error Wrap(std::string_view context, Error cause) {
  Error e{std::string(context)};
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->OwnKind() == kind) return true;
  }
  return false;
}

Error NotFoundError(std::string message) { return Error(std::move(message), ErrorKind::kNotFound); }
Error NoRowsError(std::string message) { return Error(std::move(message), ErrorKind::kNoRows); }
Error InvalidInputError(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }
Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

int HttpStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    switch (e->OwnKind()) {
      case ErrorKind::kNotFound:
      case ErrorKind::kNoRows: return 404;
      case ErrorKind::kInvalidInput: return 400;
      case ErrorKind::kUnauthenticated: return 401;
      case ErrorKind::kForbidden: return 403;
      case ErrorKind::kConflict: return 409;
      case ErrorKind::kCancelled: return 499;
      case ErrorKind::kDeadlineExceeded: return 504;
      case ErrorKind::kUnavailable: return 503;
      case ErrorKind::kUnknown: break;
    }
  }
  return 500;
}

}  // namespace pellomar
