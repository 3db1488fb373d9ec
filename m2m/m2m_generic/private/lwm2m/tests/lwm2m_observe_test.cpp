// Observations of the core: Observe and its cancellation through the
// request entry, the attribute rules as a table of value moves, the
// periods, the per-pass limit, the send back-off and the clock shift.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_fixture.h"
#include "lwm2m_observe.h"

using lwm2mtest::Client;
using lwm2mtest::kServer1;
using lwm2mtest::Lwm2mPort;

namespace {

constexpr int32_t kThing = 9;
constexpr int32_t kText = 0, kCount = 1, kLevel = 3;

struct Sent {
  int32_t o, i, r, sequence;
};

std::vector<Sent> &sent() {
  static std::vector<Sent> s;
  return s;
}
// The answer the sender gives: 1 sent.
uint8_t &send_result() {
  static uint8_t r = 1;
  return r;
}

int32_t sender(Lwm2mContext *c, const Lwm2mAddress *a, int32_t sequence, const uint8_t *, int32_t, int32_t o,
               int32_t i, int32_t r, int32_t, void *) {
  sent().push_back({o, i, r, sequence});
  Lwm2m_SetNotifyResult(c, a, o, i, r, send_result());
  return 0;
}

void observing_port(Lwm2mCorePort &p) {
  p.observe = [](Lwm2mContext *c, const Lwm2mAddress *a, const uint8_t *t, int32_t n, int32_t o, int32_t i,
                 int32_t r, int32_t f) { return Lwm2m_Observe(c, a, t, n, o, i, r, f, sender, nullptr); };
  p.cancel_observe = Lwm2m_CancelObserve;
  p.observers_changed = [](Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t flag) {
    Lwm2m_UpdateObserversChanged(c, o, i, r, flag);
  };
  p.process_observers = [](Lwm2mContext *c, int32_t limit) {
    Lwm2m_ProcessNotifications(c, limit);
    return 0;
  };
}

// The standard client (server 1: default pmin 1, pmax 60) with object 9:
// a string, an integer and a float, all readable and writable.
struct Observing : Client {
  Observing() {
    observing_port(port);
    Lwm2mCore_SetPort(&port);
    sent().clear();
    send_result() = 1;
    const Lwm2mObjectHandlers *oh = Lwm2mCore_GetDefaultObjectHandlers(context);
    const Lwm2mResourceHandlers *rh = Lwm2mCore_GetDefaultResourceHandlers(context);
    EXPECT_EQ(Lwm2mCore_DefineObject(context, "Thing", kThing, 4, 0, oh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Text", kThing, kText, KiriResourceType_String, 1, 0,
                                       LWM2M_OP_READ_WRITE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Count", kThing, kCount, KiriResourceType_Integer, 1, 0,
                                       LWM2M_OP_READ_WRITE, rh), 0);
    EXPECT_EQ(Lwm2mCore_DefineResource(context, "Level", kThing, kLevel, KiriResourceType_Float, 1, 0,
                                       LWM2M_OP_READ_WRITE, rh), 0);
    for (int32_t i = 0; i < 4; i++) {
      EXPECT_EQ(Lwm2mCore_CreateObjectInstance(context, kThing, i), i);
      for (int32_t r : {kText, kCount, kLevel}) EXPECT_EQ(Lwm2mCore_CreateResource(context, kThing, i, r), 0);
      set_count(i, 0);
      set_level(i, 0.0);
    }
  }
  ~Observing() override {
    Lwm2mCore_Free(context);
    context = nullptr;
  }
  void set_count(int32_t i, int64_t v) {
    EXPECT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, i, kCount, 0, reinterpret_cast<const uint8_t *>(&v), 8), 0);
  }
  void set_level(int32_t i, double v) {
    EXPECT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, i, kLevel, 0, reinterpret_cast<const uint8_t *>(&v), 8), 0);
  }
  void set_text(int32_t i, const std::string &v) {
    EXPECT_EQ(Lwm2mCore_WriteResourceValue(context, kThing, i, kText, 0, reinterpret_cast<const uint8_t *>(v.data()),
                                           int32_t(v.size())), 0);
  }
  int32_t observe(const char *path, const std::string &token = "tk") {
    std::vector<uint8_t> t(token.begin(), token.end());
    Lwm2mRequest req = {};
    req.method = LWM2M_METHOD_OBSERVE;
    req.context = context;
    req.source = &kServer1;
    req.path = path;
    req.token = t.data();
    req.tokenLength = int32_t(t.size());
    req.contentFormat = LWM2M_CT_NONE;
    uint8_t buffer[512];
    Lwm2mResponse resp;
    Lwm2mResponse_Init(&resp, buffer, sizeof buffer);
    EXPECT_EQ(Lwm2mCore_HandleRequest(&req, &resp), 0);
    return resp.code;
  }
  int32_t attributes(const char *path, const char *query) {
    return request(&kServer1, LWM2M_METHOD_WRITE, path, LWM2M_CT_NONE, {}, query).code;
  }
  // Moves the clock and runs one processing step: the notifications it sent.
  size_t step(uint64_t ms) {
    now() += ms;
    const size_t before = sent().size();
    Lwm2mCore_Process(context);
    return sent().size() - before;
  }
  Lwm2mCorePort port = *Lwm2mCore_GetPort();
};

