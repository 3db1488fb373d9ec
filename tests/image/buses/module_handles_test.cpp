// The bus handles of application modules in the booted image: a handle
// serves only the module that opened it, and a module that stops has its
// buses closed, so its slots are free for the next open.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/serial_engine.h"
#include "in_process_image.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt.h"
#include "zelt_txm.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kI2cOpen = 0x103C0, kI2cTransfer = 0x103C1, kI2cClose = 0x103C4;
constexpr uint32_t kSpiOpen = 0x103A2, kSpiPowerOn = 0x103A4, kSpiClose = 0x103A6;
constexpr int32_t kI2cBadHandle = -60045, kSpiBadHandle = -70012;

int32_t call(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t args = PLIX_NO_ARGS) {
  return rtos_module_kernel_call(req, p0, p1, args);
}

constexpr uint32_t kLong = 4096;

testsupport::InProcessImageOptions above_worker() {
  testsupport::InProcessImageOptions o;
  o.scenario_priority = 150;
  return o;
}

struct Handles {
  uint32_t i2c = 0, spi = 0;
};

// Opens one I2C and one SPI handle from module m (out words in its memory).
Handles open_both(rtos_module_instance *m) {
  auto *out = reinterpret_cast<uint32_t *>(m->data_start);
  Handles h;
  EXPECT_EQ(0, call(kI2cOpen, 1, reinterpret_cast<uintptr_t>(out)));
  h.i2c = out[0];
  EXPECT_EQ(0, call(kSpiOpen, 1, reinterpret_cast<uintptr_t>(out + 1)));
  h.spi = out[1];
  EXPECT_EQ(0, call(kSpiPowerOn, h.spi, 0));
  return h;
}

TEST(BusModuleHandles, ForeignHandlesRefusedAndStoppedModulesFreed) {
  EXPECT_EQ(0, run_in_process_image([] {
              static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
              rtos_module_instance *a = testsupport::tiny_module_started(0x42555341, "busa", rec_a);
              rtos_module_instance *b = testsupport::tiny_module_started(0x42555342, "busb", rec_b);
              ASSERT_NE(nullptr, a);
              ASSERT_NE(nullptr, b);
              Handles ha;
              ASSERT_TRUE(testsupport::run_on_module_thread(a, [&](rtos_module_instance *m) { ha = open_both(m); }));
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                // A's handles are not B's: every request on them is refused.
                EXPECT_EQ(kI2cBadHandle, call(kI2cClose, ha.i2c, 0));
                EXPECT_EQ(kSpiBadHandle, call(kSpiPowerOn, ha.spi, 0));
                EXPECT_EQ(kSpiBadHandle, call(kSpiClose, ha.spi, 0));
                auto *d = reinterpret_cast<uint8_t *>(m->data_start);
                uint8_t *buf = d + 256, *cfg = d + 64, *desc = d + 128;
                std::memset(d, 0, 512);
                testsupport::put_le32(desc, 0, (uint32_t)reinterpret_cast<uintptr_t>(buf));
                testsupport::put_le32(desc, 4, 2);
                testsupport::put_le32(desc, 12, 1u << 2);
                auto *args = reinterpret_cast<uintptr_t *>(d + 320);
                args[0] = reinterpret_cast<uintptr_t>(desc);
                args[3] = 1;
                args[5] = m->code_start + testsupport::kTinyModuleEntryOffset;
                EXPECT_EQ(kI2cBadHandle, call(kI2cTransfer, ha.i2c, reinterpret_cast<uintptr_t>(cfg),
                                              reinterpret_cast<uintptr_t>(args)));
              }));
              // A stops with both buses open: they are closed, its slots free.
              rtos_module_stop(a);
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                EXPECT_EQ(0, call(kI2cClose, ha.i2c, 0));  // the slot is empty now
                const Handles hb = open_both(m);
                EXPECT_EQ(ha.i2c, hb.i2c);  // the first slot again
                EXPECT_EQ(ha.spi, hb.spi);
                EXPECT_EQ(0, call(kI2cClose, hb.i2c, 0));
                EXPECT_EQ(0, call(kSpiClose, hb.spi, 0));
              }));
              rtos_module_stop(b);
            }));
}

TEST(BusModuleHandles, AModuleStoppedWithTransfersQueuedGetsNothingAndFreesItsSlots) {
  EXPECT_EQ(0, run_in_process_image([] {
              static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
              rtos_module_instance *a = testsupport::tiny_module_started(0x42555343, "busc", rec_a);
              ASSERT_NE(nullptr, a);
              Handles ha;
              ASSERT_TRUE(testsupport::run_on_module_thread(a, [&](rtos_module_instance *m) {
                ha = open_both(m);
                auto *d = reinterpret_cast<uint8_t *>(m->data_start);
                uint8_t *cfg = d + 64, *desc = d + 128, *tx = d + 1024, *rx = d + 1024 + kLong;
                std::memset(cfg, 0, 28);
                cfg[9] = 8;
                testsupport::put_le32(cfg, 12, 960000);  // about 34 ms a transfer
                testsupport::put_le32(desc, 0, (uint32_t)reinterpret_cast<uintptr_t>(tx));
                testsupport::put_le32(desc, 4, (uint32_t)reinterpret_cast<uintptr_t>(rx));
                testsupport::put_le32(desc, 8, kLong);
                auto *args = reinterpret_cast<uintptr_t *>(d + 320);
                std::memset(args, 0, PLIX_ARG_WORDS * sizeof(uintptr_t));
                args[0] = reinterpret_cast<uintptr_t>(desc);
                args[1] = m->code_start + testsupport::kTinyModuleEntryOffset;
                args[2] = 7;
                // The worker runs below this thread: all of them stay queued.
                for (int i = 0; i < 12; i++)
                  EXPECT_EQ(0, call(0x103A3u, ha.spi, reinterpret_cast<uintptr_t>(cfg),
                                    reinterpret_cast<uintptr_t>(args)));
              }));
              // The scenario runs above the worker: the stop comes while the
              // first transfers run and the rest wait.
              rtos_module_stop(a);
              for (int i = 0; i < 100; i++) zelt_sleep(10);  // the queue drains for nobody
              rtos_module_instance *b = testsupport::tiny_module_started(0x42555344, "busd", rec_b);
              ASSERT_NE(nullptr, b);
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                const Handles hb = open_both(m);
                EXPECT_EQ(ha.spi, hb.spi);  // the stopped module's slot was free
                EXPECT_EQ(0, call(kI2cClose, hb.i2c, 0));
                EXPECT_EQ(0, call(kSpiClose, hb.spi, 0));
              }));
              rtos_module_stop(b);
            },
            above_worker()));
}

}  // namespace
