/*
 * Gathers the relay's connection settings and decides whether they may be used. fill_relay_options
 * comes first and completes what the caller has set; check_relay_options then judges the result
 * without changing it and stops at the first problem. The check relies on parse_server_url for the
 * scheme, host and password flag, and on is_loopback_host to decide whether a link without TLS is
 * acceptable.
 */
#include "relay/relay_options.h"

#include <charconv>

#include "base/json_document.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "store/aviary.h"
#include "store/file_ops.h"

namespace lark {
namespace {

// An empty string counts as unset, both in the field and in the environment, so the search goes on
// to the next source. A config value that is not text is passed over without an error.
void fill_text(std::string& field, std::string_view env_name, const nlohmann::ordered_json& config,
               const char* key) {
  if (!field.empty()) return;
  if (std::optional<std::string> v = platform::env_text(env_name); v && !v->empty()) {
    field = *v;
    return;
  }
  if (config.contains(key) && config[key].is_string()) field = config[key].get<std::string>();
}

// Unlike in fill_text, a field that holds a value counts as given even if that value is empty.
// When no source has text, the field stays without a value, which the pair checks in
// check_relay_options depend on.
template <class T>
void fill_optional(std::optional<T>& field, std::string_view env_name, const nlohmann::ordered_json& config,
                   const char* key) {
  if (field) return;
  std::string text;
  fill_text(text, env_name, config, key);
  if (!text.empty()) field = T(text);
}

// A yes that the command line did not give: "1" in the environment, or true in the file.
void fill_flag(bool& field, std::string_view env_name, const nlohmann::ordered_json& config, const char* key) {
  // A flag can only be turned on: "0" in the environment does not outweigh true in the file. In
  // the file it must be a JSON boolean, so the text "true" does not count.
  if (field) return;
  const std::optional<std::string> env = platform::env_text(env_name);
  field = (env && *env == "1") || (config.contains(key) && config[key].is_boolean() && config[key].get<bool>());
}

// The whole text must be the number: "4222x" and "70000" both give nothing.
std::optional<int> port_number(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view url) {
  ServerUrl out;
  std::string_view rest = url;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    out.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    out.scheme = "nats";
  }
  if (out.scheme != "nats" && out.scheme != "tls") {
    return make_error("server URL '" + std::string(url) + "': the scheme must be nats:// or tls://");
  }
  // The last '@' ends the login part, so a password that contains '@' does not leak into the host:
  // "u:p@ss@h" gives host "h" with has_password set.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    out.has_password = rest.substr(0, at).find(':') != std::string_view::npos;
    rest.remove_prefix(at + 1);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return make_error("server URL '" + std::string(url) + "': unclosed '['");
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return make_error("server URL '" + std::string(url) + "': expected ':<port>'");
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // An IPv6 address needs its brackets: "fe80::1" splits into host "fe80" and port ":1", which
    // the port check refuses.
    out.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  } else {
    out.host = std::string(rest);
  }
  if (out.host.empty()) return make_error("server URL '" + std::string(url) + "': no host");
  // The comma keeps out a list such as "h1,h2", since the loopback test in check_relay_options
  // judges a single host.
  if (out.host.find_first_of("/?#, ") != std::string::npos) {
    return make_error("server URL '" + std::string(url) + "': not one host and port");
  }
  // A missing port is accepted, as is a bare colon in "host:".
  if (!port_text.empty() && !port_number(port_text)) {
    return make_error("server URL '" + std::string(url) + "': the port must be a number from 1 to 65535");
  }
  return out;
}

// Compares text and looks up no names, so another name for this machine counts as not loopback and
// needs TLS or allow_plaintext.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.a.b.c with decimal parts of at most 255.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::string_view rest = host;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    int value = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Short forms such as "127.1" have fewer than four parts and are refused.
  return parts == 4;
}

std::filesystem::path relay_config_file() { return vask_home() / "relay.json"; }

Status fill_relay_options(RelayOptions& options, const std::filesystem::path& config_file) {
  // Starts as an empty object, so that without a file every key lookup below simply finds nothing.
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (path_exists(config_file)) {
    Result<std::string> text = platform::read_file(config_file);
    if (!text) return make_error("cannot read " + slash_path_text(config_file) + ": " + text.message());
    config = parse_json_document(*text);
    if (!config.is_object()) {
      return make_error(slash_path_text(config_file) + " is not a JSON object of relay settings");
    }
  }
  fill_text(options.server, "LARK_RELAY_SERVER", config, "server");
  fill_optional(options.creds_file, "LARK_RELAY_CREDS", config, "creds");
  fill_optional(options.nkey, "LARK_RELAY_NKEY", config, "nkey");
  fill_optional(options.nkey_seed_file, "LARK_RELAY_NKEY_SEED", config, "nkey_seed");
  fill_optional(options.user, "LARK_RELAY_USER", config, "user");
  fill_optional(options.password_file, "LARK_RELAY_PASSWORD_FILE", config, "password_file");
  fill_optional(options.ca_file, "LARK_RELAY_CA", config, "ca");
  fill_text(options.host, "LARK_RELAY_HOST", config, "host");
  fill_flag(options.allow_plaintext, "LARK_RELAY_ALLOW_PLAINTEXT", config, "allow_plaintext");
  fill_flag(options.allow_anonymous, "LARK_RELAY_ALLOW_ANONYMOUS", config, "allow_anonymous");
  return {};
}

Status check_relay_options(const RelayOptions& options) {
  if (options.server.empty()) {
    return make_error("no NATS server: give --server URL, set LARK_RELAY_SERVER or put \"server\" in " +
                      slash_path_text(relay_config_file()));
  }
  Result<ServerUrl> url = parse_server_url(options.server);
  if (!url) return url.error();
  if (url->has_password) {
    return make_error("the server URL carries a password, which every process could read: give --user and "
                      "--password-file instead");
  }
  // A CA file counts as asking for TLS even when the scheme is nats.
  const bool tls = url->scheme == "tls" || options.ca_file.has_value();
  if (!tls && !is_loopback_host(url->host) && !options.allow_plaintext) {
    return make_error("refusing to reach " + url->host +
                      " without TLS: whoever can read or write that link can read and steer the agents; use "
                      "tls:// (with --ca FILE for a private CA), or --allow-plaintext for a network you trust");
  }
  // Both or neither: a half-given pair is refused here, so the count of logins below can take the
  // nkey alone to stand for the pair. The user and password file work the same way.
  if (options.nkey.has_value() != options.nkey_seed_file.has_value()) {
    return make_error("an nkey needs both --nkey PUBLIC-KEY and --nkey-seed FILE");
  }
  if (options.user.has_value() != options.password_file.has_value()) {
    return make_error("a user needs both --user NAME and --password-file FILE");
  }
  // Creds together with a user make 2 and are refused; an nkey with its seed file makes 1. A user
  // name inside the server URL is not counted.
  const int ways = int(options.creds_file.has_value()) + int(options.nkey.has_value()) + int(options.user.has_value());
  if (ways > 1) return make_error("give only one way of logging in: --creds, --nkey or --user");
  // allow_anonymous permits having no login but does not rule one out.
  if (ways == 0 && !options.allow_anonymous) {
    return make_error("no login for the server: whoever can reach a server without logins can print into the "
                      "agents' sessions; give --creds, --nkey or --user, or --allow-anonymous for a server that only "
                      "you can reach");
  }
  return {};
}

}  // namespace lark
