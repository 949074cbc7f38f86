// lark relay: the long-running link between this machine's agents and those of other machines
// (relay/relay_run.h). The command line gathers the connection settings; the environment and
// relay.json in the vask home fill in what it leaves out.
#include "cli/commands/relay_command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "cli/commands/commands.h"
#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "relay/relay_options.h"
#include "store/file_ops.h"

namespace lark {
namespace {

constexpr std::string_view kRelayHelp =
    "Joins this machine's agents to those of other machines through a NATS server with\n"
    "JetStream, until Ctrl-C or SIGTERM. Agents listening here are announced to the other\n"
    "machines of the same NATS account and get the messages sent to them there; agents\n"
    "listening elsewhere can be sent to from here as if they were local. One relay per user\n"
    "and machine. Settings not given here come from the environment (LARK_RELAY_SERVER,\n"
    "LARK_RELAY_CREDS, LARK_RELAY_NKEY, LARK_RELAY_NKEY_SEED, LARK_RELAY_USER,\n"
    "LARK_RELAY_PASSWORD_FILE, LARK_RELAY_CA, LARK_RELAY_HOST, LARK_RELAY_ALLOW_PLAINTEXT=1,\n"
    "LARK_RELAY_ALLOW_ANONYMOUS=1), then from relay.json in the vask home. A server beyond\n"
    "loopback is refused without TLS, and any server without a login.\n"
    "\n"
    "Options:\n"
    "  --server URL            nats://host:port or tls://host:port\n"
    "  --creds FILE            NATS credentials file (user JWT and seed)\n"
    "  --nkey KEY              The user's public nkey, with --nkey-seed\n"
    "  --nkey-seed FILE        File holding the nkey's seed\n"
    "  --user NAME             User name, with --password-file\n"
    "  --password-file FILE    File whose first line is the password\n"
    "  --ca FILE               CA certificates to trust for the server (implies TLS)\n"
    "  --allow-plaintext       Allow a server beyond loopback without TLS\n"
    "  --allow-anonymous       Allow a server without a login (one only you can reach)\n"
    "  --host NAME             The name other machines show for this one (default: host name)\n"
    "  --presence-ttl SECS     How long an agent stays listed after its relay went silent,\n"
    "                          5 to 3600 seconds (default: 30); set when the bucket is made\n"
    "  -h, --help              Show this help\n"
    "\n"
    "Exit status: 0 after Ctrl-C or SIGTERM, 1 when the settings are refused or the server\n"
    "cannot be reached at the start.\n";

// lark-relay beside this program; nothing in a build without the relay.
std::optional<std::filesystem::path> relay_program() {
  const std::optional<std::filesystem::path> self = platform::current_executable_path();
  if (!self) return std::nullopt;
  std::filesystem::path program = self->parent_path() / (std::string("lark-relay") + platform::executable_suffix());
  if (!path_exists(program)) return std::nullopt;
  return program;
}

int run_relay_command(const Command& self, const std::vector<std::string>& args) {
  RelayRunOptions options;
  Result<bool> parsed = parse_relay_arguments(args, options);
  if (!parsed) return fail(parsed.message());
  if (!*parsed) return 0;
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
  Result<int> status = platform::spawn_and_wait(*program, args, {}, {}, extras);
  if (!status) return fail("cannot start " + platform::path_to_text_lossy(*program) + ": " + status.message());
  (void)self;
  return *status;
}

}  // namespace

Result<bool> parse_relay_arguments(const std::vector<std::string>& args, RelayRunOptions& options) {
  RelayOptions& c = options.connection;
  std::optional<std::string> creds, nkey_seed, password_file, ca, ttl;
  CLI::App app;
  app.add_option("--server", c.server);
  app.add_option("--creds", creds);
  app.add_option("--nkey", c.nkey);
  app.add_option("--nkey-seed", nkey_seed);
  app.add_option("--user", c.user);
  app.add_option("--password-file", password_file);
  app.add_option("--ca", ca);
  app.add_flag("--allow-plaintext", c.allow_plaintext);
  app.add_flag("--allow-anonymous", c.allow_anonymous);
  app.add_option("--host", c.host);
  app.add_option("--presence-ttl", ttl);
  if (!parse_command_line(app, *find_command("relay"), args)) return false;
  if (creds) c.creds_file = *creds;
  if (nkey_seed) c.nkey_seed_file = *nkey_seed;
  if (password_file) c.password_file = *password_file;
  if (ca) c.ca_file = *ca;
  if (ttl) options.setup.presence_ttl = std::chrono::seconds(number_argument(*ttl, "--presence-ttl", 5, 3600));
  if (Status s = fill_relay_options(c, relay_config_file()); !s) return s.error();
  return true;
}

Command relay_command() {
  return {"relay", "Link this machine's agents to other machines over NATS", "lark relay [--server URL] [options]",
          kRelayHelp, run_relay_command};
}

}  // namespace lark
