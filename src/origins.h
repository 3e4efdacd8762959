// Who may call the commands: the origin of an address and the allow-list check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"

namespace corvane {

inline constexpr std::string_view OWN_ORIGIN = "corvane://localhost";
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://localhost:3030";

struct Origin {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  int port = -1;       // -1: none; the default port of http and https is filled in
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute address with an authority ("scheme://host[:port]..."), or nothing.
std::optional<Origin> parse_origin(std::string_view url);

// True when the origin of page_url is exactly one of the allowed origins.
bool origin_allowed(std::string_view page_url, const std::vector<std::string>& allowed);

// Hands a call to the handler when both the document that sent it (document_url, the address
// the sending document itself reported) and the page the window last committed to
// (committed_url) are at allowed origins; otherwise rejects it with "Command {cmd} not allowed
// by ACL". A name the handler does not know gets "Command {cmd} not found". A handler that
// throws gets its text as the rejection.
void deliver_command(CommandCall call, Shell& shell, std::string_view document_url, std::string_view committed_url,
                     const std::vector<std::string>& allowed,
                     const std::function<bool(CommandCall&, Shell&)>& handler);

}  // namespace corvane
