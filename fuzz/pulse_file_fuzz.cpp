// The pulse-file loader on arbitrary file contents, and the writers that read the same file.
//
// Invariants: no crash, hang or leak; an existing file always has a modification time; every
// loaded entry survives rewrite_pulse_file + load_pulse_file unchanged, in order (also for
// entries whose text needs JSON escapes); create_alarm on the same contents keeps every entry
// that loaded before and adds exactly the new one at the end (a file that is not a JSON array
// counts as empty).
#include "store/aviary.h"
#include "fuzz_support.h"
#include "store/pulse_file.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace {

using lark::AlarmEntry;
using lark::fuzz::check;
using lark::fuzz::printable;

constexpr const char* kAgent = "fuzz-agent";

struct Paths {
  std::filesystem::path input, rewritten, home;
};

const Paths& paths() {
  static const Paths p = [] {
    const std::filesystem::path dir = lark::fuzz::temp_folder();
    Paths made{dir / "input.json", dir / "rewritten.json", dir / "vask"};
    lark::platform::set_env("VASK_HOME", lark::platform::path_to_text_lossy(made.home));
    return made;
  }();
  return p;
}

std::string describe(const std::vector<AlarmEntry>& entries) {
  std::string out = std::to_string(entries.size()) + " entries:";
  for (const AlarmEntry& e : entries) {
    out += " [" + std::to_string(e.epoch) + " " + printable(e.message) + "]";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = lark::fuzz::as_text(data, size);
  const Paths& p = paths();

  lark::fuzz::write_fixture(p.input, input);
  const lark::LoadedPulses loaded = lark::load_pulse_file(p.input);
  check(loaded.mtime_ns.has_value(), "no modification time for an existing pulse file");

  lark::rewrite_pulse_file(p.rewritten, loaded.entries);
  const lark::LoadedPulses again = lark::load_pulse_file(p.rewritten);
  check(again.entries == loaded.entries, "entries changed on the way through a rewrite",
        "before: " + describe(loaded.entries) + "\n  after: " + describe(again.entries) +
            "\n  input: " + printable(input));

  const std::filesystem::path pulse = lark::pulse_file_path(kAgent);
  lark::fuzz::write_fixture(pulse, input);
  const lark::Status stored = lark::create_alarm(kAgent, 1700000000, "wake up \"now\"\n");
  check(stored.ok(), "create_alarm failed", stored.ok() ? "" : stored.message());
  std::vector<AlarmEntry> expected = loaded.entries;
  expected.push_back({"wake up \"now\"\n", 1700000000});
  const lark::LoadedPulses created = lark::load_pulse_file(pulse);
  check(created.entries == expected, "create_alarm lost or changed an alarm",
        "expected: " + describe(expected) + "\n  found: " + describe(created.entries) +
            "\n  input: " + printable(input));
  return 0;
}
