/*
 * Scores how far a session ran without a human typing, by blending five sub-scores into one number
 * from 0 to 1, and adds up spend by the kind that results. Judge does all the arithmetic and
 * leaves a Verdict; Explain words that Verdict without going back to the session, so a summary
 * builds text only for the sessions it lists. Some thresholds appear in both functions and must
 * change together. The internal summary matches sessions, costs and verdicts by index, and the
 * public one builds them in that order.
 */
#include "analyzer/classifier.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analyzer/internal.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace internal {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Message types are interned: each test of a type is a pointer comparison.
struct MessageTypes {
  Interned user{"user"}, human{"human"}, assistant{"assistant"}, toolResult{"tool_result"};
};

const MessageTypes& messageTypes() {
  static const MessageTypes kTypes;
  return kTypes;
}

}  // namespace

// Sessions of zero or one message return before any scoring: they keep the default kind, which the
// tests expect to be interactive, with a score of 0 and a fixed confidence.
Verdict Judge(const parser::Session& s) {
  Verdict v;
  const std::size_t n = s.Messages.size();
  v.messages = n;
  if (n == 0) {
    v.confidence = 1.0;
    return v;
  }
  if (n == 1) {
    v.confidence = 0.9;
    return v;
  }

  // One pass gives the counts and the longest non-human run.
  const MessageTypes& types = messageTypes();
  std::int64_t human = 0, assistant = 0, toolResults = 0, run = 0, streak = 0;
  for (const parser::Message& m : s.Messages) {
    if (m.Type == types.user || m.Type == types.human) {
      ++human;
      streak = std::max(streak, run);
      run = 0;
      continue;
    }
    // Every non-human type lengthens the run, even one counted in neither total below; such a
    // message still adds to n and so lowers the density.
    ++run;
    if (m.Type == types.assistant) {
      ++assistant;
    } else if (m.Type == types.toolResult) {
      ++toolResults;
    }
  }
  // A run that reaches the end of the session has no human message after it to close it, so it is
  // compared here.
  streak = std::max(streak, run);

  const double dn = static_cast<double>(n);
  // With no human message the message count stands in for the ratio, which avoids dividing by
  // zero: ten assistant messages give 10.
  v.ratio = human == 0 ? dn : static_cast<double>(assistant + toolResults) / static_cast<double>(human);
  v.density = static_cast<double>(toolResults) / dn;
  v.streak = streak;
  v.outputRatio = s.Usage.InputTokens < 1
                      ? 0
                      : static_cast<double>(s.Usage.OutputTokens) / static_cast<double>(s.Usage.InputTokens);
  v.humanShare = static_cast<double>(human) / dn;

  const double r = v.ratio;
  // Sub-scores jump at the band edges and are linear only below the lowest one: a ratio of 2 gives
  // 0.4, 3 gives 0.5 and 4 gives 0.8.
  const double s1 = r >= 8 ? 1.0 : r >= 4 ? 0.8 : r >= 2.5 ? 0.5 : clamp01(r / 5);
  const double d = v.density;
  const double s2 = d >= 0.4 ? 1.0 : d >= 0.25 ? 0.7 : d >= 0.1 ? 0.4 : 2.5 * d;
  const double sl = static_cast<double>(streak);
  const double s3 = streak >= 20 ? 1.0 : streak >= 10 ? 0.8 : streak >= 5 ? 0.5 : sl / 10;
  const double o = v.outputRatio;
  const double s4 = o >= 1 ? 1.0 : o >= 0.5 ? 0.6 : o;
  // Falls to 0 once humans write 40% of the messages; a share of 0.2 gives 0.5.
  const double s5 = clamp01(1 - 2.5 * v.humanShare);

  // The weights add up to 1, keeping the score on the scale of its parts. Ratio 24, density 0.48,
  // streak 24, output ratio 0.3 and human share 0.04 give 0.25 + 0.25 + 0.2 + 0.03 + 0.18 = 0.91.
  v.score = clamp01(0.25 * s1 + 0.25 * s2 + 0.2 * s3 + 0.1 * s4 + 0.2 * s5);
  if (v.score >= 0.65) {
    v.kind = SessionKind::kAgentic;
    // Runs from 0.6 at the threshold to 0.999 at a score of 1; the interactive branch mirrors it
    // down to 0.
    v.confidence = clamp01(0.6 + 1.14 * (v.score - 0.65));
  } else if (v.score <= 0.35) {
    v.kind = SessionKind::kInteractive;
    v.confidence = clamp01(0.6 + 1.14 * (0.35 - v.score));
  } else {
    v.kind = SessionKind::kMixed;
    v.confidence = clamp01(0.5 + 2 * std::abs(v.score - 0.5));
  }
  return v;
}

