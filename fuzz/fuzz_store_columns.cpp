// The readers of the drafts table's JSON columns. What they accept must survive a write
// and a second read unchanged.
#include <cstdlib>

#include "fuzz_common.h"
#include "store.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto items = read_evidence_list(text)) {
    const std::string written = write_evidence_json(*items);
    auto again = read_evidence_list(written);
    if (!again || again->size() != items->size()) std::abort();
    for (std::size_t i = 0; i < items->size(); ++i) {
      const EvidenceItem& a = (*items)[i];
      const EvidenceItem& b = (*again)[i];
      if (a.app != b.app || a.title != b.title || a.minutes != b.minutes) std::abort();
    }
    if (write_evidence_json(*again) != written) std::abort();
  }

  if (auto keys = read_signal_key_list(text)) {
    const std::string written = write_signal_keys_json(*keys);
    auto again = read_signal_key_list(written);
    if (!again || *again != *keys) std::abort();
  }
  return 0;
}
