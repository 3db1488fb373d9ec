// The SPI driver and the SPI master API in the booted image, over the
// flash on chip select 0 of the board's SPI core: the JEDEC id, loopback,
// the queue's bounds and the transfer checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "DDISPI.h"
#include "ULogCore.h"
#include "ULogFront.h"
#include "hw/bam.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "in_process_image.h"
#include "memheap.h"
#include "npa.h"
#include "spi_device.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

// The API's 28 bytes: mode, polarity, bits, chip select, clock, loopback.
std::vector<uint8_t> api_config(uint32_t hz, bool loopback, uint8_t bits = 8) {
  std::vector<uint8_t> c(SPIM_CONFIG_BYTES, 0);
  c[9] = bits;
  for (int i = 0; i < 4; i++) c[12 + i] = (uint8_t)(hz >> (8 * i));
  c[24] = loopback ? 1 : 0;
  return c;
}

// The scenario above the bus's worker: what it queues stays queued until
// it waits.
testsupport::InProcessImageOptions above_worker() {
  testsupport::InProcessImageOptions o;
  o.scenario_priority = 150;
  return o;
}

std::atomic<uint32_t> g_calls{0}, g_failed{0};
void on_done(uint32_t status, void *) {
  g_calls++;
  if (status == SPI_STATUS_FAILED) g_failed++;
}

TEST(SpiImage, FlashIdLoopbackAndQueueBounds) {
  EXPECT_EQ(0, run_in_process_image([] {
              plix_spim_handle *h = nullptr;
              EXPECT_EQ(SPIM_ERR_ATTACH, plix_SPIM_Open(7, &h));  // in range, no device
              EXPECT_EQ(SPIM_ERR_PARAM, plix_SPIM_Open(25, &h));
              ASSERT_EQ(SPIM_OK, plix_SPIM_Open(1, &h));
              ASSERT_EQ(SPIM_OK, plix_SPIM_Power_On(h));
              const auto cfg = api_config(9600000, false);
              uint8_t tx[4] = {0x9F, 0, 0, 0}, rx[4] = {};
              ASSERT_EQ(SPIM_OK, plix_SPIM_Full_Duplex(h, cfg.data(), tx, rx, 4, nullptr, nullptr));
              EXPECT_EQ(0x5A, rx[1]);
              EXPECT_EQ(0x40, rx[2]);
              EXPECT_EQ(0x14, rx[3]);
              // The wire ran at the clock the driver set.
              EXPECT_EQ(9600000u, hw_se_wire_bits_per_second(4));

              std::vector<uint8_t> out(300), in(300);
              for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 3 + 1);
              ASSERT_EQ(SPIM_OK, plix_SPIM_Full_Duplex(h, api_config(19200000, true).data(), out.data(), in.data(),
                                                       300, nullptr, nullptr));
              EXPECT_EQ(out, in);

              // Wider words pack two or one to a FIFO word and echo unchanged.
              for (uint8_t bits : {16, 32}) {
                std::vector<uint8_t> o12(out.begin(), out.begin() + 12), i12(12, 0);
                EXPECT_EQ(SPIM_OK, plix_SPIM_Full_Duplex(h, api_config(19200000, true, bits).data(), o12.data(),
                                                         i12.data(), 12, nullptr, nullptr));
                EXPECT_EQ(o12, i12) << (int)bits;
              }

              EXPECT_EQ(SPIM_ERR_PARAM, plix_SPIM_Full_Duplex(h, cfg.data(), nullptr, nullptr, 4, nullptr, nullptr));
              auto bad_mode = cfg;
              bad_mode[0] = 4;
              EXPECT_EQ(SPIM_ERR_PARAM, plix_SPIM_Full_Duplex(h, bad_mode.data(), tx, rx, 4, nullptr, nullptr));
              // 32-bit words and 10 bytes: not whole words, the transfer fails.
              EXPECT_EQ(SPIM_ERR_TRANSFER,
                        plix_SPIM_Full_Duplex(h, api_config(9600000, true, 32).data(), out.data(), in.data(), 10,
                                              nullptr, nullptr));
              std::vector<char> text(1u << 16);
              ulog_text_snapshot(ULogCore_FindLog("SPI_Log"), text.data(), text.size());
              const std::string log = text.data();
              EXPECT_NE(log.find("incompatible N (32) and buffer length (10)"), std::string::npos) << log;
              EXPECT_NE(log.find("plix_SPIM_Full_Duplex() invalid input parameters"), std::string::npos) << log;

              // Twelve queued, the thirteenth refused; the worker runs them
              // once this thread waits.
              g_calls = 0;
              int32_t r = 0;
              for (int i = 0; i < 13; i++)
                r = plix_SPIM_Full_Duplex(h, cfg.data(), tx, rx, 4, on_done, nullptr);
              EXPECT_EQ(SPI_QUEUE_FULL, r);
              for (int i = 0; i < 200 && g_calls < 12; i++) zelt_sleep(1);
              EXPECT_EQ(12u, g_calls.load());

              // Cancelled before the worker takes them: every queued one fails.
              g_calls = 0;
              g_failed = 0;
              for (int i = 0; i < 5; i++) plix_SPIM_Full_Duplex(h, cfg.data(), tx, rx, 4, on_done, nullptr);
              DalDeviceHandle *d = nullptr;
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, spi_instance_device_id(1), SPI_INTERFACE_VERSION, &d));
              EXPECT_EQ(0, SPI_CancelTransfers(d));
              EXPECT_EQ(5u, g_calls.load());
              EXPECT_EQ(5u, g_failed.load());
              uint32_t in_b = 0, out_b = 0;
              EXPECT_EQ(0, SPI_BlockSizes(d, &in_b, &out_b));
              EXPECT_EQ(16u, in_b);
              EXPECT_EQ(16u, out_b);
              SpiConfig own{};
              EXPECT_EQ(0, SPI_GetConfig(d, &own));
              EXPECT_EQ(6300000u, own.hz);  // this client's default, not the API client's setting
              DAL_DeviceDetach(d);
              EXPECT_EQ(SPIM_OK, plix_SPIM_Close(h));
            },
            above_worker()));
}

