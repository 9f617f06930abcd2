#include "parser/chat_sessions.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <utility>

#include <simdjson.h>

#include "common/file.h"
#include "common/json_read.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/driver.h"
#include "parser/ondemand_fields.h"
#include "parser/path_names.h"

namespace pellomar::parser::internal {

namespace {

namespace od = simdjson::ondemand;
using fields::Got;

static_assert(LineReader::kPadding >= simdjson::SIMDJSON_PADDING, "lines are parsed in place");

// A JSON value cut down to what the figures are taken from: keys nobody
// reads are not kept and a chat's texts only as their lengths, so a chat of
// megabytes is held in a few kilobytes while its log is applied.
struct Node {
  enum class Kind : std::uint8_t { kOther, kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kOther;
  bool integer = false;           // kNumber: `num` holds it
  std::int64_t num = 0;           // kNumber: the integer; kString: the text's length in bytes
  std::string text;               // kString: the text, where it is kept
  std::vector<Node> items;        // kArray: the elements; kObject: the values
  std::vector<std::string> keys;  // kObject: the keys, beside their values
};
using Kind = Node::Kind;

// What of a value is kept.
struct Shape;
struct Member {
  std::string_view key;
  const Shape* shape;
};
struct Shape {
  enum class Keep : std::uint8_t {
    kValue,   // a scalar as it is (an object or array in its place is kOther)
    kLength,  // a text's length
    kObject,  // the listed members
    kArray,   // every element, as `items`
  };
  Keep keep;
  std::span<const Member> members = {};
  const Shape* items = nullptr;
};
using Keep = Shape::Keep;

constexpr Shape kValue{Keep::kValue};
constexpr Shape kLength{Keep::kLength};
constexpr Member kToolCallMembers[] = {{"name", &kValue}, {"id", &kValue}};
constexpr Shape kToolCall{Keep::kObject, kToolCallMembers};
constexpr Shape kToolCalls{Keep::kArray, {}, &kToolCall};
constexpr Member kRoundMembers[] = {{"toolCalls", &kToolCalls}};
constexpr Shape kRound{Keep::kObject, kRoundMembers};
constexpr Shape kRounds{Keep::kArray, {}, &kRound};
constexpr Member kMetadataMembers[] = {
    {"promptTokens", &kValue}, {"outputTokens", &kValue}, {"toolCallRounds", &kRounds}};
constexpr Shape kMetadata{Keep::kObject, kMetadataMembers};
constexpr Member kResultMembers[] = {{"details", &kValue}, {"metadata", &kMetadata}};
constexpr Shape kResult{Keep::kObject, kResultMembers};
constexpr Member kUserMessageMembers[] = {{"text", &kLength}};
constexpr Shape kUserMessage{Keep::kObject, kUserMessageMembers};
constexpr Member kPartMembers[] = {{"value", &kLength}};
constexpr Shape kPart{Keep::kObject, kPartMembers};
constexpr Shape kResponse{Keep::kArray, {}, &kPart};
// A turn's totals by model: the whole turn, where promptTokens beside them
// is only its last call's prompt.
constexpr Member kModelTotalMembers[] = {
    {"model", &kValue}, {"inputTokens", &kValue}, {"cachedTokens", &kValue}, {"outputTokens", &kValue}};
constexpr Shape kModelTotal{Keep::kObject, kModelTotalMembers};
constexpr Shape kModelTotals{Keep::kArray, {}, &kModelTotal};
constexpr Member kRequestMembers[] = {{"message", &kUserMessage}, {"response", &kResponse},
                                      {"result", &kResult},       {"timestamp", &kValue},
                                      {"modelId", &kValue},       {"completionTokens", &kValue},
                                      {"promptTokens", &kValue},  {"modelTotals", &kModelTotals}};
constexpr Shape kRequest{Keep::kObject, kRequestMembers};
constexpr Shape kRequests{Keep::kArray, {}, &kRequest};
constexpr Member kChatMembers[] = {{"sessionId", &kValue}, {"requests", &kRequests}};
constexpr Shape kChat{Keep::kObject, kChatMembers};

const Shape* MemberShape(const Shape& s, std::string_view key) {
  for (const Member& m : s.members) {
    if (m.key == key) return m.shape;
  }
  return nullptr;
}

// Node or const Node.
template <typename N>
N* MemberOf(N& obj, std::string_view key) {
  for (std::size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] == key) return &obj.items[i];
  }
  return nullptr;
}

const Node* Get(const Node* obj, std::string_view key) {
  if (obj == nullptr || obj->kind != Kind::kObject) return nullptr;
  return MemberOf(*obj, key);
}

// A key written twice keeps its last value, as JavaScript reads it.
void SetMember(Node& obj, std::string_view key, Node value) {
  if (Node* have = MemberOf(obj, key)) {
    *have = std::move(value);
    return;
  }
  obj.keys.emplace_back(key);
  obj.items.push_back(std::move(value));
}

simdjson::error_code Prune(od::value& v, const Shape& shape, Node* out);

simdjson::error_code PruneObject(od::object& obj, const Shape& shape, Node* out) {
  out->kind = Kind::kObject;
  for (auto f : obj) {
    od::field fld;
    if (auto err = std::move(f).get(fld)) return err;
    std::string_view key;
    if (auto err = fld.unescaped_key().get(key)) return err;
    const Shape* member = MemberShape(shape, key);
    if (member == nullptr) continue;  // left unread: the parser skips it
    std::string name(key);
    Node n;
    if (auto err = Prune(fld.value(), *member, &n)) return err;
    SetMember(*out, name, std::move(n));
  }
  return simdjson::SUCCESS;
}

simdjson::error_code PruneArray(od::array& arr, const Shape& items, Node* out) {
  out->kind = Kind::kArray;
  for (auto el : arr) {
    od::value v;
    if (auto err = std::move(el).get(v)) return err;
    Node n;
    if (auto err = Prune(v, items, &n)) return err;
    out->items.push_back(std::move(n));
  }
  return simdjson::SUCCESS;
}

simdjson::error_code Prune(od::value& v, const Shape& shape, Node* out) {
  od::json_type t;
  if (auto err = v.type().get(t)) return err;
  switch (t) {
    case od::json_type::object: {
      if (shape.keep != Keep::kObject) return simdjson::SUCCESS;  // kOther
      od::object obj;
      if (auto err = v.get_object().get(obj)) return err;
      return PruneObject(obj, shape, out);
    }
    case od::json_type::array: {
      if (shape.keep != Keep::kArray) return simdjson::SUCCESS;
      od::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      return PruneArray(arr, *shape.items, out);
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return err;
      out->kind = Kind::kString;
      out->num = static_cast<std::int64_t>(s.size());
      if (shape.keep != Keep::kLength) out->text.assign(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      out->kind = Kind::kNumber;
      // A fraction or a number out of range is kept as a number that counts nothing.
      out->integer = fields::Int64(v, &out->num) == Got::kOk;
      return simdjson::SUCCESS;
    case od::json_type::boolean: out->kind = Kind::kBool; return simdjson::SUCCESS;
    case od::json_type::null: out->kind = Kind::kNull; return simdjson::SUCCESS;
    default: return simdjson::SUCCESS;
  }
}

// One element of an operation's path: a key, or an index into an array.
struct Step {
  bool index = false;
  std::int64_t at = 0;
  std::string key;
};

// Where a path leads. `outside` when it leaves the kept keys: the line then
// changes nothing the figures are taken from.
struct Target {
  Node* node = nullptr;
  const Shape* shape = nullptr;
  bool outside = false;
};

Result<Target> Child(const Target& t, const Step& step) {
  if (t.shape->keep == Keep::kObject) {
    if (t.node->kind != Kind::kObject) return Fail(Error("path goes through a value that is not an object"));
    if (step.index) return Fail(Error("path indexes an object"));
    const Shape* shape = MemberShape(*t.shape, step.key);
    if (shape == nullptr) return Target{.outside = true};
    Node* child = MemberOf(*t.node, step.key);
    if (child == nullptr) return Fail(Error("path names a missing key " + step.key));
    return Target{child, shape};
  }
  if (t.shape->keep == Keep::kArray) {
    if (t.node->kind != Kind::kArray) return Fail(Error("path goes through a value that is not an array"));
    if (!step.index) return Fail(Error("path names a key of an array"));
    if (step.at < 0 || static_cast<std::size_t>(step.at) >= t.node->items.size()) {
      return Fail(Error(sprintf("path index %d is out of range", step.at)));
    }
    return Target{&t.node->items[static_cast<std::size_t>(step.at)], t.shape->items};
  }
  return Target{.outside = true};
}

Result<Target> Follow(Node& root, std::span<const Step> steps) {
  Target t{&root, &kChat};
  for (const Step& step : steps) {
    auto next = Child(t, step);
    if (!next) return next;
    if (next->outside) return next;
    t = *next;
  }
  return t;
}

// What one log line does, worked out before its value is read, so that the
// value is cut down by the shape of the place it goes to.
struct Plan {
  enum class Op : std::uint8_t { kNothing, kRoot, kSetMember, kSetIndex, kSplice };
  Op op = Op::kNothing;
  Node* node = nullptr;          // the object or array changed
  const Shape* shape = nullptr;  // of the value read (kSplice: of the array)
  std::string key;
  std::int64_t at = 0;
};
using Op = Plan::Op;

Result<Plan> Resolve(Node& root, std::int64_t kind, std::span<const Step> steps) {
  if (kind == 0 || (kind == 1 && steps.empty())) return Plan{Op::kRoot, nullptr, &kChat};
  if (kind == 1) {
    auto parent = Follow(root, steps.first(steps.size() - 1));
    if (!parent) return Fail(parent.error());
    if (parent->outside) return Plan{};
    const Step& last = steps.back();
    if (parent->shape->keep == Keep::kObject) {
      if (parent->node->kind != Kind::kObject) return Fail(Error("set inside a value that is not an object"));
      if (last.index) return Fail(Error("set at an index of an object"));
      const Shape* shape = MemberShape(*parent->shape, last.key);
      if (shape == nullptr) return Plan{};
      return Plan{Op::kSetMember, parent->node, shape, last.key};
    }
    if (parent->shape->keep == Keep::kArray) {
      if (parent->node->kind != Kind::kArray) return Fail(Error("set inside a value that is not an array"));
      if (!last.index) return Fail(Error("set at a key of an array"));
      // One past the end appends, as an assignment there does.
      if (last.at < 0 || static_cast<std::size_t>(last.at) > parent->node->items.size()) {
        return Fail(Error(sprintf("set index %d is out of range", last.at)));
      }
      return Plan{Op::kSetIndex, parent->node, parent->shape->items, "", last.at};
    }
    return Plan{};
  }
  if (kind == 2) {
    auto target = Follow(root, steps);
    if (!target) return Fail(target.error());
    if (target->outside || target->shape->keep == Keep::kValue || target->shape->keep == Keep::kLength) {
      return Plan{};
    }
    if (target->shape->keep != Keep::kArray || target->node->kind != Kind::kArray) {
      return Fail(Error("splice into a value that is not an array"));
    }
    return Plan{Op::kSplice, target->node, target->shape};
  }
  return Fail(Error(sprintf("unknown operation kind %d", kind)));
}

// `i`: absent, the items are appended; else the array keeps its first i
// elements and the items follow them (the log writes the tail that changed).
Status Commit(Plan& plan, Node value, std::optional<std::int64_t> i, Node& root) {
  switch (plan.op) {
    case Op::kNothing: return {};
    case Op::kRoot: root = std::move(value); return {};
    case Op::kSetMember: SetMember(*plan.node, plan.key, std::move(value)); return {};
    case Op::kSetIndex: {
      auto& items = plan.node->items;
      const auto at = static_cast<std::size_t>(plan.at);
      if (at == items.size()) {
        items.push_back(std::move(value));
      } else {
        items[at] = std::move(value);
      }
      return {};
    }
    case Op::kSplice: {
      if (value.kind != Kind::kArray) return Fail(Error("splice items are not an array"));
      auto& items = plan.node->items;
      if (i) {
        if (*i < 0 || static_cast<std::size_t>(*i) > items.size()) {
          return Fail(Error(sprintf("splice index %d is out of range", *i)));
        }
        items.resize(static_cast<std::size_t>(*i));
      }
      for (Node& n : value.items) items.push_back(std::move(n));
      return {};
    }
  }
  return {};
}

Result<std::vector<Step>> ReadPath(od::value& v) {
  od::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return Fail(Error("path is not an array"));
  std::vector<Step> steps;
  for (auto el : arr) {
    od::value e;
    if (std::move(el).get(e) != simdjson::SUCCESS) return Fail(Error("path does not parse"));
    Step step;
    std::string_view key;
    if (fields::String(e, &key) == Got::kOk) {
      step.key.assign(key);
    } else if (fields::Int64(e, &step.at) == Got::kOk) {
      step.index = true;
    } else {
      return Fail(Error("path element is neither a key nor an index"));
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// One parser and one line buffer serve every chat a worker reads.
class ChatFileReader {
 public:
  Result<std::optional<Session>> Read(const std::string& path, const Workspace& ws, const Reader& reader);

 private:
  Result<Node> ReadSnapshot(const std::string& path);
  Result<Node> ReadLog(const std::string& path, const Reader& reader);
  Status ApplyLine(std::string_view text, Node& root);

  od::parser parser_;
  std::vector<char> buf_;
  std::string scratch_;
};

Result<Node> ChatFileReader::ReadSnapshot(const std::string& path) {
  auto content = file::ReadAll(path);
  if (!content) return Fail(content.error());
  std::string buf = std::move(*content);
  if (HasPrefix(buf, "\xEF\xBB\xBF")) buf.erase(0, 3);
  const std::size_t size = buf.size();
  buf.resize(size + simdjson::SIMDJSON_PADDING);
  auto parse_error = [](simdjson::error_code err) { return Fail(Error(simdjson::error_message(err))); };
  od::document doc;
  if (auto err = fields::Iterate(parser_, buf.data(), size, buf.size(), scratch_, &doc)) return parse_error(err);
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return parse_error(err);
  Node root;
  if (auto err = PruneObject(obj, kChat, &root)) return parse_error(err);
  if (!fields::AtEnd(doc)) return Fail(Error("text after the chat"));
  return root;
}

Status ChatFileReader::ApplyLine(std::string_view text, Node& root) {
  od::document doc;
  od::object obj;
  if (fields::Iterate(parser_, text.data(), text.size(), text.size() + LineReader::kPadding, scratch_, &doc) !=
          simdjson::SUCCESS ||
      doc.get_object().get(obj) != simdjson::SUCCESS) {
    return Fail(Error("not a JSON object"));
  }
  std::optional<std::int64_t> kind, i;
  std::vector<Step> steps;
  std::optional<Plan> plan;
  std::optional<Node> value;
  bool value_later = false;  // the value came before the kind or the path
  // The value is read where it is met once the line's place is known.
  auto read_value = [&](od::value& v) -> Status {
    auto p = Resolve(root, *kind, steps);
    if (!p) return Fail(p.error());
    plan = std::move(*p);
    Node n;
    if (plan->op != Op::kNothing) {
      if (Prune(v, *plan->shape, &n) != simdjson::SUCCESS) return Fail(Error("value does not parse"));
    }
    value = std::move(n);
    return {};
  };
  bool have_path = false;
  for (auto f : obj) {
    od::field fld;
    std::string_view key;
    if (std::move(f).get(fld) != simdjson::SUCCESS || fld.unescaped_key().get(key) != simdjson::SUCCESS) {
      return Fail(Error("line does not parse"));
    }
    od::value v = fld.value();
    if (key == "kind") {
      std::int64_t k = 0;
      if (fields::Int64(v, &k) != Got::kOk) return Fail(Error("kind is not an integer"));
      kind = k;
    } else if (key == "k") {
      auto p = ReadPath(v);
      if (!p) return Fail(p.error());
      steps = std::move(*p);
      have_path = true;
    } else if (key == "i") {
      std::int64_t n = 0;
      Got g = fields::Int64(v, &n);
      if (g == Got::kWrongType) return Fail(Error("index is not an integer"));
      if (g == Got::kOk) i = n;
    } else if (key == "v") {
      if (kind && (*kind == 0 || have_path)) {
        if (auto st = read_value(v); !st) return st;
      } else {
        value_later = true;
      }
    }
  }
  if (!fields::AtEnd(doc)) return Fail(Error("line does not parse"));
  if (!kind) return Fail(Error("no kind"));
  if (*kind != 0 && !have_path) return Fail(Error("no path"));
  if (value_later) {
    // Rare: read the value again now that its place is known.
    doc.rewind();
    od::value v;
    if (doc.find_field_unordered("v").get(v) != simdjson::SUCCESS) return Fail(Error("line does not parse"));
    if (auto st = read_value(v); !st) return st;
  }
  if (!value) {
    // Checked for its own error first: a line of an unknown kind says so.
    if (auto p = Resolve(root, *kind, steps); !p) return Fail(p.error());
    return Fail(Error("no value"));
  }
  return Commit(*plan, std::move(*value), i, root);
}

Result<Node> ChatFileReader::ReadLog(const std::string& path, const Reader& reader) {
  auto f = file::OpenRegular(path);
  if (!f) return Fail(f.error());
  // The first line holds the whole chat as it was: the helper's cap bounds it.
  LineReader lines(std::move(*f), static_cast<std::size_t>(file::kDefaultReadCap), buf_);
  Node root;
  std::int64_t skipped = 0;
  std::size_t first_line = 0;
  std::optional<Error> first_error;
  for (;;) {
    auto next = lines.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    std::string_view text = TrimSpace(**next);
    if (text.empty()) continue;
    if (auto st = ApplyLine(text, root); !st) {
      if (skipped++ == 0) {
        first_line = lines.LineNumber();
        first_error = st.error();
      }
    }
  }
  if (skipped > 0) {
    log::Warn(std::string(reader.name) + " chat lines skipped",
              {{"file", path}, {"count", skipped}, {"line", first_line}, {"error", *first_error}});
  }
  return root;
}

std::optional<std::int64_t> Count(const Node* n) {
  if (n == nullptr || n->kind != Kind::kNumber || !n->integer || n->num < 0) return std::nullopt;
  return n->num;
}

std::string_view Text(const Node* n) {
  if (n == nullptr || n->kind != Kind::kString) return {};
  return n->text;
}

std::int64_t Length(const Node* n) { return n != nullptr && n->kind == Kind::kString ? n->num : 0; }

// A model as a chat writes it for display ("GPT-4.1", "Claude Sonnet 4") in
// the form of an id ("gpt-4.1", "claude-sonnet-4"), so that it can be priced.
std::string WrittenModel(std::string_view name) {
  std::string model = ToLower(TrimSpace(name));
  std::replace(model.begin(), model.end(), ' ', '-');
  return model;
}

// The display name before " • " in a result's details ("GPT-4.1 • 1x").
std::string_view DetailsName(const Node& req) {
  std::string_view details = Text(Get(Get(&req, "result"), "details"));
  return TrimSpace(details.substr(0, details.find(" \xE2\x80\xA2 ")));
}

// "copilot/auto", "agent-host-copilotcli:auto": the automatic choice, which
// names no model.
bool IsAutoID(std::string_view id) { return id == "auto" || HasSuffix(id, "/auto") || HasSuffix(id, ":auto"); }

// The model an automatic choice served a request without totals with: the
// name in the details ("Copilot Fusion (mai-code-2-flash) • 2.7 credits"
// names it inside the parentheses); empty when they name none.
std::string ServedModel(const Node& req) {
  std::string_view name = DetailsName(req);
  if (const std::size_t open = name.find('('); open != std::string_view::npos) {
    const std::size_t close = name.find(')', open + 1);
    if (close != std::string_view::npos) name = name.substr(open + 1, close - open - 1);
  }
  return WrittenModel(name);
}

// "copilot/gpt-4.1"; older chats name the model only in the result's details.
std::string RequestModel(const Node& req) {
  if (std::string_view id = Text(Get(&req, "modelId")); !id.empty()) {
    if (IsAutoID(id)) {
      if (std::string served = ServedModel(req); !served.empty()) return served;
    }
    return std::string(id);
  }
  return WrittenModel(DetailsName(req));
}

// One model's part of a request.
struct ModelPart {
  std::string model;
  TokenUsage usage;
};

// True when a total's model is the one the request's id names
// ("copilot/gpt-4.1" and "gpt-4.1").
bool NamesModel(std::string_view id, std::string_view model) {
  if (id.size() < model.size() || !EqualFold(id.substr(id.size() - model.size()), model)) return false;
  if (id.size() == model.size()) return true;
  const char before = id[id.size() - model.size() - 1];
  return before == '/' || before == ':';
}

// The request's totals by model, one part per model in order of first
// mention: cached tokens are part of the input, so the fresh input is what
// they leave. A total under the request's own model is listed under its id;
// one without a model is the request's. Empty without readable totals.
std::vector<ModelPart> PartsByModel(const Node& req, const std::string& request_model) {
  std::vector<ModelPart> parts;
  const Node* totals = Get(&req, "modelTotals");
  if (totals == nullptr || totals->kind != Kind::kArray) return parts;
  for (const Node& t : totals->items) {
    if (t.kind != Kind::kObject) continue;
    const std::int64_t input = Count(Get(&t, "inputTokens")).value_or(0);
    const std::int64_t cached = Count(Get(&t, "cachedTokens")).value_or(0);
    const TokenUsage u{.InputTokens = input > cached ? input - cached : 0,
                       .OutputTokens = Count(Get(&t, "outputTokens")).value_or(0),
                       .CacheReadInputTokens = cached};
    std::string_view name = Text(Get(&t, "model"));
    std::string model = name.empty() || NamesModel(request_model, name) ? request_model : std::string(name);
    auto have = std::find_if(parts.begin(), parts.end(), [&](const ModelPart& p) { return p.model == model; });
    if (have == parts.end()) {
      parts.push_back({std::move(model), u});
    } else {
      have->usage += u;
    }
  }
  return parts;
}

std::optional<Session> BuildSession(const Node& chat, std::string_view stem, const Workspace& ws,
                                    const Reader& reader) {
  const Node* requests = Get(&chat, "requests");
  if (requests == nullptr || requests->kind != Kind::kArray) return std::nullopt;
  Session s;
  std::string_view id = Text(Get(&chat, "sessionId"));
  s.ID = std::string(id.empty() ? stem : id);
  s.Provider = std::string(reader.name);
  s.Project = ws.project;
  s.ProjectPath = ws.path;
  s.Messages.reserve(2 * requests->items.size());
  std::int64_t exchanges = 0;  // a question and its answer per request
  for (const Node& req : requests->items) {
    if (req.kind != Kind::kObject) continue;
    Instant at;
    if (auto ts = Count(Get(&req, "timestamp")); ts && *ts > 0) {
      at = Instant::FromUnixMilliLocal(*ts);
      WidenSpan(at, s.StartTime, s.EndTime);
    }
    Message asked;
    asked.Type = "user";
    asked.Timestamp = at;
    asked.ContentLen = Length(Get(Get(&req, "message"), "text"));

    Message answer;
    answer.Type = "assistant";
    answer.Timestamp = at;
    std::string model = RequestModel(req);
    const Node* result = Get(&req, "result");
    const Node* meta = Get(result, "metadata");
    const std::vector<ModelPart> by_model = PartsByModel(req, model);
    if (!by_model.empty()) {
      // The totals name the models that served the turn, an automatic
      // choice's among them.
      model = by_model.front().model;
      answer.Usage = by_model.front().usage;
      answer.Model = model;
    } else {
      // The request's own counts are newer than the result's.
      auto in = Count(Get(&req, "promptTokens"));
      if (!in) in = Count(Get(meta, "promptTokens"));
      auto out = Count(Get(&req, "completionTokens"));
      if (!out) out = Count(Get(meta, "outputTokens"));
      answer.Usage = TokenUsage{.InputTokens = in.value_or(0), .OutputTokens = out.value_or(0)};
      answer.Model = model;
    }
    if (const Node* parts = Get(&req, "response"); parts != nullptr && parts->kind == Kind::kArray) {
      for (const Node& part : parts->items) answer.ContentLen += Length(Get(&part, "value"));
    }
    if (const Node* rounds = Get(meta, "toolCallRounds"); rounds != nullptr && rounds->kind == Kind::kArray) {
      for (const Node& round : rounds->items) {
        const Node* calls = Get(&round, "toolCalls");
        if (calls == nullptr || calls->kind != Kind::kArray) continue;
        for (const Node& call : calls->items) {
          std::string_view name = Text(Get(&call, "name"));
          if (name.empty()) continue;
          answer.ToolCalls.push_back(ToolCall{name, std::string(Text(Get(&call, "id")))});
          s.ToolCalls[std::string(name)] += 1;
        }
      }
    }
    s.Usage += answer.Usage;
    if (s.Model.empty() && !model.empty()) s.Model = model;
    s.Messages.push_back(std::move(asked));
    s.Messages.push_back(std::move(answer));
    // A message carries one model: each further model's part is a usage
    // record of its own, which is no exchange of the chat.
    for (std::size_t k = 1; k < by_model.size(); ++k) {
      Message more;
      more.Type = "assistant";
      more.Timestamp = at;
      more.Model = by_model[k].model;
      more.Usage = by_model[k].usage;
      s.Usage += by_model[k].usage;
      s.Messages.push_back(std::move(more));
    }
    exchanges += 2;
  }
  if (s.Messages.empty()) return std::nullopt;
  if (s.Model.empty()) s.Model = std::string(reader.default_model);
  s.MessageCount = exchanges;
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  return s;
}

Result<std::optional<Session>> ChatFileReader::Read(const std::string& path, const Workspace& ws,
                                                    const Reader& reader) {
  const bool log_form = HasSuffix(path, ".jsonl");
  auto chat = log_form ? ReadLog(path, reader) : ReadSnapshot(path);
  if (!chat) return Fail(Wrap("reading " + std::string(reader.name) + " chat", chat.error()));
  std::string base = path::Base(path);
  std::string_view stem(base);
  stem.remove_suffix(log_form ? 6 : 5);
  return BuildSession(*chat, stem, ws, reader);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned byte = 0;
    if (s[k] == '%' && k + 2 < s.size() &&
        std::from_chars(s.data() + k + 1, s.data() + k + 3, byte, 16).ptr == s.data() + k + 3) {
      out.push_back(static_cast<char>(byte));
      k += 2;
      continue;
    }
    out.push_back(s[k]);
  }
  return out;
}

// The chat files of one folder, by name; a chat kept both ways is read from
// its log, the newer form.
Status AddChatFolder(const std::string& dir, std::size_t ws, std::vector<ReadItem>& items,
                     std::vector<std::size_t>& workspace_of) {
  if (!path::IsDir(dir)) return {};
  std::map<std::string, bool, std::less<>> stems;  // stem -> has a log
  const path::FolderEntries listed = path::ListFolder(dir);
  if (auto st = path::Exhausted(listed, dir); !st) return st;
  for (const auto& [name, is_dir] : listed.entries) {
    if (is_dir) continue;
    std::string_view n(name);
    if (HasSuffix(n, ".jsonl")) {
      stems[std::string(n.substr(0, n.size() - 6))] = true;
    } else if (HasSuffix(n, ".json")) {
      stems.try_emplace(std::string(n.substr(0, n.size() - 5)), false);
    }
  }
  for (const auto& [stem, has_log] : stems) {
    if (stem.empty()) continue;
    items.push_back({path::Join({dir, stem + (has_log ? ".jsonl" : ".json")})});
    workspace_of.push_back(ws);
  }
  return {};
}

// The folder a workspace was opened on; none when workspace.json cannot be
// read or names no folder (a workspace of several folders). Fails only for
// lack of descriptors or memory.
Result<Workspace> ReadWorkspace(const std::string& ws_dir) {
  constexpr std::int64_t kWorkspaceCap = 1 << 20;
  auto text = file::ReadAll(path::Join({ws_dir, "workspace.json"}), kWorkspaceCap);
  if (!text && Is(text.error(), ErrorKind::kExhausted)) return Fail(text.error());
  if (!text) return Workspace{};
  auto j = jsonread::Parse(*text);
  if (!j) return Workspace{};
  std::string folder;
  if (jsonread::GetString(*j, "folder", &folder) != jsonread::Field::kOk) return Workspace{};
  return WorkspaceOfURI(folder);
}

}  // namespace

Workspace WorkspaceOfURI(std::string_view uri) {
  std::string_view p = uri;
  // scheme "://" authority path: the authority (a host, or nothing for a
  // local file) is not part of the folder.
  if (const std::size_t sep = p.find("://"); sep != std::string_view::npos && sep > 0) {
    p.remove_prefix(sep + 3);
    const std::size_t slash = p.find('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  p = p.substr(0, p.find_first_of("?#"));
  std::string folder = PercentDecode(p);
  // "/c:/Users/u/proj" is a Windows folder: "c:/Users/u/proj".
  if (folder.size() >= 3 && folder[0] == '/' && folder[2] == ':' &&
      ((folder[1] >= 'a' && folder[1] <= 'z') || (folder[1] >= 'A' && folder[1] <= 'Z'))) {
    folder.erase(0, 1);
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  Workspace ws;
  ws.project = lastPathElement(folder);
  ws.path = std::move(folder);
  return ws;
}

Result<std::vector<Session>> ReadChats(const Context& ctx, const std::string& user_dir,
                                       const std::vector<std::string>& workspace_names, const Reader& reader) {
  std::vector<ReadItem> items;
  std::vector<std::size_t> workspace_of;
  std::vector<Workspace> workspaces(1);  // [0]: windows without a folder
  const std::string storage = path::Join({user_dir, "workspaceStorage"});
  for (const std::string& name : workspace_names) {
    const std::string ws_dir = path::Join({storage, name});
    const std::size_t before = items.size();
    if (auto st = AddChatFolder(path::Join({ws_dir, "chatSessions"}), workspaces.size(), items, workspace_of); !st) {
      return Fail(st.error());
    }
    if (items.size() != before) {
      auto ws = ReadWorkspace(ws_dir);
      if (!ws) return Fail(ws.error());
      workspaces.push_back(std::move(*ws));
    }
  }
  if (auto st = AddChatFolder(path::Join({user_dir, "globalStorage", "emptyWindowChatSessions"}), 0, items,
                              workspace_of);
      !st) {
    return Fail(st.error());
  }
  if (items.empty()) return std::vector<Session>();

  const std::string name(reader.name);
  log::Info("found " + name + " chat files", {{"count", items.size()}});
  auto read = ReadItems<std::optional<Session>>(ctx, items, {name + " chat parse error", "file"}, [&] {
    return [&, chats = ChatFileReader()](const Context&, const ReadItem& item, std::size_t k) mutable {
      return chats.Read(item.path, workspaces[workspace_of[k]], reader);
    };
  });
  if (!read) return Fail(read.error());
  std::vector<Session> sessions;
  for (auto& s : *read) {
    if (s) sessions.push_back(std::move(*s));
  }
  log::Info("parsed " + name + " chat sessions", {{"count", sessions.size()}});
  return sessions;
}

}  // namespace pellomar::parser::internal
