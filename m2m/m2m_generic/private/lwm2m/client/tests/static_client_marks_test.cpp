// The static client's change marks on the core's observations: a path marks
// the observations of its object that cover it (the object, its instance,
// the resource itself) and no others.
#include <gtest/gtest.h>

#include "lwm2m_client.h"
#include "lwm2m_fixture.h"
#include "lwm2m_observe.h"

namespace {

int32_t no_send(Lwm2mContext *, const Lwm2mAddress *, int32_t, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                int32_t, void *) {
  return 0;
}

TEST(StaticClientMarks, APathMarksTheObservationsThatCoverIt) {
  lwm2mtest::Client c;
  KiriStaticClient client{};
  client.context = c.context;
  struct Path {
    int32_t o, i, r;
    bool marked;
  } const paths[] = {{3, -1, -1, true}, {3, 0, -1, true}, {3, 0, 13, true}, {3, 1, -1, false}, {3, 0, 14, false},
                     {4, -1, -1, false}};
  const uint8_t token[] = {1, 2};
  for (const Path &p : paths)
    ASSERT_EQ(0, Lwm2m_Observe(c.context, &lwm2mtest::kServer1, token, 2, p.o, p.i, p.r, 0, no_send, nullptr));
  EXPECT_EQ(0, KiriStaticClient_MarkObservationsChanged(&client, 3, 0, 13));
  for (const Path &p : paths) {
    const Lwm2mObserver *ob = Lwm2mCore_LookupObserverByServerId(c.context, 1, p.o, p.i, p.r);
    ASSERT_NE(nullptr, ob) << p.o << "/" << p.i << "/" << p.r;
    EXPECT_EQ(p.marked ? 1 : 0, ob->changed) << p.o << "/" << p.i << "/" << p.r;
  }
  EXPECT_EQ(31, KiriStaticClient_MarkObservationsChanged(nullptr, 3, 0, 13));
  EXPECT_EQ(31, KiriStaticClient_MarkObservationsChanged(&client, -1, 0, 13));
  EXPECT_EQ(3, KiriStaticClient_MarkAllObservationsChanged(nullptr));
}

}  // namespace
