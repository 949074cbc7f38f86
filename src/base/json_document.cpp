#include "base/json_document.h"

namespace lark {
namespace {

// True when the text's arrays and objects, counted outside strings, nest deeper than
// max_json_depth. Only brackets and string quotes matter here: a text that is not JSON for
// any other reason is left to the parser to refuse.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_json_depth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

nlohmann::ordered_json parse_json_document(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // The depth is checked by a scan of its own: with any parser callback the JSON library
  // looks back over the enclosing array after each element it reads, which makes a long
  // array quadratic.
  if (nests_too_deep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace lark
