// lark release and lark discard: what becomes of the messages a listener kept back because
// the system could not name their senders.
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "runtime/output.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/spool.h"

namespace lark {
namespace {

constexpr std::string_view kReleaseDescription =
    "Releases messages that the agent's listener kept back because the system could not name\n"
    "their sender (it closed right after writing, and the listener could not tell whether it\n"
    "was one of your own processes). `lark queue` lists them as HELD, with their ids. A\n"
    "released message is delivered like any other. Only release what you know you sent.";

constexpr std::string_view kDiscardDescription =
    "Deletes messages that the agent's listener kept back because the system could not name\n"
    "their sender; `lark queue` lists them as HELD, with their ids. Messages that are not held\n"
    "are never touched.";

constexpr std::string_view kReleaseFooter =
    "Exit status: 0 released, 1 no such held message (or the spool could not be changed).\n";
constexpr std::string_view kDiscardFooter =
    "Exit status: 0 discarded, 1 no such held message (or the spool could not be changed).\n";

using HeldChange = Result<std::int64_t> (*)(std::string_view, std::optional<std::int64_t>);

// Filled by the parser and read by change_held. The id stays empty when none is given, and is
// unsigned because that is what whole_number_rule stores.
struct HeldArgs {
  std::string agent;
  std::optional<std::uint64_t> id;
  bool all = false;
  bool quiet = false;
};

// Does the work of both commands: change is the store operation, called with an empty id for
// --all, and done is the verb for the success message.
int change_held(const HeldArgs& a, HeldChange change, std::string_view done) {
  const std::string& agent = a.agent;
  // The two sides are equal exactly when both an id and --all are given, or neither is.
  if (a.all == a.id.has_value()) throw UsageError("give one <message-id> or --all");
  const std::optional<std::int64_t> id =
      a.id ? std::optional<std::int64_t>(static_cast<std::int64_t>(*a.id)) : std::nullopt;
  // Nothing to change, and nothing is created, when the agent has no spool at all.
  const bool has_spool = existing_spool_file(agent).has_value();
  // Without a spool the count is 0, which leads to the same "no held message" failure as a spool
  // that holds none.
  const Result<std::int64_t> changed = has_spool ? change(agent, id) : Result<std::int64_t>(std::int64_t{0});
  if (!changed) return fail(fmt::format("could not change the spool of {}: {}", printable(agent), changed.message()));
  // Zero is a failure with status 1 even for --all, unlike in lark cancel, and --quiet does not
  // silence it.
  if (*changed == 0) {
    return fail(id ? fmt::format("{} has no held message {}", printable(agent), *id)
                   : fmt::format("{} has no held messages", printable(agent)));
  }
  if (!a.quiet) write_stderr(fmt::format("{} {} held message{} of {}\n", done, *changed, *changed == 1 ? "" : "s",
                                       printable(agent)));
  return 0;
}

// The returned action shares ownership of the arguments, since the parser fills them only after
// this function has ended.
CommandAction define_held_change(CLI::App& app, HeldChange change, std::string_view done) {
  auto a = std::make_shared<HeldArgs>();
  app.add_option("agent-id", a->agent)->required()->each(require_usable_agent_id);
  // Optional to the parser because --all can replace it. The upper limit of INT64_MAX keeps the
  // later cast to a signed id from turning negative, and 0 is refused.
  app.add_option("message-id")->each(whole_number_rule(a->id, "<message-id>", 1, INT64_MAX));
  app.add_flag("--all", a->all, "Every held message of the agent");
  app.add_flag("-q,--quiet", a->quiet, "Say nothing on success");
  // done is captured as a view, which holds because both callers pass string literals.
  return [a, change, done] { return change_held(*a, change, done); };
}

// Command::define is a plain function pointer and cannot carry the operation along, so each
// command needs a named function of its own.
CommandAction define_release(CLI::App& app) { return define_held_change(app, release_held, "released"); }
CommandAction define_discard(CLI::App& app) { return define_held_change(app, discard_held, "discarded"); }

}  // namespace

Command release_command() {
  return {"release", "Deliver messages held back from unnamed senders",
          "lark release [-q] <agent-id> <message-id>|--all", kReleaseDescription, kReleaseFooter, define_release};
}

Command discard_command() {
  return {"discard", "Delete messages held back from unnamed senders",
          "lark discard [-q] <agent-id> <message-id>|--all", kDiscardDescription, kDiscardFooter, define_discard};
}

}  // namespace lark