TEST(Observe, RegistersRefreshesAndCancels) {
  Observing c;
  EXPECT_EQ(c.observe("/9/0/1"), 205);
  ASSERT_EQ(Lwm2mList_Count(Lwm2mCore_GetObserverList(c.context)), 1);
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(c.context, 1, kThing, 0, kCount);
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(ob->sequence, 1);
  EXPECT_TRUE(ob->digestValid);
  ob->sequence = 7;
  // The same server and path again: one observation, its sequence from 1.
  EXPECT_EQ(c.observe("/9/0/1", "other"), 205);
  EXPECT_EQ(Lwm2mList_Count(Lwm2mCore_GetObserverList(c.context)), 1);
  EXPECT_EQ(ob->sequence, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ob->token), ob->tokenLength), "other");
  // Object 0 and a token of 128 bytes are refused; 127 bytes are taken.
  static const uint8_t token[128] = {1};
  EXPECT_EQ(Lwm2m_Observe(c.context, &kServer1, token, 128, kThing, 1, kCount, -1, sender, nullptr), -1);
  EXPECT_EQ(Lwm2m_Observe(c.context, &kServer1, token, 127, kThing, 1, kCount, -1, sender, nullptr), 0);
  EXPECT_EQ(Lwm2m_Observe(c.context, &kServer1, token, 4, 0, 1, -1, -1, sender, nullptr), -1);
  // A source that is no server's cannot observe.
  const Lwm2mAddress stranger = lwm2mtest::ipv4(198, 51, 100, 7, 5683);
  EXPECT_EQ(Lwm2m_Observe(c.context, &stranger, token, 4, kThing, 2, -1, -1, sender, nullptr), -1);
  // An Observe with the cancel flag drops the observation and still reads.
  EXPECT_EQ(c.request(&kServer1, LWM2M_METHOD_CANCEL_OBSERVE, "/9/0/1").code, 205);
  EXPECT_EQ(Lwm2mCore_LookupObserverByServerId(c.context, 1, kThing, 0, kCount), nullptr);
  // A reset answering a notification cancels the observation it was for.
  c.set_count(1, 5);
  EXPECT_EQ(c.step(2000), 1u);
  ASSERT_EQ(Lwm2m_SetNotifySent(c.context, &kServer1, kThing, 1, kCount, 4242), 0);
  EXPECT_EQ(Lwm2mCore_CancelObserveByMessageId(c.context, &kServer1, 4241), -1);
  EXPECT_EQ(Lwm2mCore_CancelObserveByMessageId(c.context, &kServer1, 4242), 0);
  EXPECT_TRUE(Lwm2mList_IsEmpty(Lwm2mCore_GetObserverList(c.context)));
}

// One observation of /9/0/<resource>, attributes set first, then moves of
// the value, each a second (or more) after the last: is it notified?
struct Move {
  double value;
  bool notified;
  uint64_t afterMs = 1000;
};
struct AttributeCase {
  const char *name;
  int32_t resource;
  const char *query;  // Write-Attributes on the resource, or null
  double start;
  std::vector<Move> moves;
};

