#pragma once
// The text a fired alarm leaves in the agent's spool, "TIMED PULSE (target=T; fired=F): message",
// and its pieces: the alarm firing step writes it (timed_pulse_text), the event renderer reads
// it back into an alarm event (events.h's parse_pulse_text), both from these names.
#include <string>
#include <string_view>

namespace lark {

inline constexpr std::string_view kTimedPulsePrefix = "TIMED PULSE (";
inline constexpr std::string_view kTimedPulseTarget = "target=";
inline constexpr std::string_view kTimedPulseFired = "fired=";

// The spooled text of an alarm, from the target and fire times as local_time_text renders them.
std::string timed_pulse_text(std::string_view target_text, std::string_view fired_text, std::string_view message);

}  // namespace lark
