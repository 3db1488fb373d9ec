// Objects 33207 (identities, read only) and 33209 (cell-based position):
// every resource read through the core, refused operations, and the value
// sizes a writer may use.
#include <cmath>

#include "objects_fixture.h"
#include "ostrel_ids_object.h"
#include "ostrel_lwm2m_devinfo.h"

namespace {

using namespace objtest;

TEST(IdsObject, ReadsIdentitiesAndRefusesChanges) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_IdsObject_Define(k);
      Ostrel_IdsObject_Define(k);  // a second definition changes nothing
      ASSERT_EQ(0, Ostrel_IdsObject_Init(k, 33207));
      char imei[32] = {}, imsi[32] = {}, iccid[24] = {};
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_factory_imei(imei, sizeof imei));
      EXPECT_EQ(imei, read(k, 33207, 0, 2));
      EXPECT_EQ("", read(k, 33207, 0, 1));
      EXPECT_EQ("", read(k, 33207, 0, 3)) << "an IMEI never changed gives no serial number";
      if (ostrel_lwm2m_utils_get_imsi(imsi, sizeof imsi) == 0) {
        EXPECT_EQ(imsi, read(k, 33207, 0, 4));
      }
      if (ostrel_lwm2m_utils_get_iccid(iccid) == 0) {
        EXPECT_EQ(iccid, read(k, 33207, 0, 5));
      }
      const std::string id = read(k, 33207, 0, 0);
      EXPECT_FALSE(id.empty());
      EXPECT_LE(id.size(), 32u);
      struct Case {
        int32_t operation, resource, code;
      };
      for (const Case &c : {Case{KIRI_OP_WRITE, 2, 405}, Case{KIRI_OP_EXECUTE, 0, 405},
                            Case{KIRI_OP_DELETE_INSTANCE, -1, 405}, Case{KIRI_OP_READ, 7, 500}})
        EXPECT_EQ(c.code, op(Ostrel_IdsObject_Handler, k, c.operation, 33207, 0, c.resource, 0, "1", 1))
            << c.operation << " on " << c.resource;
      EXPECT_EQ(500, op(Ostrel_IdsObject_Handler, k, KIRI_OP_READ, 33206, 0, 2, 0, nullptr, 0))
          << "other object";
    });
  }));
}

TEST(CellLocationObject, ValuesOfEachSizeStoredAndReadBack) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      ostrel_cell_based_location_object_define(k);
      ASSERT_EQ(0, Ostrel_CellLocationObject_Init(k, 33209));
      const KiriOperationHandler h = Ostrel_CellLocationObject_Handler;
      EXPECT_EQ(0.0, read_as<double>(k, 33209, 0, 10)) << "zero at creation";
      const float lat = 48.5f;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33209, 0, 10, 0, &lat, 4));
      EXPECT_EQ(48.5, read_as<double>(k, 33209, 0, 10)) << "a float is widened to a double";
      const double lon = -3.25;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33209, 0, 11, 0, &lon, 8));
      EXPECT_EQ(-3.25, read_as<double>(k, 33209, 0, 11));
      const int32_t minus = -1;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33209, 0, 14, 0, &minus, 4));
      EXPECT_EQ(-1, read_as<int64_t>(k, 33209, 0, 14)) << "a 4-byte time keeps its sign";
      const int64_t t = 1700000000123;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33209, 0, 14, 0, &t, 8));
      EXPECT_EQ(t, read_as<int64_t>(k, 33209, 0, 14));
      const int32_t acc = 75;
      EXPECT_EQ(204, op(h, k, KIRI_OP_WRITE, 33209, 0, 12, 0, &acc, 4));
      EXPECT_EQ(75, read_as<int32_t>(k, 33209, 0, 12));
      const uint8_t three[3] = {1, 2, 3};
      for (int32_t r : {10, 11, 14})
        EXPECT_EQ(500, op(h, k, KIRI_OP_WRITE, 33209, 0, r, 0, three, 3)) << "3 bytes on " << r;
      EXPECT_EQ(-3.25, read_as<double>(k, 33209, 0, 11)) << "a refused write keeps the value";
      EXPECT_EQ(405, op(h, k, KIRI_OP_EXECUTE, 33209, 0, 10, 0, nullptr, 0));
    });
  }));
}

}  // namespace
