// Window titles and signal keys: input is "title\0app" (app empty without a NUL).
#include <cstdlib>

#include "fuzz_common.h"
#include "text.h"
#include "watcher.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view title = input.substr(0, nul);
  // With no NUL, nul is npos, so the title is the whole input and the app stays empty; "ab\0cd"
  // gives title "ab" and app "cd".
  const std::string_view app = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  // Output must stay valid UTF-8 only when both inputs were valid; invalid input is checked for
  // length alone.
  const bool valid = text::is_valid_utf8(title) && text::is_valid_utf8(app);

  const std::string cleaned = clean_title(title, app);
  if (text::scalar_count(cleaned) > MAX_TITLE_CHARS) std::abort();
  if (valid && !text::is_valid_utf8(cleaned)) std::abort();
  const std::string key = desktop_signal_key(app, cleaned);
  if (valid && !text::is_valid_utf8(key)) std::abort();

  const std::string web = clean_web_title(title);
  if (text::scalar_count(web) > MAX_TITLE_CHARS) std::abort();
  if (valid && !text::is_valid_utf8(web)) std::abort();
  if (!web_signal_key(app).starts_with(WEB_KEY_PREFIX)) std::abort();

  const std::string collapsed = collapse_whitespace(title);
  // The collapsed title may grow to at most three times its bytes plus three: an empty title
  // allows 3 bytes, and a 10-byte title allows 33.
  if (collapsed.size() > title.size() * 3 + 3) std::abort();
  return 0;
}
