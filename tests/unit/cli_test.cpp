// The lark command line in process: parsing, error texts, help, and the commands that only
// read or change files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/json_document.h"
#include "cli/cli.h"
#include "cli/cli_args.h"
#include "cli/commands/alarm_when.h"
#include "cli/commands/command.h"
#include "cli/commands/stamp_text.h"
#include "cli/commands/text_format.h"
#include "cli/help_format.h"
#include "listener/alarm_fire.h"
#include "listener/status_lines.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/perch_markers.h"
#include "platform/process.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/listener_lock.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/registry.h"
#include "store/spool.h"
#include "kit/os_user.h"
#include "support/test_support.h"

namespace lark {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run(std::vector<std::string> args) {
  args.insert(args.begin(), "lark");
  OutputCapture capture;
  const int status = run_cli(args);
  return {status, capture.out(), capture.err()};
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += a + " ";
  return text;
}

TEST(Cli, AlarmWhenForms) {
  const std::int64_t now = 1'000'000;
  platform::CivilTime civil{2031, 3, 14, 9, 26, 53};
  const std::int64_t local = *epoch_from_local(civil);
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"1766198028", 1766198028}, {"+5", now + 5},    {"-5", now - 5},       {"+0", now},
      {"0", 0},                   {"+30s", now + 30}, {"+5m", now + 300},    {"+2h", now + 7200},
      {"+1d", now + 86400},       {"-2m", now - 120}, {"+007", now + 7},
      {"2031-03-14T09:26:53", local}, {"2031-03-14T09:26", local - 53},
      {"", std::nullopt},         {"+", std::nullopt},  {"-", std::nullopt},  {"5s", std::nullopt},
      {" 5", std::nullopt},       {"+-5", std::nullopt}, {"1.5", std::nullopt}, {"+5w", std::nullopt},
      {"+m", std::nullopt},       {"+5mm", std::nullopt}, {"+0x10", std::nullopt}, {"++5", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"+9223372036854775807", std::nullopt},
      {"+106751991167301d", std::nullopt},
      {"2031-02-30T10:00", std::nullopt}, {"2031-13-01T10:00", std::nullopt}, {"2031-03-14T24:00", std::nullopt},
      {"2031-03-14T09:60", std::nullopt}, {"2031-03-14 09:26", std::nullopt}, {"2031-3-14T09:26", std::nullopt},
      {"2031-03-14T09:26:5", std::nullopt}, {"2031-03-14T09:26Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_alarm_when(c.text, now), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(local_time_display(local).substr(0, 19), "2031-03-14 09:26:53");
}

// Every usage error: "lark: error: <what>", the command's usage line and where to look.
TEST(Cli, UsageErrorsNameTheProblem) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string command;  // empty: the top level
  } cases[] = {
      {{}, "no command given", ""},
      {{"frob"}, "unknown command 'frob'", ""},
      {{"--bogus"}, "unknown option '--bogus'", ""},
      {{"--color=sometimes", "agents"}, "invalid --color 'sometimes': expected always, never or auto", ""},
      {{"--color"}, "option '--color' needs a value", ""},
      {{"poll"}, "missing <agent-id>", "poll"},
      {{"poll", "a1"}, "missing <action>", "poll"},
      {{"poll", "a1", "talk"}, "unknown action 'talk': the only action is 'listen'", "poll"},
      {{"listen"}, "missing <agent-id>", "listen"},
      {{"listen", "a1", "listen"}, "unexpected argument 'listen'", "listen"},
      {{"listen", "a1", "--mod"}, "unknown option '--mod' (did you mean '--mode'?)", "listen"},
      {{"poll", "a1", "listen", "--no-such-flag"}, "unknown option '--no-such-flag'", "poll"},
      {{"poll", "a1", "listen", "--color=pink"}, "invalid --color 'pink': expected always, never or auto", "poll"},
      {{"alarm", "a1", "tomorrow", "text"},
       "invalid <when> 'tomorrow': expected epoch seconds, +N or -N seconds, +30s/+5m/+2h/+1d, or a local "
       "YYYY-MM-DDTHH:MM[:SS] that exists",
       "alarm"},
      {{"alarm", "a1", "+5"}, "missing <text>", "alarm"},
      {{"send", "a1"}, "missing <body>", "send"},
      {{"send", "a1", "hi", "--from"}, "option '--from' needs a value", "send"},
      {{"send", "a1", "hi", "--frm=x"}, "unknown option '--frm' (did you mean '--from'?)", "send"},
      {{"agents", "extra"}, "unexpected argument 'extra'", "agents"},
      {{"status"}, "missing <agent-id>", "status"},
      {{"status", "a1", "b1"}, "unexpected argument 'b1'", "status"},
      {{"queue", "a1", "--jsn"}, "unknown option '--jsn' (did you mean '--json'?)", "queue"},
      {{"sned", "a1", "hi"}, "unknown command 'sned' (did you mean 'send'?)", ""},
      {{"--colr=never", "agents"}, "unknown option '--colr' (did you mean '--color'?)", ""},
      {{"help", "alamrs"}, "unknown command 'alamrs' (did you mean 'alarms'?)", "help"},
      {{"agents", "--json=yes"}, "option '--json' takes no value", "agents"},
      {{"agents", "--json=no"}, "option '--json' takes no value", "agents"},
      {{"stop", "a1", "--no-wait=1"}, "option '--no-wait' takes no value", "stop"},
      {{"alarms"}, "missing <agent-id>", "alarms"},
      {{"cancel", "a1"}, "missing <alarm-id> (or --all)", "cancel"},
      {{"cancel", "a1", "cfaea1", "--all"}, "give an <alarm-id> or --all, not both", "cancel"},
      {{"alarm", "a1", "+999999999999d", "x"},
       "invalid <when> '+999999999999d': alarms can be set from year 1 to year 9999 (UTC)", "alarm"},
      {{"alarm", "a1", "253402300800", "x"},
       "invalid <when> '253402300800': alarms can be set from year 1 to year 9999 (UTC)", "alarm"},
      {{"alarm", "a1", "-99999999999999", "x"},
       "invalid <when> '-99999999999999': alarms can be set from year 1 to year 9999 (UTC)", "alarm"},
      {{"stop", "a1", "--timeout", "abc"}, "invalid --timeout 'abc': not a whole decimal number", "stop"},
      {{"stop", "a1", "--timeout"}, "option '--timeout' needs a value", "stop"},
      {{"poll", "a1", "listen", "--mode"}, "option '--mode' needs a value", "poll"},
      {{"stop", "a1", "--timeout=0"}, "invalid --timeout '0': expected a whole number from 1 to 86400", "stop"},
      {{"stop"}, "missing <agent-id>", "stop"},
      {{"help", "frob"}, "unknown command 'frob'", "help"},
      {{"help", "send", "x"}, "unexpected argument 'x'", "help"},
      {{"send", "a1", "hi", "--from", "a", "--from=b"}, "option '--from' given more than once", "send"},
      {{"stop", "a1", "--timeout", "5", "--timeout", "6"}, "option '--timeout' given more than once", "stop"},
      {{"--color", "never", "--color=always", "agents"}, "option '--color' given more than once", ""},
  };
  for (const Case& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, kUsageExitStatus) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    const Command* command = c.command.empty() ? nullptr : find_command(c.command);
    const std::string usage = command ? std::string(command->usage) : "lark [--color=WHEN] <command> [<args>]";
    const std::string hint = command ? fmt::format("Try 'lark {} --help' for more information.\n", c.command)
                                     : "Try 'lark --help' for more information.\n";
    EXPECT_EQ(r.err, fmt::format("lark: error: {}\nUsage: {}\n{}", c.error, usage, hint)) << joined(c.args);
  }
  // Nothing was scheduled or written by the refused commands.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "pulses" / "a1.json"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "aviary" / "a1"));
}

