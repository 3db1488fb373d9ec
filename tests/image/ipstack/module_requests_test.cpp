// The stack's module requests seen from a real application-module thread:
// the filter record and the ping records are read from and written to the
// module's own memory with the checked copies; records elsewhere are
// refused.
#include <gtest/gtest.h>

#include <cstring>

#include "ipstack_fixture.h"
#include "net_filter.h"
#include "net_ping.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using namespace ipstack_fixture;

constexpr uint32_t kModuleId = 0x4E455431;  // "NET1"
constexpr uint32_t kPing4Ext = 0x102AB;

void body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  uint8_t *rec = data;
  auto *params = reinterpret_cast<ping4_params *>(data + 64);
  auto *outcome = reinterpret_cast<ping_outcome *>(data + 256);
  const uint32_t peer = ip(10, 64, 0, 1);
  std::memset(rec, 0, FILTER_RECORD_BYTES);
  rec[0] = 3;  // deny an IPv4 source
  std::memcpy(rec + 24, &peer, 4);
  const auto at = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, at(rec), 0, PLIX_NO_ARGS), 0);
  EXPECT_EQ(filter_count(), 1u);
  EXPECT_EQ(filter_check_ipv4(reinterpret_cast<const uint8_t *>(&peer)), -1);
  uint8_t kernel_rec[FILTER_RECORD_BYTES];
  std::memcpy(kernel_rec, rec, sizeof kernel_rec);
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, at(kernel_rec), 0, PLIX_NO_ARGS), -1);
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, m->data_end - 8, 0, PLIX_NO_ARGS), -1);
  rec[16] = 2;  // no such family
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_REMOVE, at(rec), 0, PLIX_NO_ARGS), -1);
  rec[16] = 0;
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_REMOVE, at(rec), 0, PLIX_NO_ARGS), 0);
  EXPECT_EQ(filter_count(), 0u);

  *params = ping4_params{PING_P_ADDR, ip(127, 0, 0, 1), 0, 0, 0, 0};
  EXPECT_EQ(rtos_module_kernel_call(kPing4Ext, at(params), at(outcome), PLIX_NO_ARGS), 0);
  EXPECT_STREQ(outcome->text, "Ping Reply");
  ping_outcome kernel_out{};
  EXPECT_EQ(rtos_module_kernel_call(kPing4Ext, at(params), at(&kernel_out), PLIX_NO_ARGS), -1);
  EXPECT_EQ(kernel_out.text[0], 0);
}

TEST(IpStackModuleRequests, RecordsComeFromTheModulesOwnMemory) {
  boot([] {
    ASSERT_NE(rtos_module_object_pool(), nullptr);  // the image brought the module host up
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    auto *m = reinterpret_cast<rtos_module_instance *>(record);
    ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(kModuleId, 16384), "net",
                                             "/datatx/net.bin"),
              0);
    ASSERT_TRUE(testsupport::run_on_module_thread(m, body));
    rtos_module_stop(m);
  });
}

}  // namespace
