// Objects 33205 (application data) and 33211 (services management): the
// handler's codes for each operation and the values kept.
#include "objects_fixture.h"
#include "ostrel_app_data_object.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ostrel_service_mgmt_object.h"

namespace {

using namespace objtest;

TEST(AppDataObject, InstancesDownlinkIdAndUplink) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_AppDataObject_Define(k);
      ASSERT_EQ(0, Ostrel_AppDataObject_Init(k, 33205));
      const KiriOperationHandler h = Ostrel_AppDataObject_Handler;
      for (int32_t i = 1; i < 10; i++)
        EXPECT_EQ(201, op(h, k, KIRI_OP_CREATE_INSTANCE, 33205, i, -1, -1, nullptr, 0));
      EXPECT_EQ(500, op(h, k, KIRI_OP_CREATE_INSTANCE, 33205, 10, -1, -1, nullptr, 0)) << "an eleventh instance";
  uint8_t *v = nullptr;
  int32_t n = 0;
  bool changed = false;
  EXPECT_EQ(205, h(k, KIRI_OP_READ, 33205, 4, 0, 0, &v, &n, &changed)) << "a created instance's uplink";
  EXPECT_EQ(1, n);

      const std::string down(1024, 'd');
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33205, 0, 1, 0, down.data(), 1024));
      const std::string longer(1025, 'x');
      EXPECT_EQ(500, op(h, k, KIRI_OP_WRITE, 33205, 0, 1, 0, longer.data(), 1025));
      EXPECT_EQ(down, read(k, 33205, 0, 1)) << "the old value stays";
      EXPECT_EQ("", read(k, 33205, 3, 1)) << "nothing stored reads empty";

      const uint32_t id = 0x11223344;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33205, 0, 2, 0, &id, 4));
      const uint16_t low = 0xAABB;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33205, 0, 2, 0, &low, 2));
      EXPECT_EQ(0x1122AABBu, read_as<uint32_t>(k, 33205, 0, 2)) << "a 2-byte id replaces the first two bytes";

      const uint8_t up[] = {1, 2, 3, 4};
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33205, 0, 0, 0, up, 4)) << "the module's own callers set the uplink";
      EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), read(k, 33205, 0, 0));

      EXPECT_EQ(405, op(h, k, KIRI_OP_EXECUTE, 33205, 0, 0, 0, nullptr, 0));
      ostrel_lwm2m_whitelist_remove_instance(0, 33205, 2);
      EXPECT_EQ(202, op(h, k, KIRI_OP_DELETE_INSTANCE, 33205, 2, -1, -1, nullptr, 0))
          << "its whitelist entry already gone";
      EXPECT_EQ(201, op(h, k, KIRI_OP_CREATE_INSTANCE, 33205, 10, -1, -1, nullptr, 0)) << "room again";
    });
  }));
}

TEST(ServiceMgmtObject, CriticalObservationsPeriodAndServices) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      ASSERT_EQ(0, ostrel_lwm2m_service_list_init(0)) << "the agent's list, as activation makes it";
      Ostrel_ServiceMgmtObject_Define(k);
      ASSERT_EQ(0, Ostrel_ServiceMgmtObject_Init(k, 33211));
      const KiriOperationHandler h = Ostrel_ServiceMgmtObject_Handler;
      struct Case {
        int32_t index;
        const char *text;
        int32_t code;
      };
      for (const Case &c : {Case{4, "/3/0/0", 204}, Case{0, "/0/0/0", 400}, Case{1, "/65535/0/0", 400},
                            Case{1, "/3/65535/0", 400}, Case{1, "3/0/0", 400}, Case{1, "/3/0", 400},
                            Case{1, "/3/0/0/1", 400}, Case{10, "/3/0/0", 400}, Case{7, "/5/0/3", 204}})
        EXPECT_EQ(c.code, write_text(h, k, 33211, 3, c.text, c.index)) << c.text << " at " << c.index;
      EXPECT_EQ("/3/0/0", read(k, 33211, 0, 3, 4));
      EXPECT_EQ("", read(k, 33211, 0, 3, 0));
      uint32_t n = 0;
      const LwM2MUri *list = Ostrel_ServiceMgmtObject_GetCriticalObservations(k, &n);
      ASSERT_EQ(2u, n);
      EXPECT_EQ(3, list[0].object);
      EXPECT_EQ(5, list[1].object);
      EXPECT_EQ(3, list[1].resource);
      EXPECT_EQ(204, write_text(h, k, 33211, 3, "", 4));
      EXPECT_EQ(204, write_text(h, k, 33211, 3, "", 7));
      EXPECT_EQ(nullptr, Ostrel_ServiceMgmtObject_GetCriticalObservations(k, &n));
      EXPECT_EQ(0u, n) << "all cleared";

      for (uint32_t p : {0u, 1u}) EXPECT_EQ(400, op(h, k, KIRI_OP_WRITE, 33211, 0, 2, 0, &p, 4)) << p;
      const uint32_t two = 2;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33211, 0, 2, 0, &two, 4));
      EXPECT_EQ(2, read_as<int32_t>(k, 33211, 0, 2));

      const uint8_t bad = 2, on = 1;
      EXPECT_EQ(400, op(h, k, KIRI_OP_WRITE, 33211, 0, 0, 2, &bad, 1)) << "not 0 or 1";
      EXPECT_EQ(400, op(h, k, KIRI_OP_WRITE, 33211, 0, 0, 3, &on, 1)) << "no fourth service";
      EXPECT_EQ(400, op(h, k, KIRI_OP_WRITE, 33211, 0, 1, 0, &on, 1)) << "status is read only";
      const uint8_t off = 0;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33211, 0, 0, 2, &on, 1)) << "the PDP context managed by the user";
      EXPECT_EQ(1, read_as<uint8_t>(k, 33211, 0, 0, 2));
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33211, 0, 0, 2, &off, 1));
      EXPECT_EQ(0, read_as<uint8_t>(k, 33211, 0, 0, 2));
      Lwm2mCore_SetBootstrapState(k->context, 4);
      EXPECT_EQ(400, op(h, k, KIRI_OP_WRITE, 33211, 0, 0, 1, &on, 1)) << "service 1 while the core is busy";
      EXPECT_EQ(405, op(h, k, KIRI_OP_EXECUTE, 33211, 0, 0, 0, nullptr, 0));
      EXPECT_EQ(405, op(h, k, KIRI_OP_DELETE_INSTANCE, 33211, 0, -1, -1, nullptr, 0));
    });
  }));
}

}  // namespace
