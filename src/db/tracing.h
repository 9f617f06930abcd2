// The tracing seam of the store. The system never starts a tracer: the
// default one discards every span. A process that wants traces passes its
// own Tracer to NewDB.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"

namespace pellomar::db {

struct SpanTag {
  std::string key;
  std::string value;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual void Finish() = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // `parent` is the span the caller's context carries, or nullptr.
  virtual std::shared_ptr<Span> StartSpan(std::string_view operation, const Span* parent,
                                          std::span<const SpanTag> tags) = 0;
};

// Discards everything.
class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> StartSpan(std::string_view operation, const Span* parent,
                                  std::span<const SpanTag> tags) override;
};

// The span a context carries (read with ctx.Value<CurrentSpan>()).
struct CurrentSpan {
  std::shared_ptr<Span> span;
};

// A started span with the context that carries it. Finishes the span when it
// goes out of scope, so every way out of an operation finishes it.
class ScopedSpan {
 public:
  ScopedSpan(std::shared_ptr<Span> span, Context ctx) : span_(std::move(span)), ctx_(std::move(ctx)) {}
  ~ScopedSpan() {
    if (span_) span_->Finish();
  }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  // For an operation that ends in a callback, which then holds the span.
  ScopedSpan(ScopedSpan&& o) noexcept : span_(std::move(o.span_)), ctx_(o.ctx_) {}

  const Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<Span> span_;
  Context ctx_;
};

// Starts the span of a store operation: "postgres.query" with the tags
// resource.name (the operation), span.type "sql" and db.system "postgresql",
// as a child of the span in `ctx`. Under the NoopTracer it starts none.
ScopedSpan StartDBSpan(Tracer& tracer, const Context& ctx, std::string_view operation);

}  // namespace pellomar::db
