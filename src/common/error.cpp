/*
 * Builds errors as chains in which each layer holds its own text and kind and shares an immutable
 * cause. Wrap puts a new layer on top, Message joins the texts from the outermost inwards, and Is
 * searches the same chain.
 */
#include "common/error.h"

namespace pellomar {

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

std::string Error::Message() const {
  std::string out = text_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // Empty layers leave no stray separator: "open" over "" over "denied" gives "open: denied".
    if (!out.empty() && !c->text_.empty()) out += ": ";
    out += c->text_;
  }
  return out;
}

Error Wrap(std::string_view context, Error cause) {
  // The new layer's own kind is kUnknown; Is still finds the cause's.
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

}  // namespace pellomar