// lark's own options take their value joined or apart, and "--" may end them.
TEST(Cli, TopLevelForms) {
  testing::TempHome home;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--color=never", "agents"}, {"--color", "never", "agents"}, {"--", "agents"},
           {"--color", "auto", "--", "agents", "--json"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 0) << joined(args) << r.err;
    EXPECT_EQ(r.err, "") << joined(args);
  }
}

TEST(Cli, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}}) {
    if (args.empty()) continue;
    const Ran r = run(args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_EQ(r.out, overview_help()) << joined(args);
    EXPECT_EQ(r.err, "");
  }
  for (const Command& c : all_commands()) {
    const Ran by_help = run({"help", std::string(c.name)});
    const Ran by_flag = run({std::string(c.name), "--help"});
    EXPECT_EQ(by_help.status, 0) << c.name;
    EXPECT_EQ(by_flag.status, 0) << c.name;
    EXPECT_EQ(by_help.out, command_help(c)) << c.name;
    EXPECT_EQ(by_flag.out, command_help(c)) << c.name;
    EXPECT_EQ(by_help.out.rfind(fmt::format("Usage: {}\n\n", c.usage), 0), 0u) << by_help.out;
    const std::regex listed(fmt::format("\n  {} +{}\n", c.name, std::regex_replace(std::string(c.summary),
                                                                                    std::regex(R"([()'.])"), R"(\$&)")));
    EXPECT_TRUE(std::regex_search(overview_help(), listed)) << c.name;
  }
  for (const char* flag : {"--version", "-V"}) {
    const Ran r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("lark ") + LARK_VERSION + " (vask v1.11.17)\n");
  }
}

// The README's command-line reference is the text of `lark help` and every command's usage.
TEST(Cli, ReadmeReferenceMatchesHelp) {
  const std::string readme = testing::read_text(std::filesystem::path(LARK_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("```\n$ lark help\n" + overview_help() + "```\n"), std::string::npos)
      << "README.md must show this `lark help` text:\n" << overview_help();
  for (const Command& c : all_commands()) {
    EXPECT_NE(readme.find(std::string(c.usage)), std::string::npos) << "README.md lacks: " << c.usage;
  }
}

// The long options each completion offers per command, "--color=" read as "--color".
using OfferedOptions = std::map<std::string, std::set<std::string>>;

std::set<std::string> option_words(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w.substr(0, w.find('=')));
  return words;
}

// bash and zsh: "poll | listen) options=..." for each group of commands.
OfferedOptions case_options(const std::string& script, const std::regex& group) {
  OfferedOptions offered;
  for (std::sregex_iterator m(script.begin(), script.end(), group), end; m != end; ++m) {
    for (const std::string& command : option_words(std::regex_replace((*m)[1].str(), std::regex(R"(\|)"), " "))) {
      offered[command] = option_words((*m)[2].str());
    }
  }
  return offered;
}

