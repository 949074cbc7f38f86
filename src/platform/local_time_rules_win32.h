#pragma once
// Windows only: the zone rules local times are computed with, as the system applies them.
struct _TIME_ZONE_INFORMATION;

namespace lark::platform::win32 {

// With automatic daylight saving switched off (DynamicDaylightTimeDisabled) the system keeps
// the zone's standard time all year: the rules lose their daylight period, so a conversion
// applies the standard bias only. Otherwise the rules stay as they are.
void apply_daylight_setting(_TIME_ZONE_INFORMATION& rules, bool dynamic_daylight_disabled);

}  // namespace lark::platform::win32
