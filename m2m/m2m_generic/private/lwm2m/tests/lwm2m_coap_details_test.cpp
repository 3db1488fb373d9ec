// The CoAP parameters per bearer: which pairs are taken, when they reach
// the engine, when they are persisted, and what a load makes of the
// persisted pairs.
#include <gtest/gtest.h>

#include <vector>

#include "lwm2m_coap_details.h"
#include "lwm2m_fixture.h"

using lwm2mtest::Client;

namespace {

struct Engine {
  uint8_t ack = 2, retransmit = 4;
  uint32_t bearer = 7;
  std::vector<Lwm2mCoapDetails> persisted, stored;
};
Engine &engine() {
  static Engine e;
  return e;
}

struct Details : Client {
  Details() {
    engine() = Engine{};
    Lwm2mCorePort p = *Lwm2mCore_GetPort();
    p.coap_params = [](Lwm2mContext *, uint8_t ack, uint8_t retransmit, int32_t apply) {
      if (!Lwm2mCore_CoapPairAllowed(ack, retransmit)) return -1;
      if (apply) engine().ack = ack, engine().retransmit = retransmit;
      return 0;
    };
    Lwm2mCore_SetPort(&p);
    Lwm2mCoapDetailsHooks h{};
    h.current_bearer = [](Lwm2mContext *) { return engine().bearer; };
    h.engine_params = [](Lwm2mContext *, uint8_t *ack, uint8_t *retransmit) {
      *ack = engine().ack;
      *retransmit = engine().retransmit;
      return 0;
    };
    h.persist = [](Lwm2mContext *, const Lwm2mCoapDetails *d) {
      engine().persisted.push_back(*d);
      return 0;
    };
    h.load = [](Lwm2mContext *, Lwm2mCoapDetails *out, int32_t capacity, int32_t *count) {
      *count = 0;
      for (const Lwm2mCoapDetails &d : engine().stored)
        if (*count < capacity) out[(*count)++] = d;
      return 0;
    };
    Lwm2mCoapDetails_SetHooks(&h);
  }
  ~Details() override { Lwm2mCoapDetails_SetHooks(nullptr); }
  bool listed(uint32_t bearer, uint8_t ack, uint8_t retransmit) {
    Lwm2mCoapDetails d = {bearer, 0, 0};
    return Lwm2mCore_GetCoapDetails(context, &d) == 0 && d.ackTimeout == ack && d.maxRetransmit == retransmit;
  }
};

TEST(CoapDetails, PairsByBearerReachTheEngineOnlyForTheBearerInUse) {
  Details c;
  // Bearer 6 while on NB-IoT (7): persisted and listed, the engine keeps
  // its pair.
  Lwm2mCoapDetails d = {6, 3, 2};
  ASSERT_EQ(Lwm2mCore_SetCoapDetails(c.context, &d, 1), 0);
  EXPECT_EQ(engine().ack, 2);
  EXPECT_TRUE(c.listed(6, 3, 2));
  ASSERT_EQ(engine().persisted.size(), 1u);
  // The bearer in use: applied at once.
  d = {7, 1, 3};
  ASSERT_EQ(Lwm2mCore_SetCoapDetails(c.context, &d, 1), 0);
  EXPECT_EQ(engine().ack, 1);
  EXPECT_EQ(engine().retransmit, 3);
  // Pairs by the 90-second rule; bearers other than 0, 6 and 7.
  const struct {
    uint32_t bearer;
    uint8_t ack, retransmit;
    int32_t rc;
  } cases[] = {{0, 2, 4, 0}, {0, 3, 4, -1}, {0, 200, 0, 0}, {0, 30, 1, 0}, {0, 31, 1, -1},
               {1, 2, 4, -2}, {2, 2, 4, -2}, {5, 2, 4, -2}, {8, 2, 4, -2}};
  for (const auto &k : cases) {
    engine().persisted.clear();
    d = {k.bearer, k.ack, k.retransmit};
    EXPECT_EQ(Lwm2mCore_SetCoapDetails(c.context, &d, 1), k.rc) << k.bearer << " " << int(k.ack) << "/" << int(k.retransmit);
    EXPECT_EQ(c.listed(k.bearer, k.ack, k.retransmit), k.rc == 0) << k.bearer << " " << int(k.ack);
    EXPECT_EQ(engine().persisted.size(), k.rc == 0 ? 1u : 0u);
  }
  EXPECT_TRUE(c.listed(0, 30, 1)) << "a refused pair leaves the bearer's entry as it was";
  EXPECT_EQ(engine().ack, 1) << "and the engine";
  // Before the first bootstrap: applied and listed, not persisted.
  Lwm2mCore_SetBootstrapState(c.context, LWM2M_BS_NOT_BOOTSTRAPPED);
  engine().persisted.clear();
  d = {7, 2, 2};
  EXPECT_EQ(Lwm2mCore_SetCoapDetails(c.context, &d, 1), 0);
  EXPECT_EQ(engine().ack, 2);
  EXPECT_TRUE(c.listed(7, 2, 2));
  EXPECT_TRUE(engine().persisted.empty());
}

TEST(CoapDetails, ALoadAppliesTheStoredPairOfTheBearerInUseAndFillsTheRest) {
  Details c;
  // Nothing stored: every bearer gets the engine's pair, persisted.
  ASSERT_EQ(Lwm2mCore_LoadCoapDetails(c.context), 0);
  for (uint32_t b : {0u, 6u, 7u}) EXPECT_TRUE(c.listed(b, 2, 4)) << b;
  EXPECT_EQ(engine().persisted.size(), 3u);
  // A stored pair for the bearer in use reaches the engine; one that breaks
  // the rule, and a bearer without one, get the engine's pair as it was
  // before the load.
  engine().stored = {{7, 1, 1}, {6, 9, 9}};
  engine().persisted.clear();
  ASSERT_EQ(Lwm2mCore_LoadCoapDetails(c.context), 0);
  EXPECT_EQ(engine().ack, 1);
  EXPECT_TRUE(c.listed(7, 1, 1));
  EXPECT_TRUE(c.listed(6, 2, 4));
  EXPECT_TRUE(c.listed(0, 2, 4));
  EXPECT_EQ(engine().persisted.size(), 2u);
}

}  // namespace
