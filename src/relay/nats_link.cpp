/*
 * Wraps the C client's handles in two classes: one holds the connection with its JetStream context
 * and key-value bucket, the other a pull subscription. connect_nats makes the link and runs
 * open(), which applies the options, connects and then ensures the stream and the bucket; the
 * remaining operations rely on those handles. open_inbox gives out a subscription whose take()
 * fetches a batch, asks the handler for verdicts and settles the messages by them.
 */
#include "relay/nats_link.h"

#include <nats/nats.h>

#include "platform/fs.h"
#include "relay/relay_names.h"
#include "store/file_ops.h"

namespace lark {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// The client's configuration takes plain nanosecond counts. Coarser durations convert on the way
// in, so 10 seconds becomes 10,000,000,000.
std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// nats.c's text for a status, with the detail its last error on this thread has.
Error nats_error(std::string_view what, natsStatus s, jsErrCode js = static_cast<jsErrCode>(0)) {
  std::string text = std::string(what) + ": " + natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  // The stored error may stem from an earlier call, so its detail is added only when its status
  // matches s.
  if (const char* detail = nats_GetLastError(&last); detail && *detail && last == s) {
    text += " (" + std::string(detail) + ")";
  }
  if (js != 0) text += " [JetStream error " + std::to_string(static_cast<int>(js)) + "]";
  return make_error(std::move(text));
}

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// The client gives a pointer into the message, so the value is copied out. A missing header and an
// empty one both give an empty string.
std::string header(natsMsg* msg, std::string_view name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, std::string(name).c_str(), &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// Owns the subscription it is given and destroys it along with itself.
class NatsInbox final : public AgentInbox {
 public:
  explicit NatsInbox(natsSubscription* sub) : sub_(sub) {}
  ~NatsInbox() override { natsSubscription_Destroy(sub_); }

  Result<std::size_t> take(std::size_t most, std::chrono::milliseconds wait, const BatchHandler& handler) override {
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, sub_, static_cast<int>(most), wait.count(), &jerr);
    // No message within the wait is the normal idle case, not an error.
    if (s == NATS_TIMEOUT) return std::size_t{0};
    if (s != NATS_OK) return nats_error("cannot fetch messages", s, jerr);
    std::vector<MsgPtr> msgs;
    std::vector<RelayedMessage> batch;
    // Each message passes from the list to a MsgPtr, and its slot is cleared so that destroying
    // the list does not destroy the message too. Both vectors are filled in step, so one index
    // fits both.
    for (int i = 0; i < list.Count; ++i) {
      msgs.emplace_back(list.Msgs[i]);
      batch.push_back(relayed(list.Msgs[i]));
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
    const std::vector<Verdict> verdicts = handler(batch);
    std::size_t handled = 0;
    // Messages beyond the last verdict stay unacknowledged, just like those marked later.
    for (std::size_t i = 0; i < msgs.size() && i < verdicts.size(); ++i) {
      // Not acknowledged: it comes again after the consumer's wait, in order with the rest.
      if (verdicts[i] == Verdict::later) continue;
      // Neither waits for the server's answer: an acknowledgement that is lost brings the
      // message again, under the same key, which the spool keeps once.
      if (verdicts[i] == Verdict::dropped) {
        (void)natsMsg_Term(msgs[i].get(), nullptr);
      } else if (natsStatus a = natsMsg_Ack(msgs[i].get(), nullptr); a != NATS_OK) {
        // The messages after this one are left unacknowledged as well and come again.
        return nats_error("cannot acknowledge a message", a);
      }
      ++handled;
    }
    return handled;
  }

 private:
  static RelayedMessage relayed(natsMsg* m) {
    RelayedMessage out;
    out.key = header(m, kMsgIdHeader);
    out.from = header(m, kFromHeader);
    out.body.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    jsMsgMetaData* meta = nullptr;
    // Without metadata, deliveries keeps its default of 1 and a missing key stays empty. With it,
    // stream sequence 42 gives the key seq:42, the same on every redelivery.
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta != nullptr) {
      out.deliveries = meta->NumDelivered;
      // A publisher that gave no id still gets one key per stored message.
      if (out.key.empty()) out.key = "seq:" + std::to_string(meta->Sequence.Stream);
      jsMsgMetaData_Destroy(meta);
    }
    return out;
  }

  natsSubscription* sub_;
};

class Link final : public NatsLink {
 public:
  Link(const NatsSetup& setup) : setup_(setup) {}
  // Releases in the reverse of the order open() creates, since each object builds on the one
  // before it. After a failed open() the later pointers are still null and are skipped.
  ~Link() override {
    if (kv_) kvStore_Destroy(kv_);
    if (js_) jsCtx_Destroy(js_);
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
    if (opts_) natsOptions_Destroy(opts_);
  }

