// The bootstrap data of a context: what a bootstrap server wrote, once
// each, within its limits (ten instances of other objects, access control
// up to one per instance and object of the others plus ten), and the
// codes a refusal leaves for the answer.
#include "lwm2m_bootstrap_data.h"
#include "lwm2m_fixture.h"

namespace {

using lwm2mtest::Client;

TEST(Lwm2mBootstrapData, EntriesAreKeptOnceEachWithinTheirLimits) {
  Client c;
  int32_t minimum = -1;
  ASSERT_EQ(200, Lwm2mCore_GetMinAclInstances(c.context, &minimum));
  int32_t expect = 0;
  Lwm2mDefinitionRegistry *r = Lwm2mDefinition_GetRegistry(c.context);
  for (int32_t o = Lwm2mDefinition_GetNextObjectId(r, -1); o >= 0; o = Lwm2mDefinition_GetNextObjectId(r, o))
    if (o != 2) expect += 1 + Lwm2mCore_GetObjectNumInstances(c.context, o);
  EXPECT_EQ(expect, minimum);
  EXPECT_GT(minimum, 2) << "the client has objects with instances";

  for (int32_t i = 1; i <= 10; i++) ASSERT_EQ(0, Lwm2mCore_AddBootstrapEntry(c.context, i % 2, i)) << i;
  EXPECT_EQ(0, Lwm2mCore_AddBootstrapEntry(c.context, 0, 2)) << "written again: still one entry";
  EXPECT_EQ(204, Lwm2mResult_GetLast());
  EXPECT_EQ(-1, Lwm2mCore_AddBootstrapEntry(c.context, 1, 11)) << "an eleventh instance";
  EXPECT_EQ(500, Lwm2mResult_GetLast());
  // Access control counts every entry against minimum + 10.
  int32_t acl = 0;
  while (Lwm2mCore_AddBootstrapEntry(c.context, 2, acl) == 0) acl++;
  EXPECT_EQ(minimum, acl) << "the ten other entries count too";
  EXPECT_EQ(500, Lwm2mResult_GetLast());
  EXPECT_EQ(minimum + 10, Lwm2mList_Count(Lwm2mCore_GetBootstrapEntries(c.context)));

  uint8_t has = 9;
  EXPECT_EQ(0, Lwm2mCore_HasBootstrapEntryForObject(c.context, 2, &has));
  EXPECT_EQ(1, has);
  EXPECT_EQ(0, Lwm2mCore_HasBootstrapEntryForObject(c.context, 3, &has));
  EXPECT_EQ(0, has);
  EXPECT_EQ(-2, Lwm2mCore_HasBootstrapEntryForObject(c.context, 65535, &has));

  struct Bad {
    Lwm2mContext *context;
    int32_t object, instance;
  } bad[] = {{nullptr, 1, 1}, {c.context, 65535, 1}, {c.context, -1, 1}, {c.context, 1, 65535}, {c.context, 1, -1}};
  for (const Bad &b : bad) {
    EXPECT_EQ(-2, Lwm2mCore_AddBootstrapEntry(b.context, b.object, b.instance)) << b.object << "/" << b.instance;
    EXPECT_EQ(400, Lwm2mResult_GetLast());
  }
  EXPECT_EQ(0, Lwm2mCore_ResetBootstrapEntries(c.context));
  EXPECT_EQ(0, Lwm2mList_Count(Lwm2mCore_GetBootstrapEntries(c.context)));
  EXPECT_EQ(0, Lwm2mCore_AddBootstrapEntry(c.context, 1, 11)) << "room again after the reset";
}

}  // namespace
