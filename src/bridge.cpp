#include "bridge.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "shell.h"
#include "store.h"
#include "text.h"
#include "watcher.h"

namespace corvane {

namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";
constexpr std::string_view DIGEST_PREFIX = "sha256:";

const std::string NOT_FOUND_BODY = R"({"error":"NotFound"})";
const std::string BAD_TOKEN_BODY = R"({"error":"BadToken"})";
const std::string BAD_BODY_BODY = R"({"error":"BadBody"})";
const std::string BAD_JSON_BODY = R"({"error":"BadJson"})";
const std::string STORE_UNAVAILABLE_BODY = R"({"error":"StoreUnavailable"})";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool sha256(std::string_view text, unsigned char (&out)[32]) {
  unsigned int len = 0;
  return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

// The body as the routes see it: at most MAX_BODY_BYTES, and whether the read went through.
struct Body {
  std::string text;
  bool ok = true;
};

Body read_body(BridgeRequest& request) {
  Body body;
  if (request.read_body) body.ok = request.read_body(body.text, MAX_BODY_BYTES);
  return body;
}

BridgeReply route_open(BridgeRequest& request, Shell& app) {
  Body body = read_body(request);
  // What arrived before a failed read still counts, unless it is not UTF-8.
  std::optional<std::string> path;
  if (text::is_valid_utf8(body.text)) {
    if (auto open = OpenRequest::deserialize(body.text)) path = std::move(open->path);
  }

  if (auto window = app.window("main")) {
    window->show();
    window->unminimize();
    window->set_focus();
    if (path && is_valid_open_path(*path)) {
      std::string current;
      if (auto url = window->url()) {
        current = url->path;
        if (url->query) {
          current += '?';
          current += *url->query;
        }
      }
      // The path holds only letters, digits and "/-_.?=&%+", so it cannot leave the quotes.
      if (*path != current) window->eval("window.location.assign('" + *path + "')");
    }
  }
  return {200, R"({"opened":true})"};
}

BridgeReply route_spans(BridgeRequest& request, Store& store, const Watcher& watcher, BridgeState& bridge) {
  std::optional<std::string> stored;
  try {
    stored = store.bridge_key();
  } catch (const StoreError&) {
    // The key may well be right; the extension keeps its spans and tries again.
    return {503, STORE_UNAVAILABLE_BODY};
  }
  if (!stored) return {401, BAD_TOKEN_BODY};

  const std::string* authorization = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "authorization")) {
      authorization = &value;
      break;
    }
  }
  if (!authorization || !bearer_matches(*authorization, *stored)) return {401, BAD_TOKEN_BODY};

  if (watcher.paused.load(std::memory_order_relaxed)) return {200, R"({"accepted":0,"paused":true})"};

  Body body = read_body(request);
  if (!body.ok || !text::is_valid_utf8(body.text)) return {400, BAD_BODY_BODY};

  std::optional<SpanBatch> batch = SpanBatch::deserialize(body.text);
  if (!batch) return {400, BAD_JSON_BODY};

  const IngestResult result = ingest_web_spans(store, std::move(*batch));
  // Nothing of the batch was stored; the extension sends it again.
  if (result.store_failed) return {503, STORE_UNAVAILABLE_BODY};
  if (result.accepted > 0) bridge.last_web_ts.store(now_ms(), std::memory_order_relaxed);
  return {200, R"({"accepted":)" + std::to_string(result.accepted) + "}"};
}

// ---- JSON field readers ---------------------------------------------------------

