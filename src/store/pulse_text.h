#pragma once
// Reading the alarms of a pulse file's text in one pass, without building the document: the
// listener reads the file again after every change, and a file of many alarms would otherwise
// cost a tree of small allocations each time. Thread-safe.
#include <optional>
#include <string_view>
#include <vector>

#include "store/pulse_file.h"

namespace lark {

// The usable alarms of the text in file order: the elements of the top-level array that are
// objects with an integer "epoch" (signed 64-bit) and a string "message" (the last of a
// repeated key counts). Nothing when the text is not one JSON array or nests deeper than
// max_json_depth (base/json_document.h).
std::optional<std::vector<AlarmEntry>> read_pulse_text(std::string_view text);

}  // namespace lark
