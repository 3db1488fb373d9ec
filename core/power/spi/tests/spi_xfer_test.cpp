// The transfer record and the driver's check of it (which buffers count,
// the order of the record's fields, each refusal), the core's reset after
// a failed transfer on the core model and on a core that never reports a
// valid state, and the three ways the end of a transfer is reported.
#include <gtest/gtest.h>

#include "HALtrivo.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "kernel_harness.h"
#include "spi_device.h"

namespace {

uint8_t g_wbuf[8], g_rbuf[8];

// The board is powered once, before the first kernel run: a power-on reset
// clears the RAM that an earlier run's heap lives in.
void board_once() {
  static const bool powered = [] {
    hw_board_init();
    hw_power_on_reset();
    return true;
  }();
  (void)powered;
}

SpiConfig config(uint32_t bits) {
  SpiConfig c{};
  c.bits_per_word = bits;
  return c;
}

TEST(SpiXferDesc, BuffersThatCountAndTheRecord) {
  board_once();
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
  board_once();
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
  board_once();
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

struct Seen {
  int calls = 0;
  uint32_t result = 0, stored = 0;
};

void on_end(spi::SpiCompletion *c, uint32_t result) {
  auto *seen = static_cast<Seen *>(c->arg);
  seen->calls++;
  seen->result = result;
  seen->stored = c->result;
}

TEST(SpiXferComplete, CallbackEventOrDoneFlag) {
  board_once();
  ASSERT_EQ(ktest::run_in_kernel([] {
              struct Case {
                const char *what;
                bool callback, interrupt_mode;
                uint32_t result;
              };
              for (const Case &k : {Case{"callback", true, true, 0x03000010u}, Case{"event", false, true, 0},
                                    Case{"polled", false, false, 0x03000002u}}) {
                SCOPED_TRACE(k.what);
                spi::Device d;
                ASSERT_EQ(zelt_signal_init(&d.irq_event), 0);
                d.interrupt_mode = k.interrupt_mode;
                Seen seen;
                spi::SpiCompletion c{on_end, &seen, 0};
                if (k.callback) d.on_complete = &c;
                spi::spi_xfer_complete(d, k.result);
                EXPECT_EQ(d.irq_result, k.result);
                EXPECT_EQ(seen.calls, k.callback ? 1 : 0);
                if (k.callback) {
                  EXPECT_EQ(seen.result, k.result);
                  EXPECT_EQ(seen.stored, k.result);
                }
                // A callback takes the place of the wake-up.
                EXPECT_EQ(d.irq_done, !k.callback);
                EXPECT_EQ(zelt_signal_get(&d.irq_event) & 1u, !k.callback && k.interrupt_mode ? 1u : 0u);
                zelt_signal_destroy(&d.irq_event);
              }
            }),
            0);
}

}  // namespace
