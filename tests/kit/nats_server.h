#pragma once
// A real nats-server with JetStream for the relay's tests and benchmark: on a free loopback
// port, with its store in a folder the caller owns, so that it can be stopped and started again
// with everything it had stored. Debian's nats-server package installs the program.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "kit/child_process.h"

namespace lark::testing {

class NatsServer {
 public:
  // The nats-server program: /usr/sbin/nats-server, /usr/bin/nats-server or one on PATH;
  // nothing when none is installed.
  static std::optional<std::filesystem::path> program();

  // Starts a server that stores into dir/store. `accounts` is a block of server configuration
  // (an "accounts { ... }" section) or empty for a server without logins.
  static Result<NatsServer> start(const std::filesystem::path& dir, const std::string& accounts = {});

  NatsServer(NatsServer&&) noexcept = default;
  NatsServer& operator=(NatsServer&&) noexcept = default;

  // "nats://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }
  // Ends the server at once (SIGKILL), as a crash would.
  void kill();
  // Starts it again on the same port and store.
  Status restart();

 private:
  NatsServer(std::filesystem::path program, std::filesystem::path config, int port)
      : program_(std::move(program)), config_(std::move(config)), port_(port) {}
  Status run();

  std::filesystem::path program_;
  std::filesystem::path config_;
  int port_ = 0;
  std::optional<platform::ChildProcess> process_;
};

}  // namespace lark::testing
