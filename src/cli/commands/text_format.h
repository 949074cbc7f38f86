#pragma once
// How the commands show things to a person: texts from other agents made safe for a terminal,
// times in local time with their offset, durations, aligned tables, and JSON for scripts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lark {

// The text with invalid UTF-8 replaced and every control character (C0, DEL, C1) written as
// an escape ("\n", "\t", "\x1b"), and so is every bidirectional control ("\u202e"), so a
// message or id cannot move the cursor, recolour the terminal of whoever lists it or reorder
// what the listing shows.
std::string printable(std::string_view text);

// printable, cut to at most max_chars characters with "..." at the end when longer.
std::string printable_cut(std::string_view text, std::size_t max_chars);

// "45s", "5m 30s", "2h 5m", "3d 4h": the two largest units, for a non-negative span.
std::string duration_text(std::int64_t secs);

// "in 5m 30s", "now", "12s ago".
std::string relative_text(std::int64_t epoch, std::int64_t now);

// "2026-05-01 14:30:00 +02:00": the instant in local time with its UTC offset.
std::string local_time_display(std::int64_t epoch);

// Columns separated by two blanks and padded to the widest cell (counted in characters); the
// last column is not padded. Every row ends with LF.
std::string table_text(const std::vector<std::vector<std::string>>& rows);
// The two halves of table_text, for a table too long to hold: widen_columns grows the widths
// to fit one more row, table_row_text lays one row out in them (each must fit).
void widen_columns(std::vector<std::size_t>& widths, const std::vector<std::string>& row);
std::string table_row_text(const std::vector<std::string>& row, const std::vector<std::size_t>& widths);

// Two-space indented JSON and a final LF. Texts must be valid UTF-8 (use json_text).
std::string json_output(const nlohmann::ordered_json& value);

// Text for a JSON value: invalid UTF-8 replaced, nothing else changed.
std::string json_text(std::string_view text);

}  // namespace lark