TEST(SpiImage, StatusOfStaleIdsAndEmptyRequests) {
  EXPECT_EQ(0, run_in_process_image([] {
              DalDeviceHandle *d = nullptr;
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, spi_instance_device_id(1), SPI_INTERFACE_VERSION, &d));
              ASSERT_EQ(0, d->table[DAL_SLOT_OPEN]((uintptr_t)d, 0, 0, 0));
              uint8_t tx[2] = {0x05, 0}, rx[2];
              SpiTransfer t{tx, 2, rx, 2, nullptr, nullptr};
              uint32_t first = 0, id = 0, status = 0;
              EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &first));
              for (int i = 0; i < 12; i++) EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &id));
              EXPECT_EQ(0, SPI_TransferStatus(d, id, &status));
              EXPECT_EQ((uint32_t)SPI_STATUS_DONE, status);
              EXPECT_EQ(0, SPI_TransferStatus(d, first, &status));  // 13 transfers ago
              EXPECT_EQ((uint32_t)SPI_STALE_ID, status);
              SpiTransfer empty{nullptr, 0, rx, 0, nullptr, nullptr};
              EXPECT_EQ(SPI_EMPTY_REQUEST, SPI_Transfer(d, &empty, &id));
              // More words than the core counts, and a clock below the
              // configured minimum, fail as transfers.
              std::vector<uint8_t> big(70000);
              SpiTransfer too_long{big.data(), (uint32_t)big.size(), nullptr, 0, nullptr, nullptr};
              EXPECT_EQ(SPI_STATUS_FAILED, SPI_Transfer(d, &too_long, &id));
              SpiConfig fast{0, 0, 0, 0, 50000000, 19200000, 0, 0, 0, 0, 0, 8, 0, 0, {0, 0, 0}};
              ASSERT_EQ(0, SPI_Configure(d, &fast));
              EXPECT_EQ(SPI_STATUS_FAILED, SPI_Transfer(d, &t, &id));
              fast.min_hz = 0;
              ASSERT_EQ(0, SPI_Configure(d, &fast));
              EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &id));
              EXPECT_EQ(0, d->table[DAL_SLOT_CLOSE]((uintptr_t)d, 0, 0, 0));
              DAL_DeviceDetach(d);
            }));
}

