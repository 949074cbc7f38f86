/*
 * Builds a fired alarm's text from the shared pieces, with the message last and unescaped,
 * whatever it holds.
 */
#include "listener/timed_pulse.h"

#include <fmt/format.h>

namespace lark {

std::string timed_pulse_text(std::string_view target_text, std::string_view fired_text, std::string_view message) {
  return fmt::format("{}{}{}; {}{}): {}", kTimedPulsePrefix, kTimedPulseTarget, target_text, kTimedPulseFired,
                     fired_text, message);
}

}  // namespace lark
