#include "base/json_document.h"

namespace lark {

nlohmann::ordered_json parse_json_document(std::string_view text) {
  using Json = nlohmann::ordered_json;
  bool too_deep = false;
  // The parser reports each container's start with the number of containers around it. The
  // parse runs to the end regardless: stopping early would need an exception, and the parse
  // itself is linear and safe at any depth.
  auto watch = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_json_depth) {
      too_deep = true;
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return doc;
}

}  // namespace lark