TEST(SpiImage, ClientsKeepTheirOwnConfigurationAndOpenOnce) {
  EXPECT_EQ(0, run_in_process_image([] {
              DalDeviceHandle *a = nullptr, *b = nullptr;
              const uint32_t id = spi_instance_device_id(1);
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, id, SPI_INTERFACE_VERSION, &a));
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, id, SPI_INTERFACE_VERSION, &b));
              auto open = [](DalDeviceHandle *h) { return h->table[DAL_SLOT_OPEN]((uintptr_t)h, 0, 0, 0); };
              auto close = [](DalDeviceHandle *h) { return h->table[DAL_SLOT_CLOSE]((uintptr_t)h, 0, 0, 0); };
              ASSERT_EQ(0, open(a));
              EXPECT_EQ(DAL_ERROR, open(a));  // once per client
              ASSERT_EQ(0, open(b));
              SpiConfig loop{0, 0, 0, 0, 0, 19200000, 0, 0, 0, 0, 0, 8, 0, 1, {0, 0, 0}};
              ASSERT_EQ(0, SPI_Configure(a, &loop));
              uint8_t tx[4] = {0x9F, 0, 0, 0}, rx[4] = {};
              SpiTransfer t{tx, 4, rx, 4, nullptr, nullptr};
              uint32_t n = 0;
              EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(a, &t, &n));
              EXPECT_EQ(0x9F, rx[0]);  // echoed
              EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(b, &t, &n));
              EXPECT_EQ(0x5A, rx[1]);  // b's default configuration: the flash answers
              EXPECT_EQ(0, close(b));
              EXPECT_EQ(DAL_ERROR, close(b));
              // The bus's clock runs, and its bandwidth vote stands, while any
              // client has it open.
              const auto voting = [] {
                for (npa_client *c = npa_find_resource("/icb/arbiter")->clients; c; c = c->next)
                  if (std::string(c->name) == "/node/core/bus/spi/clk") return true;
                return false;
              };
              EXPECT_TRUE(voting());
              hw_clock_state clk{};
              ASSERT_EQ(0, hw_clock_get("gcc_blsp1_qup4_spi_apps_clk", &clk));
              EXPECT_TRUE(clk.on);
              EXPECT_EQ(0, close(a));
              ASSERT_EQ(0, hw_clock_get("gcc_blsp1_qup4_spi_apps_clk", &clk));
              EXPECT_FALSE(clk.on);
              EXPECT_FALSE(voting());
              DAL_DeviceDetach(a);
              DAL_DeviceDetach(b);
            }));
}

