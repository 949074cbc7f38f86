// What the relay does with a message its consumer hands it: queued once per key, whatever
// comes again; made-up senders and bodies dropped rather than printed.
#include <gtest/gtest.h>

#include "relay/local_inbox.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "support/test_support.h"

namespace lark {
namespace {

TEST(RelayInbox, AMessageThatComesAgainIsQueuedOnce) {
  const testing::TempHome home;
  const OutputCapture quiet;
  const RelayedMessage m{"0123456789abcdef0123456789abcdef", "alice", "hello", 1};
  EXPECT_EQ(queue_relayed("bob", {m}), std::vector<Verdict>{Verdict::done});
  RelayedMessage again = m;
  again.deliveries = 2;
  // Acknowledged, whether it comes alone or twice in one batch: it is here already.
  EXPECT_EQ(queue_relayed("bob", {again}), std::vector<Verdict>{Verdict::done});
  EXPECT_EQ(queue_relayed("bob", {again, again}), (std::vector<Verdict>{Verdict::done, Verdict::done}));
  const std::vector<SpoolMessage> queued = testing::must(peek_undelivered("bob"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].from_id, "alice");
  EXPECT_EQ(queued[0].body, "hello");
}

TEST(RelayInbox, MessagesNoAgentCouldHaveSentAreDropped) {
  const testing::TempHome home;
  const OutputCapture quiet;
  struct Case {
    const char* name;
    RelayedMessage message;
  };
  const Case cases[] = {
      {"sender id with a path", {"k1", "../../x", "hi", 1}},
      {"sender id with a line break", {"k2", "a\nb", "hi", 1}},
      {"body not UTF-8", {"k3", "alice", std::string("\xff\xfe", 2), 1}},
      {"key with a space", {"k 4", "alice", "hi", 1}},
      {"empty key", {"", "alice", "hi", 1}},
  };
  // In one batch with a good one, which is queued all the same.
  std::vector<RelayedMessage> batch;
  for (const Case& c : cases) batch.push_back(c.message);
  batch.push_back(RelayedMessage{"k9", "alice", "fine", 1});
  const std::vector<Verdict> verdicts = queue_relayed("bob", batch);
  ASSERT_EQ(verdicts.size(), batch.size());
  for (std::size_t i = 0; i + 1 < batch.size(); ++i) EXPECT_EQ(verdicts[i], Verdict::dropped) << cases[i].name;
  EXPECT_EQ(verdicts.back(), Verdict::done);
  const std::vector<SpoolMessage> queued = testing::must(peek_undelivered("bob"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].body, "fine");
}

}  // namespace
}  // namespace lark