  // Must succeed before the other operations are used. On failure, what was made so far is left to
  // the destructor.
  Status open(const RelayOptions& o) {
    if (natsStatus s = natsOptions_Create(&opts_); s != NATS_OK) return nats_error("cannot set up the client", s);
    auto set = [](natsStatus s, std::string_view what) -> Status {
      if (s != NATS_OK) return nats_error(what, s);
      return {};
    };
    if (Status st = set(natsOptions_SetURL(opts_, o.server.c_str()), "server URL"); !st) return st;
    (void)natsOptions_SetName(opts_, ("lark relay " + o.host).c_str());
    (void)natsOptions_SetMaxReconnect(opts_, -1);  // a relay outlives any outage of its server
    (void)natsOptions_SetReconnectWait(opts_, 500);
    (void)natsOptions_SetTimeout(opts_, 5000);
    (void)natsOptions_SetPingInterval(opts_, 5000);  // a server gone silent is noticed in seconds
    // Naming a CA file makes TLS a requirement for the connection, with that file as the source of
    // trusted certificates.
    if (o.ca_file) {
      if (Status st = set(natsOptions_SetSecure(opts_, true), "TLS"); !st) return st;
      if (Status st = set(natsOptions_LoadCATrustedCertificates(opts_, o.ca_file->c_str()), "CA file " + o.ca_file->string());
          !st) {
        return st;
      }
    }
    // The null argument means that this one file holds both the user's token and the seed.
    if (o.creds_file) {
      if (Status st = set(natsOptions_SetUserCredentialsFromFiles(opts_, o.creds_file->c_str(), nullptr),
                          "credentials file " + o.creds_file->string());
          !st) {
        return st;
      }
    }
    // The public key and the seed file work as a pair; when just one is given, this step is
    // skipped.
    if (o.nkey && o.nkey_seed_file) {
      if (Status st = set(natsOptions_SetNKeyFromSeed(opts_, o.nkey->c_str(), o.nkey_seed_file->c_str()), "nkey");
          !st) {
        return st;
      }
    }
    if (o.user && o.password_file) {
      Result<std::string> password = read_secret(*o.password_file);
      if (!password) return password.error();
      if (Status st = set(natsOptions_SetUserInfo(opts_, o.user->c_str(), password->c_str()), "user"); !st) return st;
    }
    if (natsStatus s = natsConnection_Connect(&nc_, opts_); s != NATS_OK) {
      // Kept null so that the destructor does not close a connection that was never made.
      nc_ = nullptr;
      return nats_error("cannot connect to " + o.server, s);
    }
    if (natsStatus s = natsConnection_JetStream(&js_, nc_, nullptr); s != NATS_OK) {
      return nats_error("no JetStream on " + o.server, s);
    }
    // These come last because both work through js_.
    if (Status st = ensure_stream(); !st) return st;
    return ensure_bucket();
  }