// From 64 bytes a transfer goes by DMA on the core's pipes, programmed by
// command descriptors; below it runs in block mode. Loopback echoes every
// size and word width; the flash's frames end at each transfer's end, so a
// DMA read of the id and a page read after it both answer.
TEST(SpiImage, DmaFromSixtyFourBytesBlockModeBelow) {
  EXPECT_EQ(0, run_in_process_image([] {
              DalDeviceHandle *d = nullptr;
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, spi_instance_device_id(1), SPI_INTERFACE_VERSION, &d));
              ASSERT_EQ(0, d->table[DAL_SLOT_OPEN]((uintptr_t)d, 0, 0, 0));
              auto *out = static_cast<uint8_t *>(zelt_malloc(8192));
              auto *in = static_cast<uint8_t *>(zelt_malloc(8192));
              ASSERT_NE(nullptr, out);
              ASSERT_NE(nullptr, in);
              const auto consumed = [] {
                hw_bam_pipe_stats st{};
                hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, HW_SE_BAM_TX_PIPE(4), &st);
                return st.consumed;
              };
              const struct {
                uint32_t len, bits;
                bool dma;
              } cases[] = {{62, 16, false}, {63, 8, false}, {64, 8, true}, {4096, 8, true}, {62, 16, false},
                           {64, 16, true}, {128, 32, true}, {8192, 8, true}};
              uint32_t id = 0;
              for (const auto &k : cases) {
                SpiConfig loop{0, 0, 0, 0, 0, 19200000, 0, 0, 0, 0, 0, k.bits, 0, 1, {0, 0, 0}};
                ASSERT_EQ(0, SPI_Configure(d, &loop));
                for (uint32_t i = 0; i < k.len; i++) out[i] = (uint8_t)(i * 13 + k.len);
                std::memset(in, 0, k.len);
                const uint32_t before = consumed();
                SpiTransfer t{out, k.len, in, k.len, nullptr, nullptr};
                EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &id)) << k.len << " bytes, case " << (&k - cases);
                EXPECT_EQ(0, std::memcmp(out, in, k.len)) << k.len << " bytes, " << k.bits << " bits";
                EXPECT_EQ(k.dma, consumed() != before) << k.len << " bytes, " << k.bits << " bits";
              }
              SpiConfig flash{0, 0, 0, 0, 0, 19200000, 0, 0, 0, 0, 0, 8, 0, 0, {0, 0, 0}};
              ASSERT_EQ(0, SPI_Configure(d, &flash));
              for (int round = 0; round < 2; round++) {
                std::memset(out, 0, 64);
                out[0] = 0x9F;
                SpiTransfer t{out, 64, in, 64, nullptr, nullptr};
                EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &id));
                EXPECT_EQ(0x5A, in[1]) << round;
                EXPECT_EQ(0x40, in[2]) << round;
                EXPECT_EQ(0x14, in[3]) << round;
                EXPECT_EQ(0xFF, in[63]) << round;
              }
              zelt_free(out);
              zelt_free(in);
              EXPECT_EQ(0, d->table[DAL_SLOT_CLOSE]((uintptr_t)d, 0, 0, 0));
              DAL_DeviceDetach(d);
            }));
}

