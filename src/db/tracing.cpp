/*
 * Starts spans for store operations and links them through the context: the new span's parent is
 * read from the caller's context, and the returned context carries the new span to nested
 * operations.
 */
#include "db/tracing.h"

namespace pellomar::db {

namespace {
class NoopSpan final : public Span {
 public:
  void Finish() override {}
};
}  // namespace

std::shared_ptr<Span> NoopTracer::StartSpan(std::string_view, const Span*, std::span<const SpanTag>) {
  return std::make_shared<NoopSpan>();
}

ScopedSpan StartDBSpan(Tracer& tracer, const Context& ctx, std::string_view operation) {
  // Nothing to record: no span, no tags, no context of its own per query.
  if (dynamic_cast<const NoopTracer*>(&tracer) != nullptr) return ScopedSpan(nullptr, ctx);
  const SpanTag tags[] = {
      {"resource.name", std::string(operation)},
      {"span.type", "sql"},
      {"db.system", "postgresql"},
  };
  auto parent = ctx.Value<CurrentSpan>();
  auto span = tracer.StartSpan("postgres.query", parent ? parent->span.get() : nullptr, tags);
  // Copies the shared pointer before the move below, so the context and the ScopedSpan both hold
  // the span.
  auto child = WithValue(ctx, std::make_shared<const CurrentSpan>(CurrentSpan{span}));
  return ScopedSpan(std::move(span), std::move(child));
}

}  // namespace pellomar::db
