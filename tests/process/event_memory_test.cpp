// A very large delivered frame is printed without many copies of itself in memory: its event
// is built once, at its escaped size, and split parts are printed one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/child_process.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

// Large enough that copies dominate what the process needs anyway; small enough that wine,
// which spends half a millisecond or more on each printed part (more on a loaded machine),
// finishes well within the wait.
std::uint64_t frame_bytes() { return testing::on_windows() ? 1u << 20 : 4u << 20; }

// Runs the renderer and gives how far its peak resident bytes grew while it built the frame
// and printed its event, or nothing where there is no reading.
std::optional<std::uint64_t> render_growth(const char* mode) {
  testing::ListenerSandbox sandbox("lark-event-memory");
  platform::ChildProcess child = sandbox.start("event_renderer", {std::to_string(frame_bytes()), mode});
  EXPECT_EQ(child.wait_for_exit(300s), 0) << child.stderr_text();
  const std::string err = child.stderr_text();
  // Every "<" became "&lt;" and reached the output, split or whole.
  EXPECT_GT(child.stdout_text().size(), 4 * frame_bytes());
  const std::size_t at = err.find("growth=");
  if (at == std::string::npos || err.compare(at, 14, "growth=unknown") == 0) return std::nullopt;
  return std::stoull(err.substr(at + 7));
}

TEST(EventMemory, AFrameOfEscapedBytesStaysWithinAFewTimesItsSize) {
  for (const char* mode : {"split", "whole"}) {
    SCOPED_TRACE(mode);
    const auto growth = render_growth(mode);
    if (!growth) GTEST_SKIP() << "no peak memory reading on this platform";
    // The frame itself and its event at four times its size are needed; more is copies.
    EXPECT_LT(*growth, 8 * frame_bytes()) << "peak resident bytes grew by " << *growth;
  }
}

}  // namespace
}  // namespace lark