  Status publish(std::string_view agent_id, std::string_view key, std::string_view from,
                 std::string_view body) override {
    natsMsg* raw = nullptr;
    const std::string subject = agent_subject(agent_id);
    if (natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        s != NATS_OK) {
      return nats_error("cannot make a message", s);
    }
    // Owned from here on, so the error returns below free it; js_PublishMsg does not take it over.
    MsgPtr msg(raw);
    // An empty sender sets no header, which the reading side turns back into an empty from.
    if (!from.empty()) {
      if (natsStatus s = natsMsgHeader_Set(msg.get(), std::string(kFromHeader).c_str(), std::string(from).c_str());
          s != NATS_OK) {
        return nats_error("cannot set the sender", s);
      }
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // A named string, like stream below, because the options hold bare pointers that must stay
    // valid until the publish returns.
    const std::string id(key);
    po.MsgId = id.c_str();
    po.MaxWait = setup_.publish_wait.count();
    const std::string stream(kRelayStream);
    // The server refuses the message if its subject belongs to another stream, so success means it
    // is stored in this one.
    po.ExpectStream = stream.c_str();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_PublishMsg(&ack, js_, msg.get(), &po, &jerr);
    if (ack) jsPubAck_Destroy(ack);
    // A repeated key also comes back as OK, so a sender that retries after a lost answer sees
    // success.
    if (s != NATS_OK) return nats_error("the server did not store the message", s, jerr);
    return {};
  }

  // Replaces the agent's earlier value and starts its lifetime anew, so a record lasts as long as
  // it is put again within the bucket's TTL.
  Status put_presence(const std::string& agent_id, const std::string& value) override {
    std::uint64_t rev = 0;
    const natsStatus s =
        kvStore_Put(&rev, kv_, agent_token(agent_id).c_str(), value.data(), static_cast<int>(value.size()));
    if (s != NATS_OK) return nats_error("cannot publish presence", s);
    return {};
  }

  Status delete_presence(const std::string& agent_id) override {
    // A purge, not a delete: nothing of the agent stays behind in the bucket.
    const natsStatus s = kvStore_Purge(kv_, agent_token(agent_id).c_str(), nullptr);
    if (s != NATS_OK) return nats_error("cannot withdraw presence", s);
    return {};
  }

  // Lists the keys first and then fetches each value, so the result is not a snapshot of one
  // moment. Values that change in between show up in their newer form.
  Result<std::vector<std::string>> presence_values() override {
    std::vector<std::string> values;
    kvKeysList keys{};
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.Timeout = 3000;
    const natsStatus s = kvStore_Keys(&keys, kv_, &wo);
    if (s == NATS_NOT_FOUND) return values;  // an empty bucket
    if (s != NATS_OK) return nats_error("cannot list presence", s);
    for (int i = 0; i < keys.Count; ++i) {
      kvEntry* e = nullptr;
      if (kvStore_Get(&e, kv_, keys.Keys[i]) != NATS_OK || e == nullptr) continue;  // expired meanwhile
      values.emplace_back(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
      kvEntry_Destroy(e);
    }
    kvKeysList_Destroy(&keys);
    return values;
  }

  // Can be called again for the same agent: the durable name stays the same, so a reopened inbox
  // carries on with what is still unacknowledged.
  Result<std::unique_ptr<AgentInbox>> open_inbox(const std::string& agent_id) override {
    const std::string subject = agent_subject(agent_id);
    const std::string durable = agent_consumer(agent_id);
    const std::string stream(kRelayStream);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.FilterSubject = subject.c_str();
    // Each message is acknowledged singly, which the verdicts need: a cumulative acknowledgement
    // of a later message would also cover an earlier one marked later.
    cc.AckPolicy = js_AckExplicit;
    // A new consumer starts at the oldest message still kept for the agent, so what was sent
    // before it existed is delivered too.
    cc.DeliverPolicy = js_DeliverAll;
    // Spooling a message takes milliseconds; what a relay that died had taken comes again soon.
    cc.AckWait = ns(std::chrono::seconds(10));
    // The server holds back further messages once this many are unacknowledged; that is room for
    // four of the local inbox's batches of 256.
    cc.MaxAckPending = 1024;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci, js_, stream.c_str(), &cc, nullptr, &jerr);
    if (ci) jsConsumerInfo_Destroy(ci);
    // A consumer that already has this name is used as it is, so this answer is not a failure.
    if (s != NATS_OK && jerr != JSConsumerNameExistErr) return nats_error("cannot make the consumer " + durable, s, jerr);
    // Bound to the consumer made above, which nats.c therefore never deletes on its way out:
    // what arrives while the relay is down waits in it.
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    so.ManualAck = true;
    natsSubscription* sub = nullptr;
    s = js_PullSubscribe(&sub, js_, subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) return nats_error("cannot read the consumer " + durable, s, jerr);
    return std::unique_ptr<AgentInbox>(std::make_unique<NatsInbox>(sub));
  }

  // False while the client is reconnecting, even though the link works again afterwards.
  bool connected() const override { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

 private:
  static Result<std::string> read_secret(const std::filesystem::path& file);

  Status ensure_stream() {
    // Passed on as a C string, so kRelaySubjects must end in a NUL.
    const char* subjects[] = {kRelaySubjects.data()};
    const std::string name(kRelayStream);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // With the default of 20 minutes, a key published again after 5 minutes is not stored twice,
    // but after 25 minutes it is.
    cfg.Duplicates = ns(setup_.duplicate_window);
    cfg.MaxAge = ns(setup_.keep_for);
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
    if (si) jsStreamInfo_Destroy(si);
    // Made by another relay of the account, maybe with other limits, which stay as they are.
    if (s == NATS_OK || jerr == JSStreamNameExistErr) return {};
    return nats_error("cannot make the stream " + name, s, jerr);
  }

  Status ensure_bucket() {
    const std::string bucket(kPresenceBucket);
    kvConfig kc;
    kvConfig_Init(&kc);
    kc.Bucket = bucket.c_str();
    // One value per key, so a put leaves only the newest presence.
    kc.History = 1;
    kc.TTL = ns(setup_.presence_ttl);
    // On disk, so that a server that restarts still knows who is where until the records expire.
    kc.StorageType = js_FileStorage;
    // Creating is tried first. If that fails for whatever reason, the bucket is opened by name,
    // and only the status of that second attempt is reported.
    natsStatus s = js_CreateKeyValue(&kv_, js_, &kc);
    if (s == NATS_OK) return {};
    kv_ = nullptr;
    s = js_KeyValue(&kv_, js_, bucket.c_str());
    if (s != NATS_OK) return nats_error("cannot open the presence bucket " + bucket, s);
    return {};
  }

  // A copy, so the caller's setup need not outlive the link.
  NatsSetup setup_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

// The password file's first line; the file must be the user's own.
Result<std::string> Link::read_secret(const std::filesystem::path& file) {
  // Comes before the read, so the contents of a file that fails the check are not loaded.
  if (Status s = platform::check_own_file(file); !s) {
    return make_error("password file " + slash_path_text(file) + ": " + s.message());
  }
  Result<std::string> text = platform::read_file(file);
  if (!text) return make_error("cannot read the password file " + slash_path_text(file) + ": " + text.message());
  std::string password = *text;
  // Cuts at the first CR or LF, so the line ending an editor adds is not taken as part of the
  // password. A file that starts with a line break is left empty and refused below.
  if (const std::size_t end = password.find_first_of("\r\n"); end != std::string::npos) password.resize(end);
  if (password.empty()) return make_error("the password file " + slash_path_text(file) + " is empty");
  return password;
}

}  // namespace

// The caller gets either a link ready for use or an error; a link whose open() fails is destroyed
// on return, which releases its handles.
Result<std::unique_ptr<NatsLink>> connect_nats(const RelayOptions& options, const NatsSetup& setup) {
  auto link = std::make_unique<Link>(setup);
  if (Status s = link->open(options); !s) return s.error();
  return std::unique_ptr<NatsLink>(std::move(link));
}

}  // namespace lark
