// The relay's settings, names and presence records, and the registry row that stands in for
// another machine's agent: what every build has, with or without the NATS client.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.h"
#include "relay/presence.h"
#include "relay/relay_names.h"
#include "relay/relay_options.h"
#include "store/aviary.h"
#include "store/listener_presence.h"
#include "store/registry.h"
#include "support/test_support.h"

namespace lark {
namespace {

TEST(RelayNames, AgentIdsBecomeTokensThatMapBack) {
  const char* ids[] = {"alice", "p1-psyche", "w_2", "a.b", "with space", "x*y>z", "ü-Ö", "a=b", "=41"};
  for (const std::string id : ids) {
    const std::string token = agent_token(id);
    EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-="),
              std::string::npos)
        << id << " -> " << token;
    EXPECT_EQ(agent_from_token(token), id) << token;
  }
  EXPECT_EQ(agent_token("a.b"), "a=2Eb");
  EXPECT_EQ(agent_subject("a.b"), "lark.msg.a=2Eb");  // one subject token, whatever the id holds
}

TEST(RelayNames, TextsNoTokenGivesAreRefused) {
  for (const char* token : {"", "a=4", "a=", "=zz", "=2e", "=41", "a.b", "a b"}) {
    EXPECT_EQ(agent_from_token(token), std::nullopt) << token;
  }
}

TEST(RelayOptions, ServerUrlsAndTheirChecks) {
  struct Case {
    const char* server;
    bool tls_ca;
    bool allow_plaintext;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", false, false, nullptr},
      {"127.0.0.1:4222", false, false, nullptr},
      {"nats://localhost", false, false, nullptr},
      {"nats://[::1]:4222", false, false, nullptr},
      {"nats://127.9.8.7:1", false, false, nullptr},
      {"nats://user@127.0.0.1:4222", false, false, nullptr},
      {"nats://nats.example.org:4222", false, false, "without TLS"},
      {"nats://127.0.0.256:4222", false, false, "without TLS"},
      {"nats://127.0.0.1.example.org:4222", false, false, "without TLS"},
      {"nats://10.0.0.5:4222", false, false, "without TLS"},
      {"tls://nats.example.org:4222", false, false, nullptr},
      {"nats://nats.example.org:4222", true, false, nullptr},
      {"nats://nats.example.org:4222", false, true, nullptr},
      {"nats://me:secret@127.0.0.1:4222", false, false, "carries a password"},
      {"http://127.0.0.1:4222", false, false, "nats:// or tls://"},
      {"nats://127.0.0.1:0", false, false, "port must be"},
      {"nats://127.0.0.1:99999", false, false, "port must be"},
      {"nats://127.0.0.1:42x", false, false, "port must be"},
      {"nats://:4222", false, false, "no host"},
      {"nats://a:1,nats://b:2", false, false, "port must be"},
      {"", false, false, "no NATS server"},
  };
  for (const Case& c : cases) {
    RelayOptions o;
    o.server = c.server;
    o.allow_plaintext = c.allow_plaintext;
    o.allow_anonymous = true;
    if (c.tls_ca) o.ca_file = "/etc/ssl/ca.pem";
    const Status s = check_relay_options(o);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.server << ": " << s.message();
    } else {
      ASSERT_FALSE(s.ok()) << c.server;
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.server << ": " << s.message();
    }
  }
}