SessionClassification Explain(const Verdict& v) {
  SessionClassification c;
  c.Type = v.kind == SessionKind::kAgentic ? "agentic" : v.kind == SessionKind::kInteractive ? "interactive" : "mixed";
  c.Confidence = v.confidence;
  c.AgenticScore = v.score;
  // Must come before the bands: the unset measures of an unscored session would otherwise read as
  // a low ratio and minimal tool use.
  if (v.messages == 0) {
    c.Indicators = {"no messages in session"};
    return c;
  }
  if (v.messages == 1) {
    c.Indicators = {"single message session"};
    return c;
  }
  // Indicators are added in a fixed order, ratio, density, streak, output, human share, and the
  // tests pick them by position. Middle values add nothing, such as a ratio from 1.5 up to 4.
  auto& ind = c.Indicators;
  if (v.ratio >= 8) {
    ind.push_back(sprintf("very high assistant-to-human ratio (%.1f:1)", v.ratio));
  } else if (v.ratio >= 4) {
    ind.push_back(sprintf("high assistant-to-human ratio (%.1f:1)", v.ratio));
  } else if (v.ratio < 1.5) {
    ind.push_back(sprintf("low assistant-to-human ratio (%.1f:1)", v.ratio));
  }
  if (v.density >= 0.4) {
    ind.push_back(sprintf("very high tool use density (%.0f%%)", v.density * 100));
  } else if (v.density >= 0.25) {
    ind.push_back(sprintf("high tool use density (%.0f%%)", v.density * 100));
  } else if (v.density < 0.05) {
    ind.emplace_back("minimal tool use");
  }
  if (v.streak >= 20) {
    ind.push_back(sprintf("long autonomous streak (%d consecutive non-human messages)", v.streak));
  } else if (v.streak >= 10) {
    ind.push_back(sprintf("moderate autonomous streak (%d consecutive non-human messages)", v.streak));
  } else if (v.streak <= 2) {
    ind.emplace_back("short back-and-forth exchanges");
  }
  if (v.outputRatio >= 1) {
    ind.push_back(sprintf("high output-to-input ratio (%.2f)", v.outputRatio));
  }
  if (v.humanShare <= 0.1) {
    ind.push_back(sprintf("very few human messages (%.0f%%)", v.humanShare * 100));
  } else if (v.humanShare >= 0.4) {
    ind.push_back(sprintf("frequent human interaction (%.0f%%)", v.humanShare * 100));
  }
  if (ind.empty()) ind.emplace_back("mixed signals");
  return c;
}

// Needs a cost and a verdict for each session, at the same index; the lengths are not checked
// here.
AgenticSummary ComputeAgenticSummary(SessionRefs sessions, std::span<const double> costs,
                                     std::span<const Verdict> verdicts) {
  AgenticSummary out;
  if (sessions.empty()) return out;

  struct Candidate {
    std::size_t index;
    Verdict verdict;
  };
  std::vector<Candidate> agentic;
  double total = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const Verdict& v = verdicts[i];
    const double cost = costs[i];
    total += cost;
    switch (v.kind) {
      case SessionKind::kAgentic:
        ++out.AgenticSessionCount;
        out.AgenticSpend += cost;
        agentic.push_back({i, v});
        break;
      case SessionKind::kInteractive:
        ++out.InteractiveSessionCount;
        out.InteractiveSpend += cost;
        break;
      case SessionKind::kMixed:
        ++out.MixedSessionCount;
        out.MixedSpend += cost;
        break;
    }
  }
  if (total > 0) {
    out.AgenticPctOfSpend = out.AgenticSpend / total * 100;
    out.InteractivePctOfSpend = out.InteractiveSpend / total * 100;
  }
  // Leaves the list unset, not empty, when no session is agentic.
  if (agentic.empty()) return out;

  // Dearest first; equal costs keep input order so the output is stable.
  KeepTop(agentic, 5, [&](const Candidate& a, const Candidate& b) {
    if (costs[a.index] != costs[b.index]) return costs[a.index] > costs[b.index];
    return a.index < b.index;
  });
  auto& top = out.TopAgenticSessions.emplace();
  top.reserve(agentic.size());
  for (const Candidate& c : agentic) {
    top.push_back({Summarize(*sessions[c.index], costs[c.index]), Explain(c.verdict)});
  }
  return out;
}

}  // namespace internal

SessionClassification ClassifySession(const parser::Session& s) { return internal::Explain(internal::Judge(s)); }

AgenticSummary ComputeAgenticSummary(const std::vector<parser::Session>& sessions, const CostCalculator& calc) {
  const auto refs = internal::RefsOf(sessions);
  std::vector<double> costs;
  std::vector<internal::Verdict> verdicts;
  costs.reserve(sessions.size());
  verdicts.reserve(sessions.size());
  for (const auto& s : sessions) {
    costs.push_back(calc.CalculateSessionWithRuns(s));
    verdicts.push_back(internal::Judge(s));
  }
  return internal::ComputeAgenticSummary(refs, costs, verdicts);
}

}  // namespace pellomar::analyzer
