// The typed info.json reader and the project-history update, on arbitrary file contents.
//
// Invariants: no crash, hang or leak; for every x that parse_info accepts, serialize_info(x)
// succeeds, parse_info of that text gives x back and serialising it again gives the same text;
// update_project_history (on the flat info path below a temporary VASK_HOME) never corrupts
// the record: afterwards the file is byte for byte unchanged (and the call said false), or the
// call said true and the file is a JSON object with the old keys in the old order (plus
// project_history at the end when it had none), every other value as before; and a record
// that passed the typed read still passes it after an update that was given a branch.
#include <optional>

#include <nlohmann/json.hpp>

#include "store/aviary.h"
#include "store/info_record.h"
#include "store/project_history.h"
#include "fuzz_support.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace {

using Json = nlohmann::ordered_json;
using lark::fuzz::check;
using lark::fuzz::fail;
using lark::fuzz::printable;

constexpr const char* kAgent = "fuzz-agent";

const std::filesystem::path& info_path() {
  static const std::filesystem::path path = [] {
    lark::platform::set_env("VASK_HOME",
                            lark::platform::path_to_text_lossy(lark::fuzz::temp_folder() / "vask"));
    const std::filesystem::path made = lark::flat_info_path(kAgent);
    std::filesystem::create_directories(made.parent_path());
    return made;
  }();
  return path;
}

void check_typed_round_trip(std::string_view input, const lark::InfoJson& info) {
  const auto text = lark::serialize_info(info);
  if (!text) fail("a parsed record does not serialise", text.message() + " for " + printable(input));
  const auto reread = lark::parse_info(*text);
  if (!reread) fail("a serialised record does not parse", reread.message() + " for " + *text);
  const auto text_again = lark::serialize_info(*reread);
  check(text_again && *text_again == *text && *reread == info,
        "parse_info(serialize_info(x)) differs from x", *text + "\n  input: " + printable(input));
}

// Compact form of a value, or a marker for one the library cannot write; used to compare
// values without the library's number formatting (1e999 reads as infinity, writes as null).
std::string compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return "<unwritable>";
  }
}

void check_history_update(std::string_view input, bool typed_ok) {
  const std::filesystem::path& path = info_path();
  lark::fuzz::write_fixture(path, input);
  // Both shapes of call: the poll loop always passes a branch (possibly empty), the
  // interface also allows none.
  const std::optional<std::string> branch =
      input.size() % 2 == 0 ? std::optional<std::string>("main") : std::nullopt;
  const bool rewritten = lark::update_project_history(kAgent, {"lark", "vask"}, branch);
  const std::string after = lark::fuzz::read_fixture(path);
  if (!rewritten) {
    check(after == input, "update_project_history said false but changed the file",
          printable(input) + "\n  after: " + printable(after));
    return;
  }

  const Json old_doc = Json::parse(input, nullptr, false);
  const Json new_doc = Json::parse(after, nullptr, false);
  const std::string shown = printable(input) + "\n  after: " + printable(after);
  check(old_doc.is_object(), "a record that is not a JSON object was rewritten", shown);
  check(new_doc.is_object(), "the rewritten record is not a JSON object", shown);
  auto old_it = old_doc.begin();
  auto new_it = new_doc.begin();
  for (; old_it != old_doc.end(); ++old_it, ++new_it) {
    check(new_it != new_doc.end() && new_it.key() == old_it.key(), "a key was lost or moved",
          shown);
    if (old_it.key() != "project_history") {
      check(compact(*new_it) == compact(*old_it), "a value outside project_history changed",
            old_it.key() + "\n  " + shown);
    }
  }
  if (new_it != new_doc.end()) {
    check(new_it.key() == "project_history" && !old_doc.contains("project_history"),
          "the update added something other than a missing project_history", shown);
    ++new_it;
  }
  check(new_it == new_doc.end(), "the update added more than one key", shown);
  check(new_doc["project_history"].is_array(), "project_history is not an array afterwards", shown);

  if (typed_ok && branch) {
    const auto reread = lark::parse_info(after);
    if (!reread) fail("the update broke a record that passed the typed read", reread.message() + "\n  " + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = lark::fuzz::as_text(data, size);
  const auto info = lark::parse_info(input);
  if (info) check_typed_round_trip(input, *info);
  check_history_update(input, info.ok());
  return 0;
}
