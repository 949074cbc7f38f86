// The fired alarm's text is written by one side and read by another: what is written is read
// back piece for piece.
#include <gtest/gtest.h>

#include <string_view>

#include "listener/events.h"
#include "listener/timed_pulse.h"

namespace lark {
namespace {

struct PulseCase { std::string_view target, fired, message; };

constexpr PulseCase kPulses[] = {
    {"2031-03-14 09:26:53 +0100", "2031-03-14 09:26:54 +0100", "stand-up"},
    {"1969-12-31 23:59:59 +0000", "2031-01-01 00:00:00 +0000", "a message (with parentheses); and more"},
    {"t", "f", ""},
};

TEST(TimedPulse, WhatTheFiringStepWritesTheRendererReadsBack) {
  for (const PulseCase& c : kPulses) {
    SCOPED_TRACE(c.message);
    const std::string text = timed_pulse_text(c.target, c.fired, c.message);
    EXPECT_EQ(text.rfind(kTimedPulsePrefix, 0), 0u);
    const std::optional<PulseParts> parts = parse_pulse_text(text);
    ASSERT_TRUE(parts.has_value()) << text;
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->fired, c.fired);
    EXPECT_EQ(parts->message, c.message);
  }
}

}  // namespace
}  // namespace lark
