#pragma once
// How the relay reaches its NATS server: from the command line, else the environment, else the
// relay.json file in the vask home. A link that leaves the machine must be encrypted, since
// whoever can write into it can steer the agents at either end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

struct RelayOptions {
  std::string server;                               // nats://host:port or tls://host:port
  std::optional<std::filesystem::path> creds_file;  // a NATS credentials file (JWT and seed)
  std::optional<std::string> nkey;                  // the user's public nkey, with nkey_seed_file
  std::optional<std::filesystem::path> nkey_seed_file;
  std::optional<std::string> user;                  // with password_file
  std::optional<std::filesystem::path> password_file;
  std::optional<std::filesystem::path> ca_file;     // trusted CAs for the server's certificate
  bool allow_plaintext = false;  // a server beyond loopback without TLS, said explicitly
  bool allow_anonymous = false;  // no login at all, said explicitly
  std::string host;              // the name other machines see; the host name by default
};

// Where a server URL points, as far as the refusal of plaintext needs it.
struct ServerUrl {
  std::string scheme;  // "nats" or "tls"
  std::string host;
  bool has_password = false;
};

// "nats://", "tls://" or no scheme (nats), optional "user@", then host (or [v6]) and port.
Result<ServerUrl> parse_server_url(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Every unset field from the environment (LARK_RELAY_SERVER, LARK_RELAY_CREDS, LARK_RELAY_NKEY,
// LARK_RELAY_NKEY_SEED, LARK_RELAY_USER, LARK_RELAY_PASSWORD_FILE, LARK_RELAY_CA,
// LARK_RELAY_HOST, LARK_RELAY_ALLOW_PLAINTEXT=1, LARK_RELAY_ALLOW_ANONYMOUS=1), then from the
// config file's keys (server, creds, nkey, nkey_seed, user, password_file, ca, host,
// allow_plaintext, allow_anonymous). A config file that
// exists but does not parse is an error; a missing one is no error.
Status fill_relay_options(RelayOptions& options, const std::filesystem::path& config_file);

// The checks before connecting: a server is named; its URL parses and carries no password
// (it would be readable by every process); a server beyond loopback uses TLS unless
// allow_plaintext; an nkey comes with its seed file, a user with a password file, and only one
// way of logging in is given; and one is given unless allow_anonymous: a server that lets
// anyone in lets every process that reaches it print into the agents' sessions.
Status check_relay_options(const RelayOptions& options);

// <vask home>/relay.json.
std::filesystem::path relay_config_file();

}  // namespace lark
