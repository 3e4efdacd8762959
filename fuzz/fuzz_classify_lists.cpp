// The "candidates" and "assignments" readers over any JSON value, parsed as the
// dispatcher parses a call's arguments.
#include <cstdlib>
#include <variant>

#include "classify.h"
#include "fuzz_common.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const json::Json value = json::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;

  auto candidates = read_candidate_list(value);
  if (auto* list = std::get_if<std::vector<Candidate>>(&candidates)) {
    if (!value.is_array() || list->size() != value.size()) std::abort();
  } else if (std::get<std::string>(candidates).empty()) {
    std::abort();
  }

  auto assignments = read_assignment_list(value);
  if (auto* list = std::get_if<std::vector<Assignment>>(&assignments)) {
    if (!value.is_array() || list->size() != value.size()) std::abort();
  } else if (std::get<std::string>(assignments).empty()) {
    std::abort();
  }

  // Each element through both forms directly, too.
  if (value.is_object()) {
    (void)Candidate::deserialize(value);
    (void)Assignment::deserialize(value);
  } else if (value.is_array()) {
    (void)read_candidate_tuple(value);
    (void)read_assignment_tuple(value);
  }
  return 0;
}
