// libpq's calls as the store makes them: through pointers taken from the
// library at the first call (common/lazy_library.h), so that a program that
// never reaches the store never loads libpq and what it brings. Include it
// after libpq's own headers, in the store's sources only: each call below
// becomes a call through its pointer.
#pragma once

#include <libpq-events.h>
#include <libpq-fe.h>

namespace pellomar::db::libpq {

// The single list of loaded calls. Calls turns it into fields and Get() turns it into look-ups by
// the same name, so a field and the symbol behind it cannot drift apart. A new call needs an entry
// here and a forwarding macro below. With the macro alone the code does not compile, as Calls has
// no such field; with the entry alone callers still name libpq's own function, which the program
// must then link.
#define PELLOMAR_LIBPQ_CALLS(X) \
  X(PQcancel) \
  X(PQclear) \
  X(PQcmdTuples) \
  X(PQconnectPoll) \
  X(PQconnectStartParams) \
  X(PQconninfoFree) \
  X(PQconninfoParse) \
  X(PQconsumeInput) \
  X(PQerrorMessage) \
  X(PQfformat) \
  X(PQfinish) \
  X(PQflush) \
  X(PQfreeCancel) \
  X(PQfreemem) \
  X(PQftype) \
  X(PQgetCancel) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQinstanceData) \
  X(PQisBusy) \
  X(PQntuples) \
  X(PQregisterEventProc) \
  X(PQresultErrorField) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsendPrepare) \
  X(PQsendQuery) \
  X(PQsendQueryParams) \
  X(PQsendQueryPrepared) \
  X(PQsetInstanceData) \
  X(PQsetNoticeProcessor) \
  X(PQsetnonblocking) \
  X(PQsocket) \
  X(PQstatus) \
  X(PQtransactionStatus)

// Each pointer has the exact type of the header's declaration, so arguments and results are
// checked as in a direct call. The fields have no initialiser: Get() assigns each one before it
// hands the table out.
struct Calls {
// For PQclear this gives a field PQclear of type decltype(&::PQclear); the leading :: picks
// libpq's global function, not the field being declared.
#define PELLOMAR_LIBPQ_FIELD(f) decltype(&::f) f;
  PELLOMAR_LIBPQ_CALLS(PELLOMAR_LIBPQ_FIELD)
#undef PELLOMAR_LIBPQ_FIELD
};

// Loaded once, on the first call.
const Calls& Get();

}  // namespace pellomar::db::libpq

// PQcancel(c) becomes Get().PQcancel(c): a macro is not replaced again inside its own expansion,
// so the inner name reaches the field. Only a name followed by a parenthesis is replaced; a bare
// PQclear, say as a deleter, still means libpq's own function and needs it linked. The headers
// above must be read before these definitions, or a prototype such as that of PQfinish would
// itself be rewritten as a call.
#define PQcancel(...) (::pellomar::db::libpq::Get().PQcancel(__VA_ARGS__))
#define PQclear(...) (::pellomar::db::libpq::Get().PQclear(__VA_ARGS__))
#define PQcmdTuples(...) (::pellomar::db::libpq::Get().PQcmdTuples(__VA_ARGS__))
#define PQconnectPoll(...) (::pellomar::db::libpq::Get().PQconnectPoll(__VA_ARGS__))
#define PQconnectStartParams(...) (::pellomar::db::libpq::Get().PQconnectStartParams(__VA_ARGS__))
#define PQconninfoFree(...) (::pellomar::db::libpq::Get().PQconninfoFree(__VA_ARGS__))
#define PQconninfoParse(...) (::pellomar::db::libpq::Get().PQconninfoParse(__VA_ARGS__))
#define PQconsumeInput(...) (::pellomar::db::libpq::Get().PQconsumeInput(__VA_ARGS__))
#define PQerrorMessage(...) (::pellomar::db::libpq::Get().PQerrorMessage(__VA_ARGS__))
#define PQfformat(...) (::pellomar::db::libpq::Get().PQfformat(__VA_ARGS__))
#define PQfinish(...) (::pellomar::db::libpq::Get().PQfinish(__VA_ARGS__))
#define PQflush(...) (::pellomar::db::libpq::Get().PQflush(__VA_ARGS__))
#define PQfreeCancel(...) (::pellomar::db::libpq::Get().PQfreeCancel(__VA_ARGS__))
#define PQfreemem(...) (::pellomar::db::libpq::Get().PQfreemem(__VA_ARGS__))
#define PQftype(...) (::pellomar::db::libpq::Get().PQftype(__VA_ARGS__))
#define PQgetCancel(...) (::pellomar::db::libpq::Get().PQgetCancel(__VA_ARGS__))
#define PQgetResult(...) (::pellomar::db::libpq::Get().PQgetResult(__VA_ARGS__))
#define PQgetisnull(...) (::pellomar::db::libpq::Get().PQgetisnull(__VA_ARGS__))
#define PQgetlength(...) (::pellomar::db::libpq::Get().PQgetlength(__VA_ARGS__))
#define PQgetvalue(...) (::pellomar::db::libpq::Get().PQgetvalue(__VA_ARGS__))
#define PQinstanceData(...) (::pellomar::db::libpq::Get().PQinstanceData(__VA_ARGS__))
#define PQisBusy(...) (::pellomar::db::libpq::Get().PQisBusy(__VA_ARGS__))
#define PQntuples(...) (::pellomar::db::libpq::Get().PQntuples(__VA_ARGS__))
#define PQregisterEventProc(...) (::pellomar::db::libpq::Get().PQregisterEventProc(__VA_ARGS__))
#define PQresultErrorField(...) (::pellomar::db::libpq::Get().PQresultErrorField(__VA_ARGS__))
#define PQresultErrorMessage(...) (::pellomar::db::libpq::Get().PQresultErrorMessage(__VA_ARGS__))
#define PQresultStatus(...) (::pellomar::db::libpq::Get().PQresultStatus(__VA_ARGS__))
#define PQsendPrepare(...) (::pellomar::db::libpq::Get().PQsendPrepare(__VA_ARGS__))
#define PQsendQuery(...) (::pellomar::db::libpq::Get().PQsendQuery(__VA_ARGS__))
#define PQsendQueryParams(...) (::pellomar::db::libpq::Get().PQsendQueryParams(__VA_ARGS__))
#define PQsendQueryPrepared(...) (::pellomar::db::libpq::Get().PQsendQueryPrepared(__VA_ARGS__))
#define PQsetInstanceData(...) (::pellomar::db::libpq::Get().PQsetInstanceData(__VA_ARGS__))
#define PQsetNoticeProcessor(...) (::pellomar::db::libpq::Get().PQsetNoticeProcessor(__VA_ARGS__))
#define PQsetnonblocking(...) (::pellomar::db::libpq::Get().PQsetnonblocking(__VA_ARGS__))
#define PQsocket(...) (::pellomar::db::libpq::Get().PQsocket(__VA_ARGS__))
#define PQstatus(...) (::pellomar::db::libpq::Get().PQstatus(__VA_ARGS__))
#define PQtransactionStatus(...) (::pellomar::db::libpq::Get().PQtransactionStatus(__VA_ARGS__))
