// The POST "/spans" body reader: any bytes, never a crash; what it accepts is a whole batch.
#include <cstdlib>

#include "bridge.h"
#include "fuzz_common.h"
#include "text.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto batch = SpanBatch::deserialize(text);
  if (batch) {
    // Whatever the batch holds came out of a JSON document, so it is readable text.
    for (const WebSpan& span : batch->spans) {
      if (!text::is_valid_utf8(span.host) || !text::is_valid_utf8(span.title)) std::abort();
    }
    // The list reader alone agrees with the batch reader on the same document (keys a
    // record does not have may repeat; the last one stands).
    const auto doc = std::optional<json::Json>(json::Json::parse(text.begin(), text.end(), nullptr, false));
    if (doc->is_discarded()) std::abort();
    const json::Json& list = doc->is_object() ? doc->at("spans") : doc->at(0);
    const auto spans = read_web_span_list(list);
    if (!spans || spans->size() != batch->spans.size()) std::abort();
  }
  return 0;
}
