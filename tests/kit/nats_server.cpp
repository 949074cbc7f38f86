/*
 * Finds, configures, starts and restarts a nats-server on a loopback port. start() picks the port,
 * writes server.conf once and hands over to run(), which launches the child and polls until it is
 * ready. restart() uses the same program, config and port again, so the server finds its earlier
 * store.
 */
#include "kit/nats_server.h"

#include <fstream>
#include <thread>

#include "platform/env.h"
#include "platform/socket.h"

namespace lark::testing {
namespace {

constexpr platform::Ipv4Endpoint kAnyLoopbackPort{0x7F000001, 0};

// A port nobody listens on now: the system picks one for a socket that is closed again.
Result<int> free_port() {
  // Port 0 lets the system choose; the socket closes when the function returns, which frees the
  // port for the server.
  Result<platform::Socket> s = platform::listen_tcp(kAnyLoopbackPort, 1);
  if (!s) return s.error();
  Result<platform::Ipv4Endpoint> e = platform::local_endpoint(*s);
  if (!e) return e.error();
  return static_cast<int>(e->port);
}

bool accepts(int port) {
  Result<platform::Socket> c = platform::connect_tcp({0x7F000001, static_cast<std::uint16_t>(port)},
                                                     std::chrono::steady_clock::now() + std::chrono::seconds(1));
  return c.ok();
}

}  // namespace

std::optional<std::filesystem::path> NatsServer::program() {
  std::error_code ec;
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(p, ec)) return std::filesystem::path(p);
  }
  const std::string path = platform::env_text("PATH").value_or("");
  std::size_t start = 0;
  // With PATH "/a::/b" the pieces are [0,2), [3,3) and [4,6): the empty one is skipped, and start
  // = 7 then ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "nats-server";
    if (end > start && std::filesystem::exists(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result<NatsServer> NatsServer::start(const std::filesystem::path& dir, const std::string& accounts) {
  const std::optional<std::filesystem::path> exe = program();
  if (!exe) return make_error("nats-server is not installed (scripts/setup.sh installs it)");
  Result<int> port = free_port();
  if (!port) return port.error();
  std::filesystem::create_directories(dir / "store");
  const std::filesystem::path config = dir / "server.conf";
  {
    // The block closes the stream, so the whole config is written out before the server reads it.
    std::ofstream out(config);
    out << "listen: 127.0.0.1:" << *port << "\n"
        << "jetstream { store_dir: \"" << (dir / "store").generic_string() << "\" }\n"
        << accounts << "\n";
  }
  NatsServer server(*exe, config, *port);
  if (Status s = server.run(); !s) return s.error();
  return server;
}

Status NatsServer::run() {
  platform::ChildOptions options;
  Result<platform::ChildProcess> child = platform::ChildProcess::start(program_, {"-c", config_.string()}, options);
  if (!child) return child.error();
  process_.emplace(std::move(child).value());
  // A loaded machine takes its time to start a server with JetStream.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // The log line alone is not enough: the port must also accept a connection.
    if (process_->stderr_text().find("Server is ready") != std::string::npos && accepts(port_)) return {};
    // A zero timeout only polls, so an early end is reported without waiting out the 30 seconds.
    if (process_->wait_for_exit(std::chrono::milliseconds(0))) {
      return make_error("nats-server ended at its start: " + process_->stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return make_error("nats-server did not get ready in 30 s: " + process_->stderr_text());
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::kill() {
  if (process_) process_->kill();
  process_.reset();
}

Status NatsServer::restart() {
  // The old server must be gone first, because it holds the port and the store that run() needs.
  kill();
  return run();
}

}  // namespace lark::testing