// fish: "complete -c lark -n '__lark_using stop send' -s q -l quiet" for each option; --help is
// offered to every command but help on a line of its own ("not __lark_using help").
OfferedOptions fish_options(const std::string& script) {
  OfferedOptions offered;
  const std::regex line(R"(-n '([^']*)'[^\n]* -l ([a-z-]+))");
  const std::regex using_commands(R"((?:^|; or )__lark_using ([a-z ]+)$)");
  for (std::sregex_iterator m(script.begin(), script.end(), line), end; m != end; ++m) {
    std::smatch commands;
    const std::string condition = (*m)[1].str();
    if (!std::regex_search(condition, commands, using_commands)) continue;
    for (const std::string& command : option_words(commands[1].str())) offered[command].insert("--" + (*m)[2].str());
  }
  return offered;
}

// Every completion offers each command exactly the long options the command's parser takes.
TEST(Cli, CompletionsOfferTheOptionsOfEachCommand) {
  const std::filesystem::path dir = std::filesystem::path(LARK_SOURCE_DIR) / "completion";
  const OfferedOptions bash =
      case_options(testing::read_text(dir / "lark.bash"), std::regex(R"re(\n +([a-z |]+)\) options="([^"]*)")re"));
  const OfferedOptions zsh =
      case_options(testing::read_text(dir / "_lark"), std::regex(R"re(\n +([a-z |]+)\) options=\(([^)]*)\))re"));
  const OfferedOptions fish = fish_options(testing::read_text(dir / "lark.fish"));
  for (const Command& c : all_commands()) {
    CLI::App app;
    use_lark_help(app, c.usage);
    (void)c.define(app);
    const std::vector<std::string> names = long_option_names(app);
    std::set<std::string> takes(names.begin(), names.end());
    if (c.name == "help") takes.clear();  // nothing but a command name is worth offering there
    EXPECT_EQ(bash.contains(std::string(c.name)) ? bash.at(std::string(c.name)) : std::set<std::string>{}, takes)
        << "lark.bash, " << c.name;
    EXPECT_EQ(zsh.contains(std::string(c.name)) ? zsh.at(std::string(c.name)) : std::set<std::string>{}, takes)
        << "_lark, " << c.name;
    takes.erase("--help");
    EXPECT_EQ(fish.contains(std::string(c.name)) ? fish.at(std::string(c.name)) : std::set<std::string>{}, takes)
        << "lark.fish, " << c.name;
  }
}

// The man page's SYNOPSIS as plain lines: ".B"/".I" words joined by blanks, the alternating
// macros (".RB [ \-q ]") joined without, font changes dropped; one line per ".br".
std::vector<std::string> man_synopsis(const std::string& page) {
  const std::size_t from = page.find(".SH SYNOPSIS\n");
  const std::size_t to = page.find("\n.SH ", from + 1);
  std::istringstream in(page.substr(from, to - from));
  std::vector<std::string> lines(1);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    if (line == ".br") {
      lines.emplace_back();
      continue;
    }
    std::istringstream words(line);
    std::string macro, word, text;
    words >> macro;
    const bool alternating = macro.size() == 3;
    while (words >> word) text += (text.empty() || alternating ? "" : " ") + word;
    text = std::regex_replace(std::regex_replace(text, std::regex(R"(\\f[BIR])"), ""), std::regex(R"(\\-)"), "-");
    lines.back() += (lines.back().empty() ? "" : " ") + text;
  }
  return lines;
}

// The man page shows each usage line as `lark help` gives it (its italics stand for the <...>).
TEST(Cli, ManPageSynopsisMatchesUsage) {
  auto plain = [](std::string text) {
    std::erase_if(text, [](char c) { return c == '<' || c == '>'; });
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::vector<std::string> usages;
  const std::string overview = overview_help();
  usages.push_back(plain(overview.substr(7, overview.find('\n') - 7)));
  for (const Command& c : all_commands()) usages.push_back(plain(std::string(c.usage)));
  std::vector<std::string> synopsis;
  for (const std::string& line : man_synopsis(testing::read_text(std::filesystem::path(LARK_SOURCE_DIR) / "doc" / "lark.1"))) {
    synopsis.push_back(plain(line));
  }
  EXPECT_EQ(synopsis, usages);
}

TEST(Cli, AlarmSaysWhenItFires) {
  testing::TempHome home;
  const std::int64_t before = now_secs();
  const Ran r = run({"alarm", "a1", "+5m", "wake \"up\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const LoadedPulses loaded = load_pulse_file(pulse_file_path("a1"));
  ASSERT_EQ(loaded.entries.size(), 1u);
  const AlarmEntry& alarm = loaded.entries[0];
  EXPECT_EQ(alarm.message, "wake \"up\"");
  EXPECT_GE(alarm.epoch, before + 300);
  EXPECT_LE(alarm.epoch, now_secs() + 300);
  EXPECT_EQ(r.err, fmt::format("alarm for a1 fires at {} ({})\n", local_time_display(alarm.epoch),
                               relative_text(alarm.epoch, alarm.epoch - 300)));

  const Ran due = run({"alarm", "a1", "-5", "late"});
  EXPECT_EQ(due.status, 0);
  EXPECT_NE(due.err.find("(due now)"), std::string::npos) << due.err;

  for (const char* quiet : {"-q", "--quiet"}) {
    const Ran q = run({"alarm", quiet, "a1", "+1h", "quiet"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out + q.err, "");
  }
  // "--" ends the options, so a text may begin with a dash.
  const Ran dash = run({"alarm", "-q", "a1", "+1h", "--", "-dash"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  const std::vector<AlarmEntry> all = load_pulse_file(pulse_file_path("a1")).entries;
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().message, "-dash");
}

TEST(Cli, AlarmThatCannotBeStoredFails) {
  testing::TempHome home;
  const Ran r = run({"alarm", "a1", "+5", "bad \xff text"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lark: error: alarm text is not valid UTF-8\n");
  EXPECT_TRUE(load_pulse_file(pulse_file_path("a1")).entries.empty());
}

// Three alarms out of order in the file, an element no reader uses and a key only other
// writers know: the listing is soonest first, each alarm has an id that stays while it exists,
// and cancel removes what the id names and nothing else.
class AlarmFile : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = now_secs();
    testing::write_text(pulse_file_path("a1"),
                        fmt::format(R"([{{"epoch": {}, "message": "third", "purpose": "keep me"}},
                                       {{"epoch": {}, "message": "first"}},
                                       {{"note": "not an alarm"}},
                                       {{"epoch": {}, "message": "second\u001b[31m"}}])",
                                    now_ + 7200, now_ + 60, now_ + 3600));
  }
  nlohmann::ordered_json file() { return parse_json_document(testing::read_text(pulse_file_path("a1"))); }
  // The listing's ids by text, soonest first.
  std::vector<std::pair<std::string, std::string>> listed() {
    const Ran j = run({"alarms", "a1", "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : nlohmann::json::parse(j.out)) out.emplace_back(a["text"], a["id"]);
    return out;
  }
  std::string id_of(const std::string& text) {
    for (const auto& [t, id] : listed()) {
      if (t == text) return id;
    }
    return "";
  }

  testing::TempHome home_;
  std::int64_t now_ = 0;
};

TEST_F(AlarmFile, ListsSoonestFirst) {
  const Ran r = run({"alarms", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ids = listed();
  ASSERT_EQ(ids.size(), 3u);
  // One line per alarm after the header: id, local time, how long until then, text.
  struct Line {
    std::int64_t epoch;
    const char* text;
  } lines[] = {{now_ + 60, "first"}, {now_ + 3600, "second\\x1b[31m"}, {now_ + 7200, "third"}};
  std::size_t at = r.out.find('\n') + 1;
  EXPECT_EQ(r.out.substr(0, at).find("ID      TIME"), 0u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    const Line& l = lines[i];
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    at += line.size() + 1;
    EXPECT_TRUE(std::regex_match(ids[i].second, std::regex("[0-9a-f]{6}"))) << ids[i].second;
    EXPECT_EQ(line.rfind(ids[i].second + "  " + local_time_display(l.epoch) + "  ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - std::strlen(l.text)), l.text) << line;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control bytes reach the terminal";

  const Ran j = run({"alarms", "a1", "--json"});
  ASSERT_EQ(j.status, 0);
  const auto list = nlohmann::json::parse(j.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["epoch"], now_ + 60);
  EXPECT_EQ(list[0]["state"], "pending");
  EXPECT_EQ(list[1]["text"], "second\x1b[31m");
  EXPECT_EQ(list[2]["time"], local_time_display(now_ + 7200));
}

// The index that cancel used to take moved up when an earlier alarm fired; an id does not.
TEST_F(AlarmFile, IdsStayWhenAnEarlierAlarmGoes) {
  const auto before = listed();
  ASSERT_TRUE(remove_alarms(pulse_file_path("a1"), [](const std::vector<AlarmEntry>&) {
                return Result<std::vector<std::size_t>>(std::vector<std::size_t>{1});  // "first" fires
              }).ok());
  const auto after = listed();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[1]);
  EXPECT_EQ(after[1], before[2]);

  const Ran r = run({"cancel", "a1", before[1].second});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("cancelled {}: {} second\\x1b[31m\n", before[1].second, local_time_display(now_ + 3600)));
  const auto left = file();
  ASSERT_EQ(left.size(), 2u) << left.dump();
  EXPECT_EQ(left[0]["message"], "third");
  EXPECT_EQ(left[0]["purpose"], "keep me");
  EXPECT_EQ(left[1]["note"], "not an alarm");

  const Ran missing = run({"cancel", "a1", before[1].second});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, fmt::format("lark: error: a1 has no alarm '{}' (see 'lark alarms a1')\n", before[1].second));
  EXPECT_EQ(file().size(), 2u);
}

TEST_F(AlarmFile, ExactDuplicatesGetTheirOwnIds) {
  ASSERT_TRUE(create_alarm("a1", now_ + 60, "first").ok());
  const auto ids = listed();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1].first, "first");
  EXPECT_EQ(ids[1].second, ids[0].second + "-2");
  const Ran r = run({"cancel", "-q", "a1", ids[1].second});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(id_of("first"), ids[0].second);
}

// An alarm still in the file whose event is queued has fired: cancelling it would be a lie.
TEST_F(AlarmFile, CancelRefusesAFiredAlarm) {
  const std::string id = id_of("first");
  ASSERT_TRUE(enqueue_message("a1", "a1", timed_pulse_text(local_time_text(now_ + 60), local_time_text(now_), "first")).ok());
  const auto list = nlohmann::json::parse(run({"alarms", "a1", "--json"}).out);
  EXPECT_EQ(list[0]["state"], "fired");
  EXPECT_EQ(list[1]["state"], "pending");

  const Ran r = run({"cancel", "a1", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("lark: error: alarm {}: {} first has fired: its event is queued for a1; not cancelled\n",
                               id, local_time_display(now_ + 60)));
  EXPECT_EQ(load_pulse_file(pulse_file_path("a1")).entries.size(), 3u);

  // --all removes the others and still says which one stayed.
  const Ran all = run({"cancel", "a1", "--all"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 3) << all.err;
  ASSERT_EQ(load_pulse_file(pulse_file_path("a1")).entries.size(), 1u);
  EXPECT_EQ(load_pulse_file(pulse_file_path("a1")).entries[0].message, "first");
}

// A due alarm of an agent whose listener runs is being fired right now.
TEST_F(AlarmFile, CancelRefusesAnAlarmBeingFired) {
  ASSERT_TRUE(create_alarm("a1", now_ - 5, "late").ok());
  const auto lock = testing::must(try_claim_listener("a1", platform::current_pid()));  // this process listens
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4242", aviary_dir()).ok());
  const std::string id = id_of("late");
  const Ran r = run({"cancel", "a1", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is due and the listener of a1 is firing it; not cancelled"), std::string::npos) << r.err;
  EXPECT_EQ(load_pulse_file(pulse_file_path("a1")).entries.size(), 4u);
  // Not yet due: cancelled as usual.
  EXPECT_EQ(run({"cancel", "-q", "a1", id_of("third")}).status, 0);
}

TEST_F(AlarmFile, CancelAll) {
  const Ran r = run({"cancel", "a1", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_TRUE(load_pulse_file(pulse_file_path("a1")).entries.empty());
  EXPECT_EQ(file().size(), 1u);  // the element that is no alarm stays

  const Ran again = run({"cancel", "a1", "--all"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "a1 has no pending alarms\n");
  const Ran none = run({"cancel", "-q", "a1", "cfaea1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "lark: error: a1 has no pending alarms\n");
}

// Every one-shot command fails the same way on a home others may write: status 1, one error
// line that says how to fix it; only the listener ends with the fatal status.
TEST(Cli, UnsafeHomeFailsEveryOneShotCommandWithAHint) {
  if (!testing::entry_mode(std::filesystem::temp_directory_path())) GTEST_SKIP() << "no POSIX modes here";
  testing::TempHome home;
  std::filesystem::create_directories(home.home());
  std::filesystem::permissions(home.home(), std::filesystem::perms(0777));
  const std::string path = platform::path_to_text_lossy(home.home());
  const std::string expected = fmt::format(
      "lark: error: Refusing an unsafe vask home: {} can be written by other users (mode 0777); make it yours and "
      "private (chmod go-w {}) or set VASK_HOME to a folder of your own\n",
      path, path);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"agents"}, {"status", "a1"}, {"queue", "a1"}, {"alarms", "a1"}, {"cancel", "a1", "--all"},
           {"stop", "a1"}, {"send", "a1", "hi"}, {"alarm", "a1", "+5", "x"}, {"release", "a1", "--all"},
           {"discard", "a1", "1"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_EQ(r.err, expected) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
  }
  std::filesystem::permissions(home.home(), std::filesystem::perms(0700));
}

// A relative home is read against the folder the command starts in, once: what the command
// does, and whatever it starts, keeps that home when the current folder changes.
TEST(Cli, RelativeHomeIsMadeAbsoluteOnce) {
  testing::TempDir root("lark-relative-home");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  testing::ScopedEnv env("VASK_HOME", "homes/../here");
  const Ran r = run({"alarm", "-q", "a1", "+60", "x"});
  std::filesystem::current_path(before);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform::env_text("VASK_HOME"), platform::path_to_text_lossy(root.path() / "here"));
  EXPECT_EQ(load_pulse_file(root.path() / "here" / "pulses" / "a1.json").entries.size(), 1u);
}

// Every entry below the folder, as relative paths; nothing when it does not exist.
std::set<std::string> tree_of(const std::filesystem::path& folder) {
  std::set<std::string> entries;
  if (!std::filesystem::exists(folder)) return entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    entries.insert(platform::path_to_text_lossy(e.path().lexically_relative(folder)));
  }
  return entries;
}

// Commands that only look, and those that find nothing to change, create nothing: not the
// home, not its folders, not a perch, a lock file or a spool, whatever part of the tree exists.
TEST(Cli, LookingCreatesNothing) {
  testing::TempHome home;
  const std::string alarm = fmt::format(R"([{{"epoch": {}, "message": "later"}}])", now_secs() + 3600);
  struct State {
    const char* name;
    std::function<void()> make;
  } states[] = {
      {"no home", [] {}},
      {"empty home", [&] { std::filesystem::create_directories(home.home()); }},
      {"an alarm, no aviary",
       [&] {
         std::filesystem::create_directories(home.home() / "pulses");
         testing::write_text(home.home() / "pulses" / "a1.json", alarm);
       }},
      {"empty aviary and pulses",
       [&] {
         std::filesystem::create_directories(home.home() / "aviary");
         std::filesystem::create_directories(home.home() / "pulses");
       }},
      {"an agent with a queue and an alarm",
       [&] {
         ASSERT_EQ(run({"send", "-q", "a1", "queued"}).status, 0);
         ASSERT_EQ(run({"alarm", "-q", "a1", "+3600", "later"}).status, 0);
       }},
  };
  // a1 may have files; z9 never has any, so the commands that change something find nothing.
  const std::vector<std::vector<std::string>> commands = {
      {"agents"},         {"agents", "--json"},     {"status", "a1"},          {"status", "a1", "--json"},
      {"status", "a1-psyche"}, {"queue", "a1"},     {"queue", "a1", "--json"}, {"alarms", "a1"},
      {"alarms", "a1", "--json"}, {"stop", "a1"},   {"help"},                  {"--version"},
      {"cancel", "z9", "--all"}, {"cancel", "z9", "cfaea1"}, {"release", "z9", "--all"},
      {"discard", "z9", "1"},
  };
  for (const State& state : states) {
    std::filesystem::remove_all(home.home());
    state.make();
    const std::set<std::string> before = tree_of(home.home());
    for (const std::vector<std::string>& args : commands) {
      (void)run(args);
      EXPECT_EQ(std::filesystem::exists(home.home()), state.name != std::string("no home")) << state.name << ": " << joined(args);
      EXPECT_EQ(tree_of(home.home()), before) << state.name << ": " << joined(args);
    }
  }
}

TEST(Cli, QueueListsWithoutMarking) {
  testing::TempHome home;
  // No spool yet: nothing listed, nothing created.
  const Ran empty = run({"queue", "a1"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  EXPECT_FALSE(std::filesystem::exists(perch_path("a1")));

  ASSERT_TRUE(enqueue_message("a1", "b1", "hello").ok());
  ASSERT_TRUE(enqueue_message("a1", "", "two\nlines \x1b]0;title\x07").ok());
  ASSERT_TRUE(enqueue_message("a1", "b1", std::string(100, 'x')).ok());
  const Ran r = run({"queue", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).find("ID  FROM  QUEUED"), 0u) << r.out;
  EXPECT_NE(r.out.find("b1    "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("two\\nlines \\x1b]0;title\\x07\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(57, 'x') + "...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  const Ran j = run({"queue", "a1", "--json"});
  ASSERT_EQ(j.status, 0);
  const auto list = nlohmann::json::parse(j.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["from"], "b1");
  EXPECT_EQ(list[1]["from"], "");
  EXPECT_EQ(list[1]["body"], "two\nlines \x1b]0;title\x07");
  EXPECT_EQ(list[2]["body"], std::string(100, 'x'));
  EXPECT_EQ(list[0]["queued"], local_time_display(list[0]["queued_at"].get<std::int64_t>()));

  // Still undelivered for the listener.
  EXPECT_EQ(testing::must(count_pending("a1")), 3);
}

// A registry row written as it stands, whatever the id rule says (an older build or another
// tool may have left it).
void insert_registry_row(std::string_view id, std::string_view address, std::uint64_t pid) {
  SqliteDb db = testing::must(open_registry(aviary_dir()));
  ASSERT_TRUE(
      db.exec(fmt::format("INSERT INTO agents VALUES ('{}', '{}', {}, 'then')", id, address, pid)).ok());
}

// A registry row of a process that does not exist; 4000000000 is beyond every pid range here.
void register_dead(std::string_view id) { insert_registry_row(id, "127.0.0.1:9", 4000000000); }

TEST(Cli, AgentsListsLiveListenersAndDropsDeadRows) {
  testing::TempHome home;
  const Ran none = run({"agents"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(std::filesystem::exists(registry_path(aviary_dir())));  // a listing creates no registry

  // This test process stands in for a live listener, under an id with a control character that
  // the listing must not pass to the terminal.
  insert_registry_row("live\x1b", "127.0.0.1:4242", platform::current_pid());
  // An id no listener could have has no lock to ask: its row's process decides.
  register_dead("gone");
  const std::uint32_t pid = platform::current_pid();
  const Ran r = run({"agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = testing::must(list_registered_agents(aviary_dir()));
  ASSERT_EQ(rows.size(), 1u);  // the dead row is gone
  EXPECT_EQ(r.out, table_text({{"ID", "PID", "ADDRESS", "SINCE"},
                               {"live\\x1b", std::to_string(pid), "127.0.0.1:4242", rows[0].started}}));

  const Ran j = run({"agents", "--json"});
  const auto list = nlohmann::json::parse(j.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "live\x1b");
  EXPECT_EQ(list[0]["pid"], pid);
  EXPECT_EQ(list[0]["address"], "127.0.0.1:4242");
  EXPECT_EQ(list[0]["since"], nullptr);  // "then" names no instant

  // A stamp as a listener writes it: local time with its offset, and ISO 8601 in --json.
  const auto a2_lock = testing::must(try_claim_listener("a2", platform::current_pid()));  // a listener holds its perch
  ASSERT_TRUE(register_agent("a2", "127.0.0.1:4243", aviary_dir()).ok());
  const std::int64_t registered = now_secs();
  std::string since;
  for (const auto& row : nlohmann::json::parse(run({"agents", "--json"}).out)) {
    if (row["id"] == "a2") since = row["since"];
  }
  EXPECT_TRUE(since == local_time_text(registered) || since == local_time_text(registered - 1)) << since;
  EXPECT_EQ(run({"agents"}).out.find(" PT"), std::string::npos);
}

// The registry's and info.json's stamps keep their zone label; what they mean is shown.
TEST(Cli, StartedStampsNameTheirInstant) {
  const std::int64_t utc_nine = epoch_from_civil(platform::CivilTime{2026, 12, 21, 9, 0, 0});
  struct Case {
    const char* stamp;
    std::optional<std::int64_t> epoch;
  } cases[] = {
      {"2026-12-21 01:00:00 PST", utc_nine},
      {"2026-12-21 02:00:00 PDT", utc_nine},
      {"2026-12-21 09:00:00 PT", epoch_from_local(platform::CivilTime{2026, 12, 21, 9, 0, 0})},
      {"then", std::nullopt},
      {"2026-12-21 09:00:00 CET", std::nullopt},
      {"2026-12-21 09:00:00", std::nullopt},
      {"2026-13-21 09:00:00 PST", std::nullopt},
      {"2026-12-21T09:00:00 PST", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(started_stamp_epoch(c.stamp), c.epoch) << c.stamp;
  EXPECT_EQ(started_stamp_display("2026-12-21 01:00:00 PST"), local_time_display(utc_nine));
  EXPECT_EQ(started_stamp_iso("2026-12-21 01:00:00 PST"), local_time_text(utc_nine));
}

TEST(Cli, StatusOfAnAgent) {
  testing::TempHome home;
  const Ran idle = run({"status", "a1"});
  EXPECT_EQ(idle.status, 3) << idle.err;
  EXPECT_NE(idle.out.find("listening:  no\n"), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("queued:     0 messages\n"), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("state:      no info.json\n"), std::string::npos) << idle.out;

  ASSERT_TRUE(enqueue_message("a1", "b1", "hello").ok());
  ASSERT_TRUE(create_alarm("a1", now_secs() + 600, "later").ok());
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4242", aviary_dir()).ok());
  const auto lock = testing::must(try_claim_listener("a1", platform::current_pid()));
  testing::write_text(perch_info_path("a1"),
                      R"({"lark_id":"a1","started":"then","mode":"msg","pid":"BUSY","session_id":"s","state":"live"})");
  const Ran r = run({"status", "a1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("listening:  yes, pid {} at 127.0.0.1:4242", platform::current_pid())),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("queued:     1 message\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("alarms:     1 pending, next at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("state:      live, pid BUSY, mode msg, started then\n"), std::string::npos) << r.out;

  const Ran j = run({"status", "a1", "--json"});
  const auto o = nlohmann::json::parse(j.out);
  EXPECT_EQ(o["listening"], true);
  EXPECT_EQ(o["pid"], platform::current_pid());
  EXPECT_EQ(o["queued"], 1);
  EXPECT_EQ(o["alarms"], 1);
  EXPECT_EQ(o["state"], "live");
  EXPECT_EQ(o["info_pid"], "BUSY");
  EXPECT_EQ(o["perch"], platform::path_to_text_lossy(perch_path("a1")));
  EXPECT_EQ(o["started"], nullptr);  // "then"

  // One shape whatever is known: the same keys, null where there is nothing.
  const auto unknown = nlohmann::json::parse(run({"status", "b1", "--json"}).out);
  std::vector<std::string> keys, unknown_keys;
  for (const auto& [key, value] : o.items()) keys.push_back(key);
  for (const auto& [key, value] : unknown.items()) unknown_keys.push_back(key);
  EXPECT_EQ(unknown_keys, keys);
  EXPECT_EQ(unknown["mode"], nullptr);
}

// A listener that does not end in time: this test process is registered as the agent and
// holds its listener lock. Giving up withdraws the request, which would otherwise end the
// agent's next listener.
TEST(Cli, StopTimesOutAndWithdrawsTheRequest) {
  testing::TempHome home;
  const Ran nobody = run({"stop", "a1"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, fmt::format("lark: error: a1 is not listening in vask home {}\n",
                                    platform::path_to_text_lossy(vask_home())));
  EXPECT_FALSE(path_exists(stop_marker_path("a1")));

  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4242", aviary_dir()).ok());
  {
    auto lock = testing::must(try_claim_listener("a1", platform::current_pid()));
    ASSERT_TRUE(lock.has_value());
    const Ran r = run({"stop", "a1", "--timeout", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fmt::format("lark: error: a1 (pid {}) has not ended within 1s; the stop request is withdrawn\n",
                                 platform::current_pid()));
    EXPECT_FALSE(path_exists(stop_marker_path("a1")));
  }
  // The lock free, the registered process alive: where the lock tells, nobody listens (and
  // the row goes); elsewhere the process may still be a successor that lost its trampoline.
  const Ran r = run({"stop", "a1", "--timeout", "1"});
  EXPECT_EQ(r.status, platform::inherited_lock_outlives_parent() ? 1 : 2) << r.err;
  EXPECT_FALSE(path_exists(stop_marker_path("a1")));
}

// A listener between its claim and its registration (a long start-up drain) is a listener:
// status says it is starting, and stop asks it and waits.
TEST(Cli, AListenerStillStartingIsSeen) {
  testing::TempHome home;
  auto lock = testing::must(try_claim_listener("a1", platform::current_pid()));
  ASSERT_TRUE(lock.has_value());
  const Ran status = run({"status", "a1"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find(fmt::format("listening:  starting, pid {}\n", platform::current_pid())),
            std::string::npos) << status.out;
  const auto o = nlohmann::json::parse(run({"status", "a1", "--json"}).out);
  EXPECT_EQ(o["listening"], true);
  EXPECT_EQ(o["starting"], true);
  EXPECT_EQ(o["pid"], platform::current_pid());

  const Ran asked = run({"stop", "--no-wait", "a1"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(path_exists(stop_marker_path("a1")));
  EXPECT_EQ(run({"stop", "a1", "--timeout", "1"}).status, 2);
}

// A registry row whose pid a later process has taken (the listener was killed): nobody
// listens, whoever runs under that number now.
TEST(Cli, ARowWhosePidWasReusedIsNotListening) {
  testing::TempHome home;
  insert_registry_row("a1", "127.0.0.1:4242", platform::current_pid());
  {
    SqliteDb db = testing::must(open_registry(aviary_dir()));
    ASSERT_TRUE(db.exec("UPDATE agents SET started = '2020-01-01 00:00:00 PST'").ok());
  }
  // A lock file naming the same pid, written long ago, as the killed listener left it.
  auto lock = testing::must(try_claim_listener("a1", platform::current_pid()));
  lock.reset();
  using namespace std::chrono;
  std::filesystem::last_write_time(listener_lock_path("a1"), file_clock::from_sys(sys_seconds{sys_days{year{2020} / 1 / 1}}));

  EXPECT_EQ(run({"agents"}).out, "");
  EXPECT_EQ(run({"status", "a1"}).status, 3);
  const Ran stop = run({"stop", "a1", "--timeout", "1"});
  EXPECT_EQ(stop.status, 1) << stop.err;
  EXPECT_FALSE(path_exists(stop_marker_path("a1")));
  EXPECT_TRUE(testing::must(list_registered_agents(aviary_dir())).empty());
}

TEST(Cli, ColourChoice) {
  struct Case {
    std::optional<std::string> no_color;
    std::optional<ColourChoice> choice;
    bool coloured;
  } cases[] = {
      {std::nullopt, std::nullopt, true},  {"1", std::nullopt, false},
      {"", std::nullopt, true},            {"1", ColourChoice::Always, true},
      {std::nullopt, ColourChoice::Never, false},
      // Standard error is a pipe or file under the test runner.
      {std::nullopt, ColourChoice::Auto, false},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("NO_COLOR", c.no_color);
    choose_status_colour(c.choice);
    OutputCapture capture;
    status_line(kIconOk, "READY:a1");
    warning_line("DUPLICATE");
    const std::string expected = c.coloured ? "\x1b[36m\xE2\x9C\x93 READY:a1\x1b[0m\n\x1b[31m\xE2\x9A\xA0 DUPLICATE\x1b[0m\n"
                                            : "\xE2\x9C\x93 READY:a1\n\xE2\x9A\xA0 DUPLICATE\n";
    EXPECT_EQ(capture.err(), expected) << c.no_color.value_or("(unset)") << " " << static_cast<int>(c.choice.value_or(ColourChoice::Auto));
  }
  choose_status_colour(std::nullopt);
}

TEST(Cli, PrintableText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},       {"a\nb\tc", "a\\nb\\tc"},     {"\x1b[2J", "\\x1b[2J"},
      {"\x7f", "\\x7f"},        {"\xc2\x9b" "31m", "\\u009b31m"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      // Bidirectional controls reorder the listing around them: override, embedding, isolate,
      // mark and the Arabic letter mark, at both ends of each range.
      {"id\xe2\x80\xae" "gnp.exe", "id\\u202egnp.exe"}, {"\xe2\x80\xaa", "\\u202a"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"}, {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
      {"\xd8\x9c", "\\u061c"},
      // Their neighbours are ordinary text.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
  EXPECT_EQ(printable_cut("abcdefgh", 5), "ab...");
  EXPECT_EQ(printable_cut("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9...");
  EXPECT_EQ(printable_cut("abcde", 5), "abcde");
}

TEST(Cli, Durations) {
  struct Case {
    std::int64_t secs;
    const char* text;
  } cases[] = {{0, "0s"}, {45, "45s"}, {60, "1m"}, {330, "5m 30s"}, {3600, "1h"}, {7500, "2h 5m"},
               {86400, "1d"}, {273600, "3d 4h"}};
  for (const Case& c : cases) EXPECT_EQ(duration_text(c.secs), c.text) << c.secs;
  EXPECT_EQ(relative_text(100, 100), "now");
  EXPECT_EQ(relative_text(130, 100), "in 30s");
  EXPECT_EQ(relative_text(88, 100), "12s ago");
  EXPECT_EQ(relative_text(INT64_MAX, INT64_MIN), "in 106751991167300d 15h");
}

// Nobody listens for b1: the message waits in its spool, with the sender for replies, and the
// sender is told so on standard error only.
TEST(Cli, SendSaysTheMessageWasQueued) {
  testing::TempHome home;
  const Ran r = run({"send", "b1", "hello", "--from", "a1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("queued for b1 (not listening in vask home {})\n",
                               platform::path_to_text_lossy(vask_home())));
  for (const char* quiet : {"-q", "--quiet"}) {
    const Ran q = run({"send", quiet, "b1", "again"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out + q.err, "") << quiet;
  }
  const std::vector<SpoolMessage> rows = testing::must(peek_undelivered("b1"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].from_id, "a1");
  EXPECT_EQ(rows[0].body, "hello");
}

// "-" takes the message from standard input as bytes: the C runtime's text mode turned CRLF
// into LF and ended the input at a Ctrl-Z on Windows.
TEST(Cli, SendFromStandardInputKeepsEveryByte) {
  testing::TempHome home;
  testing::TempDir dir("lark-stdin");
  const std::string body = "line one\r\nline two\x1a after ctrl-z \xc3\xa9\n";
  testing::write_text(dir / "body", body);
  ASSERT_NE(std::freopen(platform::path_to_text_lossy(dir / "body").c_str(), "rb", stdin), nullptr);
  ASSERT_EQ(run_cli({"lark", "send", "b1", "-"}), 0);
  auto rows = peek_undelivered("b1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, body);
}

}  // namespace
}  // namespace lark
