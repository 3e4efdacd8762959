/*
 * Turns an absolute address into a lower-cased scheme, host and port and checks it against an
 * allow-list of origins written the same way. Before a page's command call reaches its handler,
 * deliver_command requires both the sending document's address and the window's committed address
 * to have allowed origins, and turns every refusal or failure into a rejection. The handler
 * reports an unknown name by returning false, which deliver_command rejects as not found.
 */
#include "origins.h"

#include <cctype>

namespace corvane {

namespace {

// Only ASCII letters are lowered; any other byte stays as it is, so hosts outside ASCII compare
// byte for byte.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first scheme character must be a letter; the rest may also be digits, '+', '-' or '.'.
bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  std::size_t colon = url.find(':');
  // No colon or an empty scheme gives no origin: "" and ":x" both stop here.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  }
  // Without "//" after the colon there is no authority: "about:blank" and "data:text/html,hi" give
  // nothing.
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  Origin origin;
  origin.scheme = lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:3030" gives the host "[::1]" and port 3030;
  // anything but ':' after ']' gives nothing.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = lower_ascii(host);
  if (!port.empty()) {
    // Six or more digits are refused before adding up, so the int never overflows; "99999" passes
    // here and fails at 65535.
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    origin.port = value;
  }
  if (origin.port == -1) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

// Every field must match exactly, never as a prefix; an entry that cannot be parsed matches
// nothing, and an unparsable page (an empty address, too) is refused.
bool origin_allowed(std::string_view page_url, const std::vector<std::string>& allowed) {
  auto page = parse_origin(page_url);
  if (!page) return false;
  for (const auto& entry : allowed) {
    if (auto origin = parse_origin(entry); origin && *origin == *page) return true;
  }
  return false;
}

void deliver_command(CommandCall call, Shell& shell, std::string_view document_url, std::string_view committed_url,
                     const std::vector<std::string>& allowed,
                     const std::function<bool(CommandCall&, Shell&)>& handler) {
  // The sending document decides, so a page that is being left is judged as itself; the
  // committed page must pass as well.
  if (!origin_allowed(document_url, allowed) || !origin_allowed(committed_url, allowed)) {
    // The handler never sees a refused call.
    call.responder.reject("Command " + call.name + " not allowed by ACL");
    return;
  }
  try {
    if (!handler(call, shell)) call.responder.reject("Command " + call.name + " not found");
  } catch (const std::exception& e) {
    call.responder.reject(e.what());
  }
}

}  // namespace corvane