TEST(RelayOptions, LoginsComeWholeAndOneAtATime) {
  struct Case {
    const char* name;
    void (*set)(RelayOptions& o);
    const char* error;
  };
  const Case cases[] = {
      {"user alone", [](RelayOptions& o) { o.user = "me"; }, "--password-file"},
      {"password file alone", [](RelayOptions& o) { o.password_file = "/p"; }, "--password-file"},
      {"nkey alone", [](RelayOptions& o) { o.nkey = "UABC"; }, "--nkey-seed"},
      {"creds and user",
       [](RelayOptions& o) {
         o.creds_file = "/c";
         o.user = "me";
         o.password_file = "/p";
       },
       "only one way"},
      {"no login", [](RelayOptions&) {}, "no login for the server"},
      {"no login, said so", [](RelayOptions& o) { o.allow_anonymous = true; }, nullptr},
      {"creds", [](RelayOptions& o) { o.creds_file = "/c"; }, nullptr},
      {"user and password file",
       [](RelayOptions& o) {
         o.user = "me";
         o.password_file = "/p";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    RelayOptions o;
    o.server = "nats://127.0.0.1:4222";
    c.set(o);
    const Status s = check_relay_options(o);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.name << ": " << s.message();
    }
  }
}

// The command line wins over the environment, which wins over the file.
TEST(RelayOptions, SettingsComeFromCommandLineThenEnvironmentThenFile) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "relay.json";
  testing::write_text(file, R"({"server": "nats://127.0.0.1:1", "host": "from-file", "ca": "/file/ca.pem",
                               "allow_plaintext": true})");
  const testing::ScopedEnv env_host("LARK_RELAY_HOST", "from-env");
  const testing::ScopedEnv env_server("LARK_RELAY_SERVER", std::nullopt);
  const testing::ScopedEnv env_plain("LARK_RELAY_ALLOW_PLAINTEXT", std::nullopt);
  const testing::ScopedEnv env_anonymous("LARK_RELAY_ALLOW_ANONYMOUS", "1");
  RelayOptions o;
  o.ca_file = "/cli/ca.pem";
  ASSERT_TRUE(fill_relay_options(o, file).ok());
  EXPECT_EQ(o.server, "nats://127.0.0.1:1");
  EXPECT_EQ(o.host, "from-env");
  EXPECT_EQ(o.ca_file, std::filesystem::path("/cli/ca.pem"));
  EXPECT_TRUE(o.allow_plaintext);
  EXPECT_TRUE(o.allow_anonymous);

  RelayOptions none;
  EXPECT_TRUE(fill_relay_options(none, dir / "missing.json").ok());  // no file is no error
  testing::write_text(file, "[1, 2");
  const Status broken = fill_relay_options(none, file);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.message().find("relay.json"), std::string::npos) << broken.message();
}

TEST(RelayPresence, RecordsOfOtherMachinesAreCheckedFieldByField) {
  const PresenceRecord good{"bob", "host-b", "5f12125a6cc8ab7f", "2026-12-21T05:26:29Z"};
  EXPECT_EQ(parse_presence(presence_json(good)), good);
  struct Case {
    const char* name;
    const char* value;
  };
  const Case refused[] = {
      {"not JSON", "bob@host-b"},
      {"not an object", R"(["bob"])"},
      {"no host", R"({"id":"bob","node":"n","since":"s"})"},
      {"host not text", R"({"id":"bob","host":7,"node":"n","since":"s"})"},
      {"empty host", R"({"id":"bob","host":"","node":"n","since":"s"})"},
      {"host with a control byte", "{\"id\":\"bob\",\"host\":\"b\\u001b[2J\",\"node\":\"n\",\"since\":\"s\"}"},
      {"id no agent can have", R"({"id":"../x","host":"h","node":"n","since":"s"})"},
  };
  for (const Case& c : refused) EXPECT_EQ(parse_presence(c.value), std::nullopt) << c.name;
}

// The relay's stand-in holds no perch lock: it counts while the relay's process runs, and a
// sender learns to send it keyed frames.
TEST(RelayRegistry, ARelayedRowCountsWhileItsProcessRuns) {
  const testing::TempHome home;
  const std::filesystem::path aviary = aviary_dir();
  ASSERT_TRUE(register_agent("bob", "127.0.0.1:4000", aviary, Wire::relayed).ok());
  const std::optional<AgentRoute> route = lookup_agent_route("bob", aviary);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->wire, Wire::relayed);
  const std::vector<RegistryRow> rows = testing::must(list_registered_agents(aviary));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].wire, Wire::relayed);
  EXPECT_EQ(listener_presence(aviary, "bob", rows[0]), ListenerPresence::registered);
  EXPECT_TRUE(registered_listener_runs("bob", platform::current_pid(), aviary));

  RegistryRow gone = rows[0];
  gone.pid = 0x7FFFFFF0;  // no such process
  EXPECT_EQ(listener_presence(aviary, "bob", gone), ListenerPresence::absent);
}

}  // namespace
}  // namespace lark
