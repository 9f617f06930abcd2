// The three shapes of a digest: Slack blocks, an HTML mail, terminal text.
#include <string_view>

#include "common/json_writer.h"
#include "common/strings.h"
#include "notify/digest.h"

namespace pellomar::notify {

namespace {

// Indexed from zero, while shortDate gets months counted from 1.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Subtracts 1 from the month to find its name, so month 3 reads index 2 and gives "Mar 7" for the
// seventh; the remainder keeps a month above 12 inside the table. The year is not shown.
std::string shortDate(const Instant& t) {
  const CivilTime c = t.Civil();
  return sprintf("%s %d", kMonths[(c.month - 1) % 12], c.day);
}

std::string periodText(const DigestData& d) { return shortDate(d.PeriodStart) + " - " + shortDate(d.PeriodEnd); }

// Falls back to the address when the name is empty. The result refers into m, so it must not
// outlive the member it came from.
const std::string& memberName(const MemberDigest& m) { return m.Name.empty() ? m.Email : m.Name; }

// Decides whether the cost section appears at all. Without this check a digest with no top names
// would get a Slack section with neither text nor fields, or a mail heading over an empty list.
bool hasTopNames(const DigestData& d) { return !d.TopProvider.empty() || !d.TopModel.empty() || !d.TopProject.empty(); }

// Tips carry Slack's asterisks for bold, which mail and terminal would print as they are. Every
// asterisk goes, paired or not: "*Cache* more *reads*" becomes "Cache more reads".
std::string withoutAsterisks(std::string_view s) { return ReplaceAll(s, "*", ""); }

// --- Slack ---

// Slack reads "&", "<" and ">" as control sequences in mrkdwn and in the
// fallback text: "<!channel>" from a member's name would ping everyone, so
// every name goes through EscapeMarkup.

SlackText mrkdwn(std::string text) { return {"mrkdwn", std::move(text)}; }
SlackBlock header(std::string text) { return {"header", SlackText{"plain_text", std::move(text)}, {}}; }
// The text is read as mrkdwn, so callers must escape the values they put in it beforehand; the
// asterisks of their own labels have to stay unescaped.
SlackBlock section(std::string text) { return {"section", mrkdwn(std::move(text)), {}}; }
// Also a "section", but with a list of short texts in place of the single one. WriteJson tells the
// two apart by which part is filled.
SlackBlock fields(std::vector<SlackText> f) { return {"section", std::nullopt, std::move(f)}; }
SlackBlock divider() { return {"divider", std::nullopt, {}}; }

SlackMessage slackLocal(const DigestData& d) {
  SlackMessage m;
  // This line stands outside the blocks, as the fallback for places that cannot show them, such as
  // a notification. It reads like "$12.50 spent (up 25%), 42 sessions".
  m.Text = sprintf("Pellomar Weekly Digest: $%.2f spent (%s), %d sessions", d.TotalSpend, EscapeMarkup(d.SpendTrend),
                   d.TotalSessions);
  m.Blocks.push_back(header("Pellomar Weekly Digest"));
  m.Blocks.push_back(section("*Period:* " + periodText(d)));
  m.Blocks.push_back(divider());
  m.Blocks.push_back(fields({
      mrkdwn(sprintf("*Total Spend*\n$%.2f", d.TotalSpend)),
      mrkdwn(sprintf("*Trend*\n%s %s", EscapeMarkup(d.TrendEmoji), EscapeMarkup(d.SpendTrend))),
      mrkdwn(sprintf("*Sessions*\n%d", d.TotalSessions)),
      mrkdwn(sprintf("*Messages*\n%d", d.TotalMessages)),
  }));
  if (hasTopNames(d)) {
    std::vector<SlackText> top;
    // Each row pairs its format with a pointer to a string inside d and the cost, so no name is
    // copied. The pointers hold because d outlives the loop.
    const std::pair<const char*, std::pair<const std::string*, double>> rows[] = {
        {"*Top Provider*\n%s ($%.2f)", {&d.TopProvider, d.TopProviderCost}},
        {"*Top Model*\n%s ($%.2f)", {&d.TopModel, d.TopModelCost}},
        {"*Top Project*\n%s ($%.2f)", {&d.TopProject, d.TopProjectCost}},
    };
    for (const auto& [format, value] : rows) {
      // A row is dropped by its empty name alone, whatever its cost. With just the project "solo"
      // at 1, the block has one field, "solo ($1.00)".
      if (!value.first->empty()) top.push_back(mrkdwn(sprintf(format, EscapeMarkup(*value.first), value.second)));
    }
    m.Blocks.push_back(divider());
    m.Blocks.push_back(fields(std::move(top)));
  }
  if (!d.TopTip.empty()) {
    m.Blocks.push_back(divider());
    // The tip is escaped but keeps its asterisks, which Slack turns into bold; the other two forms
    // strip them.
    m.Blocks.push_back(section(":bulb: *Top Optimization Tip*\n" + EscapeMarkup(d.TopTip)));
  }
  return m;
}

// The team form puts people in the place of cost drivers: top names and tip are not shown here
// even when they are set.
SlackMessage slackTeam(const DigestData& d) {
  SlackMessage m;
  m.Text = sprintf("%s Weekly Digest: $%.2f team spend, %d sessions", EscapeMarkup(d.TeamName), d.TeamTotalSpend,
                   d.TotalSessions);
  // A plain_text header is shown literally by Slack: no escaping there.
  m.Blocks.push_back(header(d.TeamName + " \u2014 Weekly Digest"));
  m.Blocks.push_back(section("*Period:* " + periodText(d)));
  m.Blocks.push_back(divider());
  m.Blocks.push_back(fields({
      mrkdwn(sprintf("*Team Total Spend*\n$%.2f", d.TeamTotalSpend)),
      mrkdwn(sprintf("*Total Sessions*\n%d", d.TotalSessions)),
      mrkdwn(sprintf("*Biggest Spender*\n%s ($%.2f)", EscapeMarkup(d.BiggestSpender), d.BiggestSpenderAmt)),
      mrkdwn(sprintf("*Most Efficient*\n%s", EscapeMarkup(d.MostEfficient))),
  }));
  // Members is optional, and an unset list and an empty one both leave the breakdown out, divider
  // included.
  if (d.Members && !d.Members->empty()) {
    // At most ten rows go into this one section, in the order of d.Members. The mail and terminal
    // forms list every member.
    constexpr std::size_t kShown = 10;
    std::string text = "*Per-Member Breakdown*\n";
    for (std::size_t i = 0; i < d.Members->size() && i < kShown; ++i) {
      const MemberDigest& mem = (*d.Members)[i];
      // The amount is padded to seven characters inside a code span, whose fixed-width type keeps
      // the column straight: 3.2 prints as three spaces and "3.20". From 10000.00 on, an amount is
      // wider than that and shifts its row.
      text += sprintf("`$%7.2f` | %3d sessions | %s\n", mem.TotalCost, mem.Sessions, EscapeMarkup(memberName(mem)));
    }
    // The test comes before the subtraction because sizes are unsigned and would wrap below zero.
    // Twelve members give "2 more", ten give no line.
    if (d.Members->size() > kShown) text += sprintf("_...and %d more members_\n", d.Members->size() - kShown);
    m.Blocks.push_back(divider());
    m.Blocks.push_back(section(std::move(text)));
  }
  return m;
}

// --- Mail ---

constexpr std::string_view kDocOpen =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;background:#0d1117;"
    "color:#c9d1d9;padding:24px;\">"
    "<div style=\"max-width:600px;margin:0 auto;background:#161b22;border-radius:12px;padding:24px;"
    "border:1px solid #30363d;\">";
// Ends the card div that kDocOpen leaves open, so both mail builders must append it last.
constexpr std::string_view kDocClose = "</div></body></html>";
constexpr std::string_view kRule = "<hr style=\"border:none;border-top:1px solid #30363d;margin:16px 0;\">";
constexpr std::string_view kCell = "text-align:right;padding:4px 8px;";

// The title goes in as it stands, since the caller escapes it: the local mail passes a fixed text,
// the team mail an escaped team name.
void titleAndPeriod(std::string& out, std::string_view escapedTitle, const DigestData& d) {
  out += "<h1 style=\"color:#58a6ff;margin:0 0 4px;\">";
  out += escapedTitle;
  out += "</h1><p style=\"color:#8b949e;margin:0 0 16px;\">";
  out += EscapeHTML(periodText(d));
  out += "</p>";
  out += kRule;
}

// Labels and values are escaped here, so callers pass them raw; escaping them earlier too would
// turn "&" into "&amp;amp;". The size is written straight into the style and must be a CSS length.
void figures(std::string& out, const std::pair<std::string, std::string> (&cells)[4], std::string_view valueSize) {
  out += "<table style=\"width:100%;border-collapse:collapse;\"><tr>";
  for (const auto& [label, value] : cells) {
    out += R"(<td style="text-align:center;padding:8px;"><div style="color:#8b949e;font-size:12px;">)";
    out += EscapeHTML(label);
    out += "</div><div style=\"color:#f0f6fc;font-size:";
    out += valueSize;
    out += ";font-weight:600;\">";
    out += EscapeHTML(value);
    out += "</div></td>";
  }
  out += "</tr></table>";
}

// Draws the rule above itself, so callers add no divider. The text is not escaped, which suits the
// fixed titles passed to it.
void heading(std::string& out, std::string_view text) {
  out += kRule;
  out += "<h3 style=\"color:#58a6ff;margin:0 0 8px;\">";
  out += text;
  out += "</h3>";
}

std::string emailLocal(const DigestData& d) {
  std::string out(kDocOpen);
  titleAndPeriod(out, "Pellomar Weekly Digest", d);
  figures(out,
          {{"Total Spend", sprintf("$%.2f", d.TotalSpend)},
           {"Trend", d.SpendTrend},
           {"Sessions", sprintf("%d", d.TotalSessions)},
           {"Messages", sprintf("%d", d.TotalMessages)}},
          "20px");
  if (hasTopNames(d)) {
    heading(out, "Cost Drivers");
    out += "<ul style=\"padding-left:20px;margin:0;\">";
    const std::pair<const char*, std::pair<const std::string*, double>> rows[] = {
        {"Top Provider: ", {&d.TopProvider, d.TopProviderCost}},
        {"Top Model: ", {&d.TopModel, d.TopModelCost}},
        {"Top Project: ", {&d.TopProject, d.TopProjectCost}},
    };
    for (const auto& [label, value] : rows) {
      if (value.first->empty()) continue;
      out += "<li>";
      out += label;
      // Only the name needs escaping in this row: the label is a fixed text and the cost is
      // formatted from a number.
      out += "<strong>" + EscapeHTML(*value.first) + "</strong>";
      out += sprintf(" ($%.2f)</li>", value.second);
    }
    out += "</ul>";
  }
  if (!d.TopTip.empty()) {
    heading(out, "Top Optimization Tip");
    // The asterisks go first, then the rest is escaped, so "*Use <b>*" ends as "Use &lt;b&gt;".
    out += "<p style=\"margin:0;\">" + EscapeHTML(withoutAsterisks(d.TopTip)) + "</p>";
  }
  out += kDocClose;
  return out;
}

std::string emailTeam(const DigestData& d) {
  std::string out(kDocOpen);
  // The joined title is a temporary, which the view parameter may refer to because it lives until
  // the call is over; by then its characters are in out.
  titleAndPeriod(out, EscapeHTML(d.TeamName) + " \u2014 Weekly Digest", d);
  // Two of the four values are names here. They are passed raw because figures does the escaping.
  figures(out,
          {{"Team Spend", sprintf("$%.2f", d.TeamTotalSpend)},
           {"Sessions", sprintf("%d", d.TotalSessions)},
           {"Biggest Spender", d.BiggestSpender},
           {"Most Efficient", d.MostEfficient}},
          "14px");
  if (d.Members && !d.Members->empty()) {
    heading(out, "Per-Member Breakdown");
    out += R"(<table style="width:100%;border-collapse:collapse;font-size:13px;"><tr style="color:#8b949e;">)";
    out += "<th style=\"text-align:left;padding:4px 8px;\">Member</th>";
    // The headings share kCell with the number cells below, so each stays right-aligned over its
    // column.
    for (std::string_view h : {"Cost", "Sessions", "$/Session"}) {
      out += sprintf("<th style=\"%s\">%s</th>", kCell, h);
    }
    out += "</tr>";
    for (const MemberDigest& m : *d.Members) {
      out += "<tr><td style=\"padding:4px 8px;\">" + EscapeHTML(memberName(m)) + "</td>";
      out += sprintf("<td style=\"%s\">$%.2f</td>", kCell, m.TotalCost);
      out += sprintf("<td style=\"%s\">%d</td>", kCell, m.Sessions);
      // The cost per session is printed as it was handed over. Nothing is divided here, so a
      // member with zero sessions needs no special case.
      out += sprintf("<td style=\"%s\">$%.2f</td></tr>", kCell, m.CostPerSession);
    }
    out += "</table>";
  }
  out += kDocClose;
  return out;
}

// --- Terminal ---

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kWhite = "\x1b[97m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";

// The closing code resets all attributes, not just this colour, so coloured pieces must not be
// nested: text after an inner piece would lose the outer colour.
std::string color(std::string_view code, std::string_view text) {
  std::string out(code);
  out += text;
  out += "\x1b[0m";
  return out;
}

// Takes a string as the unit because the rule characters need several bytes each in UTF-8, which a
// single char cannot hold. A count of zero or less gives an empty string.
std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Built once on first use and kept until the program ends, so the reference stays valid. Indent
// and line break are part of the rule.
const std::string& heavyRule() {
  static const std::string rule = "  " + repeated("\u2550", 23) + "\n";
  return rule;
}
const std::string& lightRule() {
  static const std::string rule = "  " + repeated("\u2500", 19) + "\n";
  return rule;
}

// The title must bring its own indent and line break, since the rule is appended directly after
// it.
void terminalTitle(std::string& out, std::string_view title) {
  out += "\n";
  out += color(kCyan, title);
  out += color(kGrey, heavyRule());
}

void terminalHeading(std::string& out, std::string_view title) {
  out += color(kCyan, title);
  out += color(kGrey, lightRule());
}

std::string terminalLocal(const DigestData& d) {
  std::string out;
  terminalTitle(out, "  Pellomar Weekly Digest\n");
  out += sprintf("  Period: %s\n\n", periodText(d));
  // Only the amount is coloured, and the label is padded by hand: a width applied to the coloured
  // text would count the invisible codes too.
  out += sprintf("  Total Spend:  %s\n", color(kWhite, sprintf("$%.2f", d.TotalSpend)));
  // Red marks rising spend, found by the prefix "up". Everything else is green, including "flat"
  // and "no usage", so a change to the trend's wording has to keep that prefix.
  out += sprintf("  Trend:        %s vs previous week\n",
                 color(HasPrefix(d.SpendTrend, "up") ? kRed : kGreen, d.SpendTrend));
  out += sprintf("  Sessions:     %d\n  Messages:     %d\n\n", d.TotalSessions, d.TotalMessages);
  if (hasTopNames(d)) {
    terminalHeading(out, "  Cost Drivers\n");
    if (!d.TopProvider.empty()) out += sprintf("  Provider:  %s ($%.2f)\n", d.TopProvider, d.TopProviderCost);
    if (!d.TopModel.empty()) out += sprintf("  Model:     %s ($%.2f)\n", d.TopModel, d.TopModelCost);
    if (!d.TopProject.empty()) out += sprintf("  Project:   %s ($%.2f)\n", d.TopProject, d.TopProjectCost);
    out += "\n";
  }
  if (!d.TopTip.empty()) {
    terminalHeading(out, "  Top Optimization Tip\n");
    out += sprintf("  %s\n\n", withoutAsterisks(d.TopTip));
  }
  return out;
}

std::string terminalTeam(const DigestData& d) {
  std::string out;
  terminalTitle(out, sprintf("  %s \u2014 Weekly Digest\n", d.TeamName));
  out += sprintf("  Period: %s\n\n", periodText(d));
  out += sprintf("  Team Spend:      %s\n", color(kWhite, sprintf("$%.2f", d.TeamTotalSpend)));
  out += sprintf("  Sessions:        %d\n", d.TotalSessions);
  out += sprintf("  Biggest Spender: %s ($%.2f)\n", d.BiggestSpender, d.BiggestSpenderAmt);
  out += sprintf("  Most Efficient:  %s\n\n", d.MostEfficient);
  if (d.Members && !d.Members->empty()) {
    terminalHeading(out, "  Per-Member Breakdown\n");
    for (const MemberDigest& m : *d.Members) {
      out += sprintf("  $%7.2f | %3d sessions | %s\n", m.TotalCost, m.Sessions, memberName(m));
    }
    out += "\n";
  }
  return out;
}

// Writes one object wherever the writer stands, so it serves both as the value after a key and as
// an item of an array.
void writeText(JsonWriter& w, const SlackText& t) {
  w.BeginObject().Field("type", t.Type).Field("text", t.Text).EndObject();
}

}  // namespace

void WriteJson(JsonWriter& w, const SlackMessage& m) {
  w.BeginObject();
  w.Field("text", m.Text);
  w.Key("blocks").BeginArray();
  for (const SlackBlock& b : m.Blocks) {
    w.BeginObject().Field("type", b.Type);
    // A missing text or an empty field list leaves its key out instead of writing null or an empty
    // array, so a divider comes out with nothing but its type.
    if (b.Text) writeText(w.Key("text"), *b.Text);
    if (!b.Fields.empty()) {
      w.Key("fields").BeginArray();
      for (const SlackText& f : b.Fields) writeText(w, f);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Result<std::string> EncodeJson(const SlackMessage& m) {
  JsonWriter w;
  WriteJson(w, m);
  return w.Finish();
}

// The team name alone picks the form, here as in the mail and terminal versions, so one digest has
// the same form in all three. Members without a team name still give the local one.
SlackMessage FormatSlackDigest(const DigestData& d) { return d.TeamName.empty() ? slackLocal(d) : slackTeam(d); }

// The subject is plain text, so its values are not HTML-escaped; the body builders escape their
// own.
EmailDigest FormatEmailDigest(const DigestData& d) {
  if (d.TeamName.empty()) {
    return {sprintf("Pellomar Weekly Digest: $%.2f (%s)", d.TotalSpend, d.SpendTrend), emailLocal(d)};
  }
  return {sprintf("%s Weekly Digest: $%.2f team spend", d.TeamName, d.TeamTotalSpend), emailTeam(d)};
}

namespace {

// The text without its colour codes, for a pipe or a file.
std::string withoutColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Checks that a next character exists before reading it. In "\x1b[36mHi" the code starts at 0
    // and its "m" is at 4, so the loop's own step resumes at 5 with "H". A start with no "m" after
    // it is kept as text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t end = text.find('m', i + 2);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string FormatTerminalDigest(const DigestData& d, bool colour) {
  // The coloured text is built in either case and stripped afterwards, so the two outputs cannot
  // differ in wording.
  std::string text = d.TeamName.empty() ? terminalLocal(d) : terminalTeam(d);
  return colour ? text : withoutColour(text);
}

Status SendSlackDigest(const Context& ctx, http::Client& client, const std::string& webhookURL,
                       const SlackMessage& msg) {
  auto body = EncodeJson(msg);
  // Encoding comes before the request is built, so a message that cannot be encoded never reaches
  // the network.
  if (!body) return Fail(Wrap("marshaling slack digest", body.error()));
  http::Request req;
  req.method = "POST";
  req.url = webhookURL;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  req.allow_http = true;
  req.max_redirects = 10;
  req.discard_body = true;
  // Only the caller's context bounds the exchange.
  req.timeout = std::chrono::hours(24);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrap("sending slack digest", resp.error()));
  // Getting a response is not enough: a status of 400 or more is a failure too. The body is
  // discarded, so the error can give just the number.
  if (resp->status >= 400) return Fail(sprintf("slack webhook returned status %d", resp->status));
  return {};
}

}  // namespace pellomar::notify