std::optional<std::string> read_string(const json::Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// What a JSON value stands for in a body, for the repeated-key rule: only a record's own
// keys must not repeat; keys it does not have are skipped with their values, repeated or not.
enum class Role { skip, batch, list, span, open };

bool is_field(Role role, const std::string& key) {
  switch (role) {
    case Role::batch: return key == "spans";
    case Role::span: return key == "host" || key == "title" || key == "startTs" || key == "endTs";
    case Role::open: return key == "path";
    default: return false;
  }
}

// Checks the rules the plain parser does not: nesting up to json::MAX_DEPTH, and no
// repeated key within a record. Builds nothing.
class BodyShape {
 public:
  explicit BodyShape(Role root) : root_(root) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::Json::number_integer_t) { return value(); }
  bool number_unsigned(json::Json::number_unsigned_t) { return value(); }
  bool number_float(json::Json::number_float_t, const json::Json::string_t&) { return value(); }
  bool string(json::Json::string_t&) { return value(); }
  bool binary(json::Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::Json::string_t& k) {
    Frame& top = stack_.back();
    top.key = k;
    if (!is_field(top.role, k)) return true;
    if (std::find(top.seen.begin(), top.seen.end(), k) != top.seen.end()) return false;
    top.seen.push_back(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Role role;
    bool object;
    std::string key;                // the current key of an object
    std::size_t index = 0;          // the next element of an array
    std::vector<std::string> seen;  // the record's keys met so far
  };

  // The role of the value that starts now, from where it stands in its parent.
  Role next_role() {
    if (stack_.empty()) return root_;
    Frame& top = stack_.back();
    const bool first = !top.object && top.index++ == 0;
    if (top.role == Role::batch) return (top.object ? top.key == "spans" : first) ? Role::list : Role::skip;
    if (top.role == Role::list && !top.object) return Role::span;
    return Role::skip;
  }

  bool value() {
    next_role();
    return true;
  }
  bool open(bool object) {
    if (stack_.size() >= json::MAX_DEPTH) return false;
    const Role role = next_role();
    stack_.push_back(Frame{role, object, {}, 0, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Role root_;
  std::vector<Frame> stack_;
};

// Parses one JSON value, with nothing but white space around it, whose top level is a
// record of the given role. A repeated key of a record refuses the text; any other
// repeated key keeps its last value.
std::optional<json::Json> parse_body(std::string_view text, Role root) {
  if (json::opens_with_bom(text)) return std::nullopt;
  BodyShape shape(root);
  if (!json::Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  json::Json doc = json::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

// ---- Port -------------------------------------------------------------------------

std::uint16_t bridge_port_from(const char* value) {
  if (value == nullptr) return DEFAULT_BRIDGE_PORT;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return DEFAULT_BRIDGE_PORT;
  std::uint32_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return DEFAULT_BRIDGE_PORT;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return DEFAULT_BRIDGE_PORT;
  }
  return static_cast<std::uint16_t>(port);
}

std::shared_ptr<BridgeState> BridgeState::create() {
  auto state = std::make_shared<BridgeState>();
  state->port = bridge_port_from(std::getenv(std::string(BRIDGE_PORT_ENV).c_str()));
  return state;
}

// ---- Routing ------------------------------------------------------------------------

BridgeReply handle_request(BridgeRequest& request, Store& store, const Watcher& watcher, BridgeState& bridge,
                           Shell& app) {
  const std::string& method = request.method;
  const std::string& target = request.target;
  if (method == "OPTIONS") return {204, ""};
  if (method == "GET" && target == "/health") return {200, R"({"app":"corvane-desktop"})"};
  if (method == "POST" && target == "/open") return route_open(request, app);
  if (method == "POST" && target == "/spans") return route_spans(request, store, watcher, bridge);
  return {404, NOT_FOUND_BODY};
}

// ---- POST "/open" -------------------------------------------------------------------

std::optional<OpenRequest> OpenRequest::deserialize(std::string_view text) {
  const std::optional<json::Json> doc = parse_body(text, Role::open);
  if (!doc) return std::nullopt;
  const json::Json* path = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("path");
    if (it != doc->end()) path = &*it;
  } else if (doc->is_array()) {
    if (doc->size() > 1) return std::nullopt;
    if (doc->size() == 1) path = &(*doc)[0];
  } else {
    return std::nullopt;
  }
  OpenRequest out;
  if (path && !path->is_null()) {
    out.path = read_string(*path);
    if (!out.path) return std::nullopt;
  }
  return out;
}

bool is_valid_open_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() >= 2 && path[1] == '/') return false;
  if (path.size() > MAX_OPEN_PATH_BYTES) return false;
  for (char c : path) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && OPEN_PATH_EXTRA_CHARS.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ---- POST "/spans" ------------------------------------------------------------------

std::optional<WebSpan> WebSpan::deserialize(const json::Json& value) {
  const json::Json* host = nullptr;
  const json::Json* title = nullptr;
  const json::Json* start = nullptr;
  const json::Json* end = nullptr;
  if (value.is_object()) {
    // Repeats of these keys were refused while parsing.
    auto field = [&](const char* key) -> const json::Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    host = field("host");
    title = field("title");
    start = field("startTs");
    end = field("endTs");
  } else if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    host = &value[0];
    title = &value[1];
    start = &value[2];
    end = &value[3];
  } else {
    return std::nullopt;
  }
  if (!host || !start || !end) return std::nullopt;

  WebSpan span;
  auto h = read_string(*host);
  if (!h) return std::nullopt;
  span.host = std::move(*h);
  if (title) {
    auto t = read_string(*title);
    if (!t) return std::nullopt;
    span.title = std::move(*t);
  }
  auto s = json::as_int64(*start);
  auto e = json::as_int64(*end);
  if (!s || !e) return std::nullopt;
  span.start_ts = *s;
  span.end_ts = *e;
  return span;
}

std::optional<std::vector<WebSpan>> read_web_span_list(const json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<WebSpan> spans;
  spans.reserve(value.size());
  for (const auto& element : value) {
    auto span = WebSpan::deserialize(element);
    if (!span) return std::nullopt;
    spans.push_back(std::move(*span));
  }
  return spans;
}

std::optional<SpanBatch> SpanBatch::deserialize(std::string_view text) {
  const std::optional<json::Json> doc = parse_body(text, Role::batch);
  if (!doc) return std::nullopt;
  const json::Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("spans");
    if (it == doc->end()) return std::nullopt;
    list = &*it;
  } else if (doc->is_array()) {
    if (doc->size() != 1) return std::nullopt;
    list = &(*doc)[0];
  } else {
    return std::nullopt;
  }
  auto spans = read_web_span_list(*list);
  if (!spans) return std::nullopt;
  return SpanBatch{std::move(*spans)};
}

IngestResult ingest_web_spans(Store& store, SpanBatch batch) {
  return ingest_web_spans_at(store, std::move(batch), now_ms());
}

IngestResult ingest_web_spans_at(Store& store, SpanBatch batch, std::int64_t now) {
  // Saturates instead of overflowing for a clock at the very end of the range.
  const std::int64_t limit =
      now > std::numeric_limits<std::int64_t>::max() - FUTURE_SLACK_MS ? std::numeric_limits<std::int64_t>::max()
                                                                       : now + FUTURE_SLACK_MS;
  // The spans that pass are stored in one transaction: the whole batch or, on a failure,
  // none of it, so that the extension can send it again.
  struct Row {
    std::string day, title, key;
    std::int64_t start_ts, end_ts;
  };
  std::vector<Row> rows;
  for (WebSpan& span : batch.spans) {
    std::int64_t duration = 0;
    if (__builtin_sub_overflow(span.end_ts, span.start_ts, &duration)) continue;
    if (duration < MIN_WEB_SPAN_MS || duration > MAX_WEB_SPAN_MS) continue;
    // The key is "web::" and the trimmed, lower-cased host; the host is measured in that form.
    std::string key = web_signal_key(span.host);
    const std::size_t host_bytes = key.size() - std::string_view("web::").size();
    if (host_bytes < 1 || host_bytes > MAX_HOST_BYTES) continue;
    if (span.end_ts > limit) continue;

    rows.push_back(Row{day_key(span.start_ts), clean_web_title(span.title), std::move(key), span.start_ts, span.end_ts});
  }
  if (rows.empty()) return IngestResult{};
  try {
    const std::string app(WEB_APP);
    // A repeat of a stored web span is refused by the database, and still counts.
    store.write_transaction("save spans", [&] {
      for (const Row& r : rows) store.insert_span(r.day, app, r.title, r.key, r.start_ts, r.end_ts);
    });
  } catch (const StoreError&) {
    return IngestResult{0, true};
  }
  return IngestResult{rows.size(), false};
}

std::string sha256_form(std::string_view text) {
  unsigned char digest[32];
  if (!sha256(text, digest)) return std::string();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(DIGEST_PREFIX);
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

bool bearer_matches(std::string_view header_value, std::string_view stored) {
  if (header_value.substr(0, BEARER_PREFIX.size()) != BEARER_PREFIX) return false;
  const std::string_view token = header_value.substr(BEARER_PREFIX.size());
  if (stored.substr(0, DIGEST_PREFIX.size()) == DIGEST_PREFIX) {
    const std::string presented = sha256_form(token);
    return !presented.empty() && presented.size() == stored.size() &&
           CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
  }
  // A key stored in plain form by an earlier version: compare digests of both, so neither
  // the bytes nor the length of the key shows in the time taken.
  unsigned char a[32];
  unsigned char b[32];
  if (!sha256(token, a) || !sha256(stored, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace corvane
