#pragma once
// The child roles lark_bench plays when it starts itself: the bare loop that sets the floor of
// the idle figure, the process that sets the floor of the stop reaction, and the burst sender.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.h"
#include "delivery/agent_endpoint.h"
#include "delivery/protocol.h"
#include "runtime/output.h"
#include "platform/change_watch.h"
#include "platform/path_text.h"
#include "platform/socket.h"

namespace lark::bench {

// What an idle listener cannot do without: look at a handful of files and wait in poll for
// 500 ms on a listening socket, over and over. Ends by itself after `seconds`.
inline int run_bare_loop(int seconds, const std::vector<std::string>& path_texts) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& text : path_texts) paths.push_back(platform::path_from_text(text));
  auto listening = platform::listen_tcp({0x7F000001, 0}, 128);
  if (!listening) {
    write_stderr("bare loop: " + listening.message() + "\n");
    return 1;
  }
  write_stdout("bare-loop ready\n");
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (const auto& path : paths) {
      std::error_code ec;
      (void)std::filesystem::status(path, ec);  // one stat; most of these files do not exist
    }
    (void)platform::wait_readable(*listening, 500);
  }
  return 0;
}

// The floor of the stop reaction: waits on the same change notification as the listener, for
// one name in one folder, and ends as soon as that entry exists.
inline int run_exit_on_file(const std::string& folder_text, const std::string& name) {
  const std::filesystem::path folder = platform::path_from_text(folder_text);
  platform::ChangeWatch watch;
  watch.add(folder, {name});
  write_stdout("exit-watch ready\n");
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  for (std::error_code ec; !std::filesystem::exists(folder / name, ec);) {
    if (Clock::now() > give_up) return 2;
    (void)platform::wait_for_activity(nullptr, {}, &watch, std::chrono::milliseconds(500));
  }
  return 0;
}

// The floor of the drop-file reaction: waits on the same change notification as the listener,
// for one name in one folder, and each time the entry appears connects to the address and
// writes one frame, `count` times.
inline int run_forward_on_file(const std::string& folder_text, const std::string& name, const std::string& address,
                               int count) {
  const std::filesystem::path folder = platform::path_from_text(folder_text);
  const auto endpoint = parse_socket_address(address);
  if (!endpoint) return 2;
  platform::ChangeWatch watch;
  watch.add(folder, {name});
  write_stdout("forward-watch ready\n");
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  bool present = false;
  for (int sent = 0; sent < count && Clock::now() < give_up;) {
    std::error_code ec;
    const bool now_present = std::filesystem::exists(folder / name, ec);
    if (now_present && !present) {
      auto connection = platform::connect_tcp(*endpoint, Clock::now() + std::chrono::seconds(2));
      if (connection && write_frame(*connection, "floor", "drop", Clock::now() + std::chrono::seconds(2))) ++sent;
    }
    present = now_present;
    (void)platform::wait_for_activity(nullptr, {}, &watch, std::chrono::milliseconds(500));
  }
  return 0;
}

// Waits for the go file (so every sender starts at once, however slowly processes start),
// then delivers `count` messages "<prefix>-NNNNNN" from sender `prefix`, one after another.
inline int run_sender(int count, const std::string& agent, const std::string& prefix, const std::string& go_text) {
  const std::filesystem::path go = platform::path_from_text(go_text);
  write_stdout("sender ready\n");
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  for (std::error_code ec; !std::filesystem::exists(go, ec);) {
    if (Clock::now() > give_up) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto start = Clock::now();
  double slowest = 0;
  int over_a_second = 0;
  for (int i = 0; i < count; ++i) {
    const auto before = Clock::now();
    (void)deliver_message(agent, prefix, fmt::format("{}-{:06}", prefix, i));  // losses show in the count
    const double took = millis(Clock::now() - before);
    slowest = std::max(slowest, took);
    if (took >= 1000) ++over_a_second;
  }
  write_stdout(fmt::format("sent {} in {:.0f} ms, slowest {:.1f} ms, {} took a second or more\n", count,
                           millis(Clock::now() - start), slowest, over_a_second));
  return 0;
}

}  // namespace lark::bench