TEST(Observe, AttributeRulesDecideWhichMovesAreNotified) {
  const AttributeCase cases[] = {
      {"no attributes: every change", kCount, "?pmin=0", 5, {{6, true}, {6, false}, {-40, true}}},
      {"gt: only crossings, the old value stays the reference", kCount, "?pmin=0&gt=10", 5,
       {{8, false}, {9, false}, {12, true}, {11, false}, {3, true}}},
      {"lt: crossing downwards and back", kCount, "?pmin=0&lt=0", 5, {{1, false}, {-1, true}, {-7, false}, {2, true}}},
      {"st 10 measured from the reference", kCount, "?pmin=0&st=10", 5, {{14, false}, {15, true}, {6, false}, {5, true}}},
      {"gt with st: a crossing is notified below the step", kCount, "?pmin=0&gt=10&st=50", 9,
       {{11, true}, {30, false}, {80, true}}},
      {"float st 0.5: a step below one truncates to 0", kLevel, "?pmin=0&st=0.5", 1.0, {{1.9, false}, {2.0, true}}},
      {"float gt 2.5", kLevel, "?pmin=0&gt=2.5", 1.0, {{2.4, false}, {2.6, true}, {3.5, false}}},
      {"pmin 3: a change waits until 3 whole seconds passed", kCount, "?pmin=3", 0,
       {{1, false, 1000}, {1, false, 1000}, {1, false, 1000}, {1, true, 1000}}},
      {"negative pmin never lets a change out", kCount, "?pmin=-1&pmax=0", 0, {{1, false, 5000}, {2, false, 60000}}},
  };
  for (const AttributeCase &k : cases) {
    SCOPED_TRACE(k.name);
    Observing c;
    const std::string path = "/9/0/" + std::to_string(k.resource);
    if (k.resource == kCount) c.set_count(0, int64_t(k.start));
    else c.set_level(0, k.start);
    if (k.query) {
      ASSERT_EQ(c.attributes(path.c_str(), k.query), 204);
    }
    ASSERT_EQ(c.observe(path.c_str()), 205);
    for (const Move &m : k.moves) {
      if (k.resource == kCount) c.set_count(0, int64_t(m.value));
      else c.set_level(0, m.value);
      EXPECT_EQ(c.step(m.afterMs), m.notified ? 1u : 0u) << "move to " << m.value;
    }
  }
}

TEST(Observe, StringsNotifyEveryChangeAndInstancesSeeResourceChanges) {
  Observing c;
  ASSERT_EQ(c.attributes("/9/0", "?pmin=0&gt=100"), 204);
  ASSERT_EQ(c.observe("/9/0"), 205);
  c.set_text(0, "a");
  EXPECT_EQ(c.step(1000), 1u);
  // A change of one resource of an observed instance is a change of the
  // instance, whatever the thresholds say.
  c.set_count(0, 1);
  EXPECT_EQ(c.step(1000), 1u);
  EXPECT_EQ(sent().back().r, -1);
}

// The digest calls of a path: on a context of their own they finish into a
// 65-byte text only; a caller's context is only fed; a path without a
// definition gives 19, a missing client context 3.
TEST(Observe, DigestCallsOfAPath) {
  Observing c;
  c.set_text(0, "abc");
  char expect[LWM2M_DIGEST_TEXT_BYTES];
  Lwm2mDigest_Data("abc", 3, expect);
  char text[LWM2M_DIGEST_TEXT_BYTES] = {};
  ASSERT_EQ(Lwm2m_DigestResourceValue(c.context, kThing, 0, kText, -1, text, sizeof text, nullptr, nullptr), 0);
  EXPECT_STREQ(expect, text);
  char resource[LWM2M_DIGEST_TEXT_BYTES] = {};
  ASSERT_EQ(Lwm2m_DigestResource(c.context, kThing, 0, kText, resource, sizeof resource, nullptr, nullptr), 0);
  EXPECT_STREQ(expect, resource);
  char short_text[64] = {'x'};
  EXPECT_EQ(Lwm2m_DigestResource(c.context, kThing, 0, kText, short_text, sizeof short_text, nullptr, nullptr), 0);
  EXPECT_EQ('x', short_text[0]) << "nothing is written into a text that cannot hold the digest";

  dtls_sha256_ctx d;
  Lwm2mDigest_Init(&d);
  ASSERT_EQ(Lwm2m_DigestObjectInstance(c.context, kThing, 0, nullptr, 0, &d, nullptr), 0);
  char fed[LWM2M_DIGEST_TEXT_BYTES];
  Lwm2mDigest_End(&d, fed);
  char own[LWM2M_DIGEST_TEXT_BYTES] = {};
  ASSERT_EQ(Lwm2m_DigestObjectInstance(c.context, kThing, 0, own, sizeof own, nullptr, nullptr), 0);
  EXPECT_STREQ(fed, own);
  EXPECT_STRNE(expect, own) << "the instance digests all its readable resources";

  EXPECT_EQ(19, Lwm2m_DigestObject(c.context, 77, own, sizeof own, nullptr, nullptr));
  EXPECT_EQ(19, Lwm2m_DigestResource(c.context, kThing, 0, 55, own, sizeof own, nullptr, nullptr));
  EXPECT_EQ(3, Lwm2m_DigestResource(nullptr, kThing, 0, kText, own, sizeof own, nullptr, nullptr));
}

