#pragma once
// The "started" stamps of the registry and info.json, "2026-12-21 09:30:00 PT", shown as what
// they mean. Their zone label names no zone (PST at -08:00, PDT at -07:00, PT at any other
// offset) and stays in the files, which other readers rely on; listings show the instant in
// local time with its offset instead, and --json in ISO 8601 with its offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lark {

// The instant a stamp names: with PST or PDT by their offsets, with PT as this machine's local
// time (the machine that wrote it). Nothing for text of another form.
std::optional<std::int64_t> started_stamp_epoch(std::string_view stamp);

// "2026-12-21 09:30:00 +01:00" for the listings; the stamp's own text (made printable) when it
// does not parse.
std::string started_stamp_display(std::string_view stamp);

// "2026-12-21T09:30:00+01:00", or nothing when the stamp does not parse.
std::optional<std::string> started_stamp_iso(std::string_view stamp);

}  // namespace lark
