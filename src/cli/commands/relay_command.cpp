// lark relay: the long-running link between this machine's agents and those of other machines
// (relay/relay_run.h). The command line gathers the connection settings; the environment and
// relay.json in the vask home fill in what it leaves out.
#include "cli/commands/relay_command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "relay/relay_options.h"
#include "store/file_ops.h"

namespace lark {
namespace {

constexpr std::string_view kRelayDescription =
    "Joins this machine's agents to those of other machines through a NATS server with\n"
    "JetStream, until Ctrl-C or SIGTERM. Agents listening here are announced to the other\n"
    "machines of the same NATS account and get the messages sent to them there; agents\n"
    "listening elsewhere can be sent to from here as if they were local. One relay per user\n"
    "and machine. Settings not given here come from the environment (LARK_RELAY_SERVER,\n"
    "LARK_RELAY_CREDS, LARK_RELAY_NKEY, LARK_RELAY_NKEY_SEED, LARK_RELAY_USER,\n"
    "LARK_RELAY_PASSWORD_FILE, LARK_RELAY_CA, LARK_RELAY_HOST, LARK_RELAY_ALLOW_PLAINTEXT=1,\n"
    "LARK_RELAY_ALLOW_ANONYMOUS=1), then from relay.json in the vask home. A server beyond\n"
    "loopback is refused without TLS, and any server without a login.";

constexpr std::string_view kRelayFooter =
    "Exit status: 0 after Ctrl-C or SIGTERM, 1 when the settings are refused or the server\n"
    "cannot be reached at the start.\n";

constexpr std::string_view kRelaySummary = "Link this machine's agents to other machines over NATS";
constexpr std::string_view kRelayUsage = "lark relay [--server URL] [options]";

// The settings as given on the command line, kept as text so that `lark relay` can hand them
// to lark-relay as they came.
struct RelayArguments {
  std::optional<std::string> server, creds, nkey, nkey_seed, user, password_file, ca, host;
  std::optional<std::uint64_t> presence_ttl;
  bool allow_plaintext = false;
  bool allow_anonymous = false;
};

void declare_relay_options(CLI::App& app, RelayArguments& a) {
  app.add_option("--server", a.server, "nats://host:port or tls://host:port")->type_name("URL");
  app.add_option("--creds", a.creds, "NATS credentials file (user JWT and seed)")->type_name("FILE");
  app.add_option("--nkey", a.nkey, "The user's public nkey, with --nkey-seed")->type_name("KEY");
  app.add_option("--nkey-seed", a.nkey_seed, "File holding the nkey's seed")->type_name("FILE");
  app.add_option("--user", a.user, "User name, with --password-file")->type_name("NAME");
  app.add_option("--password-file", a.password_file, "File whose first line is the password")->type_name("FILE");
  app.add_option("--ca", a.ca, "CA certificates to trust for the server (implies TLS)")->type_name("FILE");
  app.add_flag("--allow-plaintext", a.allow_plaintext, "Allow a server beyond loopback without TLS");
  app.add_flag("--allow-anonymous", a.allow_anonymous, "Allow a server without a login (one only you can reach)");
  app.add_option("--host", a.host, "The name other machines show for this one (default: host name)")
      ->type_name("NAME");
  app.add_option("--presence-ttl",
                 "How long an agent stays listed after its relay went silent,\n"
                 "5 to 3600 seconds (default: 30); set when the bucket is made")
      ->type_name("SECS")
      ->each(whole_number_rule(a.presence_ttl, "--presence-ttl", 5, 3600));
}

// The options of a run from what was given, with the environment and relay.json filling in
// the rest.
Result<RelayRunOptions> relay_run_options(const RelayArguments& a) {
  RelayRunOptions options;
  RelayOptions& c = options.connection;
  if (a.server) c.server = *a.server;
  if (a.creds) c.creds_file = *a.creds;
  c.nkey = a.nkey;
  if (a.nkey_seed) c.nkey_seed_file = *a.nkey_seed;
  c.user = a.user;
  if (a.password_file) c.password_file = *a.password_file;
  if (a.ca) c.ca_file = *a.ca;
  if (a.host) c.host = *a.host;
  c.allow_plaintext = a.allow_plaintext;
  c.allow_anonymous = a.allow_anonymous;
  if (a.presence_ttl) options.setup.presence_ttl = std::chrono::seconds(*a.presence_ttl);
  if (Status s = fill_relay_options(c, relay_config_file()); !s) return s.error();
  return options;
}

// The same settings as arguments for lark-relay.
std::vector<std::string> relay_program_arguments(const RelayArguments& a) {
  std::vector<std::string> args;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    args.emplace_back(name);
    args.push_back(*value);
  };
  add("--server", a.server);
  add("--creds", a.creds);
  add("--nkey", a.nkey);
  add("--nkey-seed", a.nkey_seed);
  add("--user", a.user);
  add("--password-file", a.password_file);
  add("--ca", a.ca);
  add("--host", a.host);
  if (a.presence_ttl) add("--presence-ttl", std::to_string(*a.presence_ttl));
  if (a.allow_plaintext) args.emplace_back("--allow-plaintext");
  if (a.allow_anonymous) args.emplace_back("--allow-anonymous");
  return args;
}

// lark-relay beside this program; nothing in a build without the relay.
std::optional<std::filesystem::path> relay_program() {
  const std::optional<std::filesystem::path> self = platform::current_executable_path();
  if (!self) return std::nullopt;
  std::filesystem::path program = self->parent_path() / (std::string("lark-relay") + platform::executable_suffix());
  if (!path_exists(program)) return std::nullopt;
  return program;
}

// `lark relay`: the settings are checked here, so that a mistake is told before anything
// starts, and then lark-relay relays.
int start_relay_program(const RelayArguments& a) {
  if (Result<RelayRunOptions> checked = relay_run_options(a); !checked) return fail(checked.message());
  const std::optional<std::filesystem::path> program = relay_program();
  if (!program) {
    return fail(
        "this build of lark has no relay (no lark-relay beside it): it needs the NATS client library, which the "
        "Windows build does not include; run lark relay on a Linux machine or container");
  }
  // Ctrl-C and SIGTERM reach the relay, which withdraws its agents before it ends.
  static std::atomic<bool> interrupted{false};
  (void)platform::install_interrupt_handler(&interrupted);
  platform::SpawnExtras extras;
  extras.forward_interrupts = true;
  Result<int> status = platform::spawn_and_wait(*program, relay_program_arguments(a), {}, {}, extras);
  if (!status) return fail("cannot start " + platform::path_to_text_lossy(*program) + ": " + status.message());
  return *status;
}

CommandAction define_relay(CLI::App& app) {
  auto a = std::make_shared<RelayArguments>();
  declare_relay_options(app, *a);
  return [a] { return start_relay_program(*a); };
}

// What lark-relay runs once its arguments are parsed; a Command's definition is a plain
// function, so the program's main hands it over here.
RelayRun g_relay = nullptr;

CommandAction define_relay_program(CLI::App& app) {
  auto a = std::make_shared<RelayArguments>();
  declare_relay_options(app, *a);
  return [a] {
    Result<RelayRunOptions> options = relay_run_options(*a);
    if (!options) return fail(options.message());
    return g_relay(*options);
  };
}

}  // namespace

int relay_program_main(const std::vector<std::string>& args, RelayRun relay) {
  g_relay = relay;
  const Command program{"relay", kRelaySummary, kRelayUsage, kRelayDescription, kRelayFooter, define_relay_program};
  try {
    return run_command(program, args);
  } catch (const UsageError& e) {
    return report_usage_error(program, e.what());
  }
}

Command relay_command() {
  return {"relay", kRelaySummary, kRelayUsage, kRelayDescription, kRelayFooter, define_relay};
}

}  // namespace lark
