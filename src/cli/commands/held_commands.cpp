// lark release and lark discard: what becomes of the messages a listener kept back because
// the system could not name their senders.
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "runtime/output.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/spool.h"

namespace lark {
namespace {

constexpr std::string_view kReleaseHelp =
    "Releases messages that the agent's listener kept back because the system could not name\n"
    "their sender (it closed right after writing, and the listener could not tell whether it\n"
    "was one of your own processes). `lark queue` lists them as HELD, with their ids. A\n"
    "released message is delivered like any other. Only release what you know you sent.\n"
    "\n"
    "Options:\n"
    "  --all       Every held message of the agent\n"
    "  -q, --quiet Say nothing on success\n"
    "  -h, --help  Show this help\n"
    "\n"
    "Exit status: 0 released, 1 no such held message (or the spool could not be changed).\n";

constexpr std::string_view kDiscardHelp =
    "Deletes messages that the agent's listener kept back because the system could not name\n"
    "their sender; `lark queue` lists them as HELD, with their ids. Messages that are not held\n"
    "are never touched.\n"
    "\n"
    "Options:\n"
    "  --all       Every held message of the agent\n"
    "  -q, --quiet Say nothing on success\n"
    "  -h, --help  Show this help\n"
    "\n"
    "Exit status: 0 discarded, 1 no such held message (or the spool could not be changed).\n";

using HeldChange = Result<std::int64_t> (*)(std::string_view, std::optional<std::int64_t>);

int run_held_change(const Command& self, const std::vector<std::string>& args, HeldChange change,
                    std::string_view done) {
  std::string agent;
  std::optional<std::string> id_text;
  bool all = false;
  bool quiet = false;
  CLI::App app;
  app.add_option("agent-id", agent);
  app.add_option("message-id", id_text);
  app.add_flag("--all", all);
  app.add_flag("-q,--quiet", quiet);
  if (!parse_command_line(app, self, args, {"agent-id"})) return 0;
  require_usable_agent_id(agent);
  if (all == id_text.has_value()) throw UsageError("give one <message-id> or --all");
  std::optional<std::int64_t> id;
  if (id_text) {
    id = static_cast<std::int64_t>(number_argument(*id_text, "<message-id>", 1, INT64_MAX));
  }
  // Nothing to change, and nothing is created, when the agent has no spool at all.
  const bool has_spool = existing_spool_file(agent).has_value();
  const Result<std::int64_t> changed = has_spool ? change(agent, id) : Result<std::int64_t>(std::int64_t{0});
  if (!changed) return fail(fmt::format("could not change the spool of {}: {}", printable(agent), changed.message()));
  if (*changed == 0) {
    return fail(id ? fmt::format("{} has no held message {}", printable(agent), *id)
                   : fmt::format("{} has no held messages", printable(agent)));
  }
  if (!quiet) write_stderr(fmt::format("{} {} held message{} of {}\n", done, *changed, *changed == 1 ? "" : "s",
                                       printable(agent)));
  return 0;
}

int run_release(const Command& self, const std::vector<std::string>& args) {
  return run_held_change(self, args, release_held, "released");
}

int run_discard(const Command& self, const std::vector<std::string>& args) {
  return run_held_change(self, args, discard_held, "discarded");
}

}  // namespace

Command release_command() {
  return {"release", "Deliver messages held back from unnamed senders",
          "lark release [-q] <agent-id> <message-id>|--all", kReleaseHelp, run_release};
}

Command discard_command() {
  return {"discard", "Delete messages held back from unnamed senders",
          "lark discard [-q] <agent-id> <message-id>|--all", kDiscardHelp, run_discard};
}

}  // namespace lark
