#pragma once
// Reading a JSON document that a rewrite will copy, compare and print again. The JSON library
// parses without recursion but copies, compares and prints recursively, and its indented
// output repeats the indent on every line, so a small file of deeply nested brackets could
// overflow the stack or grow to gigabytes when written back. Documents this system keeps
// nest three levels deep; anything beyond max_json_depth is treated as unreadable.
// Thread-safe.
#include <string_view>

#include <nlohmann/json.hpp>

namespace lark {

// Arrays and objects nested deeper than this (the outermost counts as 1) make a text unreadable.
inline constexpr int max_json_depth = 64;

// The parsed document, or a discarded value (is_discarded()) when the text is not JSON or
// nests deeper than max_json_depth.
nlohmann::ordered_json parse_json_document(std::string_view text);

}  // namespace lark
