/*
 * Three receive helpers, each built on the one before: receive_by repeats receive_one, which takes
 * the first text from receive_acknowledged, where frames are acknowledged before their texts are
 * copied out.
 */
#include "support/endpoint_receive.h"

#include <gtest/gtest.h>

namespace lark::testing {

std::vector<std::string> receive_acknowledged(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline) {
  const Received got = receive_messages(listener, deadline);
  acknowledge(listener, got.frames);
  std::vector<std::string> texts;
  for (const ReceivedFrame& frame : got.frames) texts.push_back(frame.text);
  return texts;
}

std::optional<std::string> receive_one(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> texts = receive_acknowledged(listener, deadline);
  if (texts.empty()) return std::nullopt;
  // EXPECT, not ASSERT, as the function returns a value: the first text still reaches the caller.
  EXPECT_EQ(texts.size(), 1u) << "more frames than sent";
  return texts.front();
}

std::optional<std::string> receive_by(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline) {
  // With the deadline already past, no wait is made at all, unlike in receive_one.
  std::optional<std::string> got;
  while (!got && std::chrono::steady_clock::now() < deadline) got = receive_one(listener, deadline);
  return got;
}

}  // namespace lark::testing
