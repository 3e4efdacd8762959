// The POST "/open" body reader and the path check. A path that passes the check must
// stay inside the quotes of the navigation script.
#include <cstdlib>

#include "bridge.h"
#include "fuzz_common.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // The raw bytes as a path, and the path a body carries.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<std::string> path;
    if (pass == 0) {
      path = std::string(text);
    } else if (auto open = OpenRequest::deserialize(text)) {
      path = open->path;
    }
    if (!path || !is_valid_open_path(*path)) continue;
    if (path->size() > MAX_OPEN_PATH_BYTES || path->front() != '/' || path->starts_with("//")) std::abort();
    for (char c : *path) {
      // Nothing that could end the script's string or start another statement.
      if (c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '(' || c == ')' ||
          c == '`' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        std::abort();
      }
    }
  }
  return 0;
}
