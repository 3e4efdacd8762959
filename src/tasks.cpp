// The two long-running commands: each task reads its own arguments on its worker
// thread, runs the work and sends the call's one reply.
#include <exception>
#include <utility>

#include "classify.h"
#include "commands.h"

namespace corvane {

bool ArgReader::candidates(std::string_view key, std::vector<Candidate>& out) {
  const json::Json* v = nullptr;
  if (!require(key, v)) return false;
  auto read = read_candidate_list(*v);
  if (auto* message = std::get_if<std::string>(&read)) {
    fail_invalid(key, *message);
    return false;
  }
  out = std::move(std::get<std::vector<Candidate>>(read));
  return true;
}

bool ArgReader::assignments(std::string_view key, std::vector<Assignment>& out) {
  const json::Json* v = nullptr;
  if (!require(key, v)) return false;
  auto read = read_assignment_list(*v);
  if (auto* message = std::get_if<std::string>(&read)) {
    fail_invalid(key, *message);
    return false;
  }
  out = std::move(std::get<std::vector<Assignment>>(read));
  return true;
}

std::vector<PendingItem> pending_activity(const std::string& day, const std::vector<Candidate>& candidates,
                                          std::optional<std::int64_t> min_group_minutes, bool split_blocks,
                                          const std::shared_ptr<Store>& store) {
  return classify::classify_day(store, day, candidates, min_group_minutes, split_blocks).pending;
}

// ---- Tasks ----------------------------------------------------------------------

namespace {

// Runs one task on its worker and sends the call's one reply. read_and_run reads the
// arguments through args and does the work: the reply's JSON text, or nothing when an
// argument was refused (args.error() is then the rejection).
template <class ReadAndRun>
void answer_task(CommandCall& call, Shell& shell, ReadAndRun read_and_run) {
  std::optional<std::string> reply;
  std::string failure;
  try {
    ArgReader args(call.name, call.args, shell.state());
    reply = read_and_run(args);
    if (!reply) failure = args.error();
  } catch (const std::exception& e) {
    // A StoreError still gets the call its one reply; the store stays usable for the next
    // one. Nothing else may leave the worker either: the call would go unanswered and the
    // process would end.
    failure = e.what();
  }
  call.args = json::Json();
  if (reply) {
    call.responder.resolve(std::move(*reply));
  } else {
    call.responder.reject(failure);
  }
}

}  // namespace

void generate_drafts_task(CommandCall call, Shell& shell) {
  answer_task(call, shell, [](ArgReader& args) -> std::optional<std::string> {
    std::string day;
    std::vector<Candidate> candidates;
    std::optional<std::int64_t> min_group_minutes;
    std::vector<Assignment> assignments;
    std::optional<bool> split_blocks;
    std::shared_ptr<Store> store;
    if (!args.text("day", day) || !args.candidates("candidates", candidates) ||
        !args.optional_integer("minGroupMinutes", min_group_minutes) ||
        !args.assignments("assignments", assignments) || !args.optional_boolean("splitBlocks", split_blocks) ||
        !args.state("store", store)) {
      return std::nullopt;
    }
    const GenerateResult result = classify::generate_drafts(day, std::move(candidates), min_group_minutes,
                                                            std::move(assignments), split_blocks.value_or(false),
                                                            std::move(store));
    return write_generate_result_json(result);
  });
}

void pending_activity_task(CommandCall call, Shell& shell) {
  answer_task(call, shell, [](ArgReader& args) -> std::optional<std::string> {
    std::string day;
    std::vector<Candidate> candidates;
    std::optional<std::int64_t> min_group_minutes;
    std::optional<bool> split_blocks;
    std::shared_ptr<Store> store;
    if (!args.text("day", day) || !args.candidates("candidates", candidates) ||
        !args.optional_integer("minGroupMinutes", min_group_minutes) ||
        !args.optional_boolean("splitBlocks", split_blocks) || !args.state("store", store)) {
      return std::nullopt;
    }
    return write_pending_items_reply(
        pending_activity(day, candidates, min_group_minutes, split_blocks.value_or(false), store));
  });
}

}  // namespace corvane