TEST(Observe, PeriodsWithoutChange) {
  Observing c;
  // pmax 10: the first notification without a change comes when 11 whole
  // seconds have passed, the next 11 s after it.
  ASSERT_EQ(c.attributes("/9/0/1", "?pmin=2&pmax=10"), 204);
  ASSERT_EQ(c.observe("/9/0/1"), 205);
  EXPECT_EQ(c.step(10999), 0u);
  EXPECT_EQ(c.step(1), 1u);
  EXPECT_EQ(sent().back().sequence, 1);
  EXPECT_EQ(c.step(10000), 0u);
  EXPECT_EQ(c.step(1000), 1u);
  EXPECT_EQ(sent().back().sequence, 2);
  // pmax 0 and -1 never notify without a change.
  for (const char *q : {"?pmax=0", "?pmax=-1"}) {
    Observing d;
    ASSERT_EQ(d.attributes("/9/1/1", q), 204) << q;
    ASSERT_EQ(d.observe("/9/1/1"), 205);
    EXPECT_EQ(d.step(600000), 0u) << q;
  }
}

TEST(Observe, APassSendsAtMostTheLimitAndTheRestWaitInOrder) {
  Observing c;
  for (int32_t i = 0; i < 4; i++) {
    ASSERT_EQ(c.attributes(("/9/" + std::to_string(i) + "/1").c_str(), "?pmin=0"), 204);
    ASSERT_EQ(c.observe(("/9/" + std::to_string(i) + "/1").c_str()), 205);
  }
  for (int32_t i = 0; i < 4; i++) c.set_count(i, 10 + i);
  EXPECT_EQ(c.step(1000), 3u);
  EXPECT_EQ(sent()[0].i, 0);
  EXPECT_EQ(sent()[2].i, 2);
  EXPECT_EQ(c.step(0), 1u);
  EXPECT_EQ(sent()[3].i, 3);
}

TEST(Observe, FailedSendsBackOffThenTheCountRestarts) {
  Observing c;
  ASSERT_EQ(c.attributes("/9/0/1", "?pmin=0"), 204);
  ASSERT_EQ(c.observe("/9/0/1"), 205);
  send_result() = 0;
  c.set_count(0, 1);
  EXPECT_EQ(c.step(1000), 1u);  // tried, failed
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(c.context, 1, kThing, 0, kCount);
  ASSERT_NE(ob, nullptr);
  for (int n = 2; n <= 9; n++) {
    EXPECT_EQ(c.step(4999), 0u) << n;
    EXPECT_EQ(c.step(1), 1u) << n;
  }
  EXPECT_EQ(ob->sendErrors, 9);
  // Nine failures: the next try waits 60 s, and the count starts again.
  EXPECT_EQ(c.step(59999), 0u);
  send_result() = 1;
  EXPECT_EQ(c.step(1), 1u);
  EXPECT_EQ(ob->sendErrors, 0);
  EXPECT_EQ(ob->sequence, 2);
}

std::vector<Lwm2mObservationInfo> &persisted() {
  static std::vector<Lwm2mObservationInfo> p;
  return p;
}

