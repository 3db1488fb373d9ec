// The transfer record and the driver's check of it (which buffers count,
// the order of the record's fields, each refusal), and the core's reset
// after a failed transfer on the core model and on a core that never
// reports a valid state.
#include <gtest/gtest.h>

#include "HALtrivo.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "kernel_harness.h"
#include "spi_device.h"

namespace {

uint8_t g_wbuf[8], g_rbuf[8];

SpiConfig config(uint32_t bits) {
  SpiConfig c{};
  c.bits_per_word = bits;
  return c;
}

TEST(SpiXferDesc, BuffersThatCountAndTheRecord) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const SpiConfig c = config(8);
              const spi::SpiBufDesc w{g_wbuf, 0x1000}, r{g_rbuf, 0x2000};
              spi::SpiXferDesc rec{};
              EXPECT_EQ(spi::spi_xfer_desc_init(&c, 1, &w, 3, &r, 5, &rec), 0u);
              EXPECT_EQ(rec.config, &c);
              EXPECT_EQ(rec.long_transfer, 1);
              EXPECT_EQ(rec.write_virt, g_wbuf);
              EXPECT_EQ(rec.write_phys, 0x1000u);
              EXPECT_EQ(rec.write_len, 3u);
              EXPECT_EQ(rec.read_virt, g_rbuf);
              EXPECT_EQ(rec.read_phys, 0x2000u);
              EXPECT_EQ(rec.read_len, 5u);
              // A write buffer whose physical address is 0 is dropped whole;
              // the read side alone is a transfer.
              const spi::SpiBufDesc no_phys{g_wbuf, 0};
              EXPECT_EQ(spi::spi_xfer_desc_init(&c, 0, &no_phys, 4, &r, 4, &rec), 0u);
              EXPECT_EQ(rec.write_virt, nullptr);
              EXPECT_EQ(rec.write_phys, 0u);
              EXPECT_EQ(rec.write_len, 0u);
              EXPECT_EQ(rec.read_len, 4u);
            }),
            0);
}

TEST(SpiXferDesc, Refusals) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const spi::SpiBufDesc w{g_wbuf, 0x1000}, no_phys{g_wbuf, 0};
              SpiConfig both = config(8);
              both.clock_always_on = 1;
              both.cs_kept_asserted = 1;
              const SpiConfig c8 = config(8), c16 = config(16), c32 = config(32);
              struct Case {
                const char *what;
                const SpiConfig *c;
                const spi::SpiBufDesc *w;
                uint32_t wlen;
                uint32_t want;
              };
              for (const Case &k : {Case{"no configuration", nullptr, &w, 4, spi::kErrNullConfig},
                                    Case{"clock on and chip select held", &both, &w, 4, spi::kErrClockAndCs},
                                    Case{"dropped write, no read", &c8, &no_phys, 4, spi::kErrNoSides},
                                    Case{"no buffers", &c8, nullptr, 0, spi::kErrNoSides},
                                    Case{"16-bit words, odd length", &c16, &w, 3, spi::kErrLength},
                                    Case{"32-bit words, length 6", &c32, &w, 6, spi::kErrLength},
                                    Case{"32-bit words, length 8", &c32, &w, 8, 0u}}) {
                spi::SpiXferDesc rec{};
                EXPECT_EQ(spi::spi_xfer_desc_init(k.c, 0, k.w, k.wlen, nullptr, 0, &rec), k.want) << k.what;
              }
            }),
            0);
}

TEST(TrivoCoreReset, EndsInResetOrTimesOut) {
  hw_board_init();
  hw_power_on_reset();
  ASSERT_EQ(ktest::run_in_kernel([] {
              const uint32_t core = HW_SE_BASE(1);
              ASSERT_EQ(HAL_TRIVO_SetState(core, HAL_TRIVO_RUN_STATE), (uint32_t)HAL_TRIVO_OK);
              EXPECT_EQ(spi::trivo_core_reset(core), 0u);
              EXPECT_EQ(HAL_TRIVO_GetState(core), (uint32_t)HAL_TRIVO_RESET_STATE);
              // A plain register page whose state word never reads valid.
              const uint32_t stuck = HW_RAM_BASE + 0x01F00000u;
              hw_write32(stuck + TRIVO_STATE, 1);
              EXPECT_EQ(spi::trivo_core_reset(stuck), spi::kErrNoState);
            }),
            0);
}

}  // namespace
