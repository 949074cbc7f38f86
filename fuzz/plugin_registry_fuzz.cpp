// The host plugin-registry lookup on arbitrary registry contents.
//
// The lookup keeps its parse keyed by profile, modification time and size, so consecutive
// inputs go to two profile folders in turn: the key always changes, and every input is really
// read and parsed (the parse counter must move by one per call). An installPath can only name
// a real folder if it knows the temporary folder's name, so every "@INSTALL@" in the input is
// replaced by the folder holding an installed executable; everything else reaches the parser
// byte for byte.
//
// Invariants: no crash, hang or leak; each call parses the file once; a result, when given,
// ends with the installed executable's file name, holds no NUL and names an existing entry.
#include "listener/installed_build.h"
#include "fuzz_support.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/spawn.h"

namespace {

using lark::fuzz::check;
using lark::fuzz::printable;

constexpr std::string_view kPlaceholder = "@INSTALL@";

struct Fixture {
  std::filesystem::path profiles[2];
  std::string install_dir;  // as text, for the placeholder
};

const Fixture& fixture() {
  static const Fixture f = [] {
    const std::filesystem::path root = lark::fuzz::temp_folder();
    Fixture made{{root / "profile-a", root / "profile-b"}, {}};
    for (const auto& profile : made.profiles) {
      std::filesystem::create_directories(profile / ".claude" / "plugins");
    }
    const std::filesystem::path install = root / "install" / "1.11.17";
    std::filesystem::create_directories(install);
    lark::fuzz::write_fixture(install / lark::installed_lark_file_name(), "");
    made.install_dir = lark::platform::path_to_text_lossy(install);
    return made;
  }();
  return f;
}

std::string with_install_dir(std::string_view input, const std::string& install_dir) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t pos = 0;;) {
    const std::size_t hit = input.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) {
      out += input.substr(pos);
      return out;
    }
    out += input.substr(pos, hit - pos);
    out += install_dir;
    pos = hit + kPlaceholder.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned calls = 0;
  const Fixture& f = fixture();
  const std::filesystem::path& profile = f.profiles[calls++ % 2];
  const std::string registry = with_install_dir(lark::fuzz::as_text(data, size), f.install_dir);
  lark::fuzz::write_fixture(profile / ".claude" / "plugins" / "installed_plugins.json", registry);
  lark::platform::set_env("USERPROFILE", lark::platform::path_to_text_lossy(profile));

  const std::uint64_t parses_before = lark::installed_plugins_parse_count();
  const auto found = lark::find_installed_lark();
  check(lark::installed_plugins_parse_count() == parses_before + 1,
        "the registry was not re-read for a new input", printable(registry));
  if (found) {
    check(found->filename() == lark::installed_lark_file_name(),
          "the result does not end with the installed file name",
          lark::platform::path_to_text_lossy(*found) + " for " + printable(registry));
    // The system's calls stop at a NUL, so a path holding one would be checked (and started)
    // as a different, shorter path than the one returned.
    check(found->native().find('\0') == std::filesystem::path::string_type::npos,
          "the result holds a NUL", printable(lark::platform::path_to_text_lossy(*found)));
    check(std::filesystem::exists(*found), "the result names nothing",
          lark::platform::path_to_text_lossy(*found));
  }
  return 0;
}