// The board's SPI core runs in interrupt mode: below 64 bytes the core's
// line moves the blocks at wire speed, from 64 bytes the pipes do. A core
// whose line never comes times out within its budget, fails the transfer
// and leaves the bus usable.
TEST(SpiImage, InterruptModeMovesBlocksOnTheCoresLine) {
  EXPECT_EQ(0, run_in_process_image([] {
              constexpr uint32_t kHz = 1200000;
              const uint32_t line = HW_SE_IRQ(4);
              DalDeviceHandle *d = nullptr;
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, spi_instance_device_id(1), SPI_INTERFACE_VERSION, &d));
              ASSERT_EQ(0, d->table[DAL_SLOT_OPEN]((uintptr_t)d, 0, 0, 0));
              EXPECT_TRUE(hw_intc_is_enabled(line));
              auto *out = static_cast<uint8_t *>(zelt_malloc(1024));
              auto *in = static_cast<uint8_t *>(zelt_malloc(1024));
              ASSERT_NE(nullptr, out);
              ASSERT_NE(nullptr, in);
              const struct {
                uint32_t len, bits;
                bool on_line;
              } cases[] = {{1, 8, true},  {3, 8, true},   {16, 8, true},  {17, 8, true},   {63, 8, true},
                           {62, 16, true}, {60, 32, true}, {64, 8, false}, {1024, 8, false}, {128, 32, false}};
              uint32_t id = 0;
              for (const auto &k : cases) {
                SpiConfig loop{0, 0, 0, 0, 0, kHz, 0, 0, 0, 0, 0, k.bits, 0, 1, {0, 0, 0}};
                ASSERT_EQ(0, SPI_Configure(d, &loop));
                for (uint32_t i = 0; i < k.len; i++) out[i] = (uint8_t)(i * 29 + k.len);
                std::memset(in, 0, k.len);
                const uint32_t raised = hw_intc_raise_count(line);
                const uint64_t t0 = hw_clock_now();
                SpiTransfer t{out, k.len, in, k.len, nullptr, nullptr};
                EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &t, &id)) << k.len << " bytes, " << k.bits << " bits";
                const uint64_t us = (hw_clock_now() - t0) * 1000000u / HW_COUNTER_HZ;
                EXPECT_EQ(0, std::memcmp(out, in, k.len)) << k.len << " bytes, " << k.bits << " bits";
                EXPECT_EQ(k.on_line, hw_intc_raise_count(line) != raised) << k.len << " bytes";
                EXPECT_GE(us, (uint64_t)k.len * 8u * 1000000u / kHz) << k.len << " bytes";  // the wire's time
              }

              // The line held off: the worker's wait runs out and the
              // transfer fails; with the line back the next one echoes.
              SpiConfig loop{0, 0, 0, 0, 0, kHz, 0, 0, 0, 0, 0, 8, 0, 1, {0, 0, 0}};
              ASSERT_EQ(0, SPI_Configure(d, &loop));
              hw_intc_enable(line, 0);
              g_calls = 0;
              g_failed = 0;
              const uint64_t t0 = hw_clock_now();
              SpiTransfer slow{out, 48, in, 48, on_done, nullptr};
              EXPECT_EQ(SPI_STATUS_QUEUED, SPI_TransferWithCallback(d, &slow, &id));
              for (int i = 0; i < 500 && g_calls == 0; i++) zelt_sleep(1);
              EXPECT_EQ(1u, g_calls.load());
              EXPECT_EQ(1u, g_failed.load());
              const uint64_t waited_us = (hw_clock_now() - t0) * 1000000u / HW_COUNTER_HZ;
              EXPECT_GE(waited_us, 1000u + 10u * 48u * 8u * 1000000u / kHz);
              std::vector<char> text(1u << 16);
              ulog_text_snapshot(ULogCore_FindLog("SPI_Log"), text.data(), text.size());
              EXPECT_NE(std::string(text.data()).find("wait_for_completion: timeout waiting for event"),
                        std::string::npos);
              hw_intc_enable(line, 1);
              std::memset(in, 0, 48);
              SpiTransfer again{out, 48, in, 48, nullptr, nullptr};
              EXPECT_EQ(SPI_STATUS_DONE, SPI_Transfer(d, &again, &id));
              EXPECT_EQ(0, std::memcmp(out, in, 48));

              zelt_free(out);
              zelt_free(in);
              EXPECT_EQ(0, d->table[DAL_SLOT_CLOSE]((uintptr_t)d, 0, 0, 0));
              EXPECT_FALSE(hw_intc_is_enabled(line));  // given back with the power
              DAL_DeviceDetach(d);
            },
            above_worker()));
}

TEST(SpiDevice, WordsAndDeassertWait) {
  EXPECT_EQ(5u, spi::spi_words(16, 10));
  EXPECT_EQ(3u, spi::spi_words(32, 12));
  EXPECT_EQ(10u, spi::spi_words(8, 10));
  const struct {
    uint32_t ns, hz;
    bool hs;
    uint32_t cycles;
  } cases[] = {{0, 1000000, false, 1}, {0, 1000000, true, 2}, {3175, 6300000, false, 21},
               {1000000, 1000000, false, 64}, {100, 0, false, 1}};
  for (const auto &c : cases) EXPECT_EQ(c.cycles, spi::spi_deassert_cycles(c.ns, c.hz, c.hs)) << c.ns;
}

}  // namespace