TEST(Observe, PersistedRecordsCarryAnObservationAcrossARestart) {
  Observing c;
  Lwm2mObserveHooks hooks{};
  hooks.persist = [](Lwm2mContext *, const Lwm2mObservationInfo *info, int32_t mode) {
    if (mode == 0) persisted().push_back(*info);
    return 0;
  };
  Lwm2mObserve_SetHooks(&hooks);
  persisted().clear();
  ASSERT_EQ(c.observe("/9/0/1", "tok"), 205);
  ASSERT_EQ(persisted().size(), 1u);
  const Lwm2mObservationInfo stored = persisted().back();
  EXPECT_EQ(stored.shortServerId, 1);
  EXPECT_EQ(stored.path[0], kThing);
  EXPECT_EQ(stored.path[2], kCount);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored.token), stored.tokenLength), "tok");
  EXPECT_EQ(stored.digestLength, 64u);

  // A restart: the observation comes back from its record, with a token of
  // 128 bytes (more than a new Observe may carry).
  Observing d;
  static uint8_t token[128];
  std::memset(token, 7, sizeof token);
  char digest[65];
  std::memset(digest, 'a', 64);
  digest[64] = 0;
  Lwm2mObservationInfo info = {};
  info.shortServerId = 1;
  info.path[0] = kThing;
  info.path[1] = 0;
  info.path[2] = kCount;
  info.path[3] = 65535;
  info.token = token;
  info.tokenLength = 128;
  info.digest = digest;
  info.digestLength = 64;
  info.lastNotifyTime = Lwm2mPort::now() - 5000;
  info.sequence = 9;
  info.messageId = 321;
  ASSERT_EQ(Lwm2m_UpdateNotifyInfo(d.context, &info, sender, nullptr), 0);
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(d.context, 1, kThing, 0, kCount);
  ASSERT_NE(ob, nullptr);
  EXPECT_EQ(ob->tokenLength, 128);
  EXPECT_EQ(ob->sequence, 9);
  EXPECT_EQ(ob->address.port, kServer1.port) << "its server's address";
  // A record not later than what the observation has changes nothing.
  info.sequence = 2;
  info.lastNotifyTime -= 1000;
  EXPECT_EQ(Lwm2m_UpdateNotifyInfo(d.context, &info, sender, nullptr), 0);
  EXPECT_EQ(ob->sequence, 9);
  // Object 0 and a missing token are refused.
  info.lastNotifyTime += 60000;
  info.path[0] = 0;
  EXPECT_EQ(Lwm2m_UpdateNotifyInfo(d.context, &info, sender, nullptr), -1);
  info.path[0] = kThing;
  info.token = nullptr;
  EXPECT_EQ(Lwm2m_UpdateNotifyInfo(d.context, &info, sender, nullptr), -1);
  // The restored observation notifies with its next sequence.
  d.set_count(0, 4);
  persisted().clear();
  EXPECT_EQ(d.step(2000), 1u);
  EXPECT_EQ(sent().back().sequence, 9);
  // What it stores for a later restart, from before the send on, is the
  // number after the one sent: a restart never repeats it.
  ASSERT_FALSE(persisted().empty());
  for (const Lwm2mObservationInfo &p : persisted()) EXPECT_EQ(p.sequence, 10u);
  Lwm2mObserve_SetHooks(nullptr);
}

TEST(Observe, TimeAlignmentMovesEveryStoredTime) {
  Observing c;
  EXPECT_EQ(Lwm2m_ObserversTimeAlignment(c.context, 5000, 1), 0);
  ASSERT_EQ(c.observe("/9/0/1"), 205);
  Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(c.context, 1, kThing, 0, kCount);
  const uint64_t t = ob->lastNotifyTime;
  EXPECT_EQ(Lwm2m_ObserversTimeAlignment(c.context, 5000, 1), 0);
  EXPECT_EQ(ob->lastNotifyTime, t + 5000);
  EXPECT_EQ(ob->lastSendFailureTime, t + 5000);
  EXPECT_EQ(Lwm2m_ObserversTimeAlignment(c.context, 7000, 0), 0);
  EXPECT_EQ(ob->lastNotifyTime, t - 2000);
  EXPECT_EQ(Lwm2m_ObserversTimeAlignment(nullptr, 1, 1), -2);
}

}  // namespace
