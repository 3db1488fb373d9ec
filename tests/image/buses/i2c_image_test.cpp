// The I2C driver in the booted image: clients attach a bus by id, open it,
// move bytes to and from the register-file device on the board's first
// core, and see the driver's argument, power and bus errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DDII2C.h"
#include "DDISPI.h"
#include "ULogCore.h"
#include "ULogFront.h"
#include "hw/bam.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "in_process_image.h"
#include "memheap.h"
#include "tlmm.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kDev = 0x50;

struct Bus {
  DalDeviceHandle *h = nullptr;
  explicit Bus(uint32_t instance = 1) {
    EXPECT_EQ(0, DAL_DeviceAttachEx(nullptr, i2c_instance_device_id(instance), I2C_INTERFACE_VERSION, &h));
  }
  ~Bus() {
    if (h) DAL_DeviceDetach(h);
  }
  int32_t write(std::vector<uint8_t> bytes, uint32_t addr = kDev, uint32_t *n = nullptr) {
    I2cBuffDesc b{bytes.data(), (uint32_t)bytes.size()};
    I2cTransfer t{&b, (uint32_t)bytes.size(), addr, I2cTranDirOut, I2cTrCtxNotASequence};
    uint32_t done = 0;
    const int32_t r = I2CDRV_Write(h, &t, nullptr, &done);
    if (n) *n = done;
    return r;
  }
  // Register pointer write, repeated START, read.
  int32_t read_regs(uint8_t reg, std::vector<uint8_t> &out, I2cIoResult &res) {
    I2cBuffDesc wb{&reg, 1}, rb{out.data(), (uint32_t)out.size()};
    I2cTransfer t[2] = {{&wb, 1, kDev, I2cTranDirOut, I2cTrCtxSeqStart},
                        {&rb, (uint32_t)out.size(), kDev, I2cTranDirIn, I2cTrCtxSeqEnd}};
    I2cSequence s{t, 2};
    return I2CDRV_BatchTransfer(h, &s, nullptr, &res);
  }
};

TEST(I2cImage, WritesAndReadsBackRegisters) {
  EXPECT_EQ(0, run_in_process_image([] {
              hw_se_i2c_remove(1, kDev);
              ASSERT_EQ(0, hw_se_i2c_add(1, kDev, HW_SE_REGS));
              Bus bus;
              ASSERT_NE(nullptr, bus.h);
              ASSERT_EQ(0, I2CDRV_Open(bus.h));
              std::vector<uint8_t> w = {0x00};
              for (int i = 0; i < 16; i++) w.push_back((uint8_t)(0xC0 + i));
              uint32_t n = 0;
              EXPECT_EQ(0, bus.write(w, kDev, &n));
              EXPECT_EQ(17u, n);
              std::vector<uint8_t> r(16);
              I2cIoResult res{};
              EXPECT_EQ(0, bus.read_regs(0, r, res));
              EXPECT_EQ(std::vector<uint8_t>(w.begin() + 1, w.end()), r);
              EXPECT_EQ(1u, res.uOutByteCnt);
              EXPECT_EQ(16u, res.uInByteCnt);

              // A NACKing address is a bus error; the bus takes the next call.
              const int32_t nack = bus.write({1, 2}, 0x33, &n);
              EXPECT_EQ(I2C_ERR_BUS_BASE, (uint32_t)nack & 0xF0000000u);
              EXPECT_EQ(0u, n);
              EXPECT_EQ(0, bus.write({0x10, 0x99}));

              // A read call with a write transfer fails before any bus activity.
              uint8_t b = 0;
              I2cBuffDesc d{&b, 1};
              I2cTransfer t{&d, 1, kDev, I2cTranDirOut, 0};
              EXPECT_EQ(I2C_ERR_DIRECTION, I2CDRV_Read(bus.h, &t, nullptr, &n));
              // Bus 1 keeps its device log: the calls and the error.
              std::vector<char> text(1u << 16);
              ulog_text_snapshot(ULogCore_FindLog("I2C_LOG"), text.data(), text.size());
              const std::string log = text.data();
              EXPECT_NE(log.find("I2CDEV_Write(hdev="), std::string::npos) << log;
              EXPECT_NE(log.find("I2CDEV_BatchTransfer()=0"), std::string::npos) << log;
              const std::string error = "I2CDEV_Read() Error =" + std::to_string(I2C_ERR_DIRECTION);
              EXPECT_NE(log.find(error), std::string::npos) << log;
              EXPECT_EQ(I2CDRV_ERR_NULL_COUNT, I2CDRV_Read(bus.h, &t, nullptr, nullptr));
              EXPECT_EQ(0, I2CDRV_Close(bus.h));
            }));
}

TEST(I2cImage, OpenCountPowersTheBus) {
  EXPECT_EQ(0, run_in_process_image([] {
              hw_se_i2c_remove(2, kDev);
              ASSERT_EQ(0, hw_se_i2c_add(2, kDev, HW_SE_REGS));
              Bus a(2), b(2);
              ASSERT_NE(nullptr, a.h);
              // Never opened: not powered.
              EXPECT_EQ(I2C_ERR_NOT_POWERED, a.write({0, 1}));
              // A close without an open leaves the count at zero: the next
              // open still powers the bus.
              EXPECT_NE(0, I2CDRV_Close(a.h));
              ASSERT_EQ(0, I2CDRV_Open(a.h));
              ASSERT_EQ(0, I2CDRV_Open(b.h));
              EXPECT_EQ(0, I2CDRV_Close(b.h));  // not the last: the bus stays on
              hw_clock_state clk{};
              ASSERT_EQ(0, hw_clock_get("gcc_blsp1_qup2_i2c_apps_clk", &clk));
              EXPECT_TRUE(clk.on);
              EXPECT_EQ(0, a.write({0, 1}));
              EXPECT_EQ(0, I2CDRV_Close(a.h));
              ASSERT_EQ(0, hw_clock_get("gcc_blsp1_qup2_i2c_apps_clk", &clk));
              EXPECT_FALSE(clk.on);
              EXPECT_EQ(I2C_ERR_NOT_POWERED, a.write({0, 1}));
            }));
}

struct Done {
  uint32_t calls = 0, result = 0;
  I2cIoResult seen{};
  I2cIoResult *io = nullptr;
};

void on_done(uint32_t result, void *arg) {
  auto *d = static_cast<Done *>(arg);
  d->calls++;
  d->result = result;
  d->seen = *d->io;  // filled before the callback
}

void wait_calls(const Done &d, uint32_t n) {
  for (int i = 0; i < 1000 && d.calls < n; i++) zelt_sleep(1);
}

// The scenario above the buses' workers: what it queues stays queued until
// it waits.
testsupport::InProcessImageOptions above_worker() {
  testsupport::InProcessImageOptions o;
  o.scenario_priority = 150;
  return o;
}

TEST(I2cImage, AsynchronousCallsReportAfterTheTransfer) {
  EXPECT_EQ(0, run_in_process_image(
                   [] {
                     hw_se_i2c_remove(1, kDev);
                     ASSERT_EQ(0, hw_se_i2c_add(1, kDev, HW_SE_REGS));
                     Bus bus;
                     ASSERT_EQ(0, I2CDRV_Open(bus.h));
                     uint8_t w[3] = {0x40, 0xAB, 0xCD};
                     I2cBuffDesc d{w, 3};
                     I2cTransfer t{&d, 3, kDev, I2cTranDirOut, 0};
                     I2cIoResult io{};
                     Done done;
                     done.io = &io;
                     I2cAsyncArgs a{&io, on_done, &done};
                     ASSERT_EQ(0, I2CDRV_AsyncWrite(bus.h, &t, nullptr, &a));
                     EXPECT_EQ(0u, done.calls);  // queued: the worker runs it once this thread waits
                     wait_calls(done, 1);
                     EXPECT_EQ(1u, done.calls);
                     EXPECT_EQ(0u, done.result);
                     EXPECT_EQ(3u, done.seen.uOutByteCnt);
                     uint8_t held[2];
                     hw_se_i2c_peek(1, kDev, 0x40, held, 2);
                     EXPECT_EQ(0xAB, held[0]);
                     EXPECT_EQ(0xCD, held[1]);

                     // The callback carries a failed transfer's real result.
                     I2cTransfer nack{&d, 3, 0x34, I2cTranDirOut, 0};
                     ASSERT_EQ(0, I2CDRV_AsyncWrite(bus.h, &nack, nullptr, &a));
                     wait_calls(done, 2);
                     EXPECT_EQ(2u, done.calls);
                     EXPECT_EQ(I2C_ERR_BUS_BASE, done.result & 0xF0000000u);
                     EXPECT_EQ((int32_t)done.result, done.seen.nOperationResult);

                     // Sixteen outstanding, the seventeenth refused; all sixteen report.
                     int32_t r = 0;
                     for (int i = 0; i < 17; i++) r = I2CDRV_AsyncWrite(bus.h, &t, nullptr, &a);
                     EXPECT_EQ(I2CDRV_ERR_NO_RECORD, r);
                     wait_calls(done, 18);
                     EXPECT_EQ(18u, done.calls);
                     EXPECT_EQ(0u, done.result);

                     I2cAsyncArgs no_cb{&io, nullptr, &done};
                     EXPECT_EQ(I2CDRV_ERR_NULL_CALLBACK, I2CDRV_AsyncWrite(bus.h, &t, nullptr, &no_cb));
                     I2cAsyncArgs no_arg{&io, on_done, nullptr};
                     EXPECT_EQ(I2CDRV_ERR_NULL_ARGUMENT, I2CDRV_AsyncRead(bus.h, &t, nullptr, &no_arg));
                     EXPECT_EQ(0, I2CDRV_Close(bus.h));
                   },
                   above_worker()));
}

// A bus's pins, taken by name, carry the bus's settings while it is open
// and go back to their inactive configuration when the last client closes,
// with the bus's clock.
TEST(I2cImage, BusPinsFollowTheOpenCount) {
  EXPECT_EQ(0, run_in_process_image([] {
              const struct {
                bool spi;
                std::vector<uint32_t> pins;
                uint32_t function, pull, drive;
              } buses[] = {{false, {20, 21}, 2, 3, 2}, {true, {26, 27, 28, 29}, 1, 1, 3}};
              for (const auto &b : buses) {
                const uint32_t id = b.spi ? spi_instance_device_id(1) : i2c_instance_device_id(1);
                DalDeviceHandle *h = nullptr;
                ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, id, b.spi ? SPI_INTERFACE_VERSION : I2C_INTERFACE_VERSION,
                                                &h));
                const auto open = [&] { return h->table[DAL_SLOT_OPEN]((uintptr_t)h, 0, 0, 0); };
                const auto close = [&] { return h->table[DAL_SLOT_CLOSE]((uintptr_t)h, 0, 0, 0); };
                // The pin driver's inactive form of an id's pin: a plain
                // GPIO input, no pull, the lowest drive.
                const auto inactive = [&](uint32_t pin) {
                  TlmmGpioConfig now = 0;
                  TLMM_GetCurrentConfig(pin, &now);
                  return now == TLMM_GPIO_CFG(pin, 0, 0, 0, 0);
                };
                ASSERT_EQ(0, open());
                for (uint32_t pin : b.pins) {
                  TlmmGpioConfig w = 0;
                  ASSERT_EQ(0, TLMM_GetCurrentConfig(pin, &w));
                  EXPECT_EQ(b.function, w & 0xFu) << pin;
                  EXPECT_EQ(b.pull, TLMM_GPIO_PULL(w)) << pin;
                  EXPECT_EQ(b.drive, TLMM_GPIO_DRIVE(w)) << pin;
                }
                EXPECT_EQ(0, close());
                hw_clock_state clk{};
                hw_clock_get(b.spi ? "gcc_blsp1_qup4_spi_apps_clk" : "gcc_blsp1_qup1_i2c_apps_clk", &clk);
                EXPECT_FALSE(clk.on);
                for (uint32_t pin : b.pins) EXPECT_TRUE(inactive(pin)) << pin;
                DAL_DeviceDetach(h);
              }
            }));
}

// Bus 1 runs a sequence by DMA once its output or input stream reaches 64
// bytes (buffers in memory the engine reaches): tags from the tag buffer,
// write data and read data straight between the buffers and the pipes.
// Long writes and reads keep the chunking (254 + rest, 256 read as 253 + 3),
// the bytes land and come back, shorter sequences use the FIFO, sequences
// longer than a descriptor ring stay on DMA, and a NACK by DMA is a bus
// error after which DMA works on.
TEST(I2cImage, LongSequencesGoByDma) {
  EXPECT_EQ(0, run_in_process_image([] {
              constexpr uint32_t kEeprom = 0x51;
              hw_se_i2c_remove(1, kEeprom);
              ASSERT_EQ(0, hw_se_i2c_add(1, kEeprom, HW_SE_EEPROM));
              Bus bus;
              ASSERT_NE(nullptr, bus.h);
              ASSERT_EQ(0, I2CDRV_Open(bus.h));
              auto *w = static_cast<uint8_t *>(zelt_malloc(8192));
              auto *r = static_cast<uint8_t *>(zelt_malloc(8192));
              ASSERT_NE(nullptr, w);
              ASSERT_NE(nullptr, r);
              const auto consumed = [](uint32_t pipe = HW_SE_BAM_TX_PIPE(1)) {
                hw_bam_pipe_stats st{};
                hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, pipe, &st);
                return st.consumed;
              };
              const struct {
                uint32_t len, at;
                bool dma;
              } cases[] = {{300, 0x0100, true}, {256, 0x0400, true}, {255, 0x0800, true}, {40, 0x1000, false},
                           {1, 0x1100, false}, {61, 0x1200, true},
                           // Ten chunks: two dozen descriptors on a pipe.
                           {2400, 0x1400, true},
                           // Two dozen chunks: more pieces than a ring holds,
                           // each pipe refilled as its descriptors complete.
                           {6000, 0x0100, true}};
              for (const auto &k : cases) {
                hw_se_logs_clear();
                w[0] = (uint8_t)(k.at >> 8);
                w[1] = (uint8_t)k.at;
                for (uint32_t i = 0; i < k.len; i++) w[2 + i] = (uint8_t)(i * 5 + k.len);
                const uint32_t before = consumed();
                I2cBuffDesc wb{w, k.len + 2};
                I2cTransfer wt{&wb, k.len + 2, kEeprom, I2cTranDirOut, I2cTrCtxNotASequence};
                uint32_t n = 0;
                EXPECT_EQ(0, I2CDRV_Write(bus.h, &wt, nullptr, &n)) << k.len;
                EXPECT_EQ(k.len + 2, n);
                std::vector<uint8_t> held(k.len);
                ASSERT_EQ(0, hw_se_i2c_peek(1, kEeprom, k.at, held.data(), k.len));
                EXPECT_EQ(0, std::memcmp(held.data(), w + 2, k.len)) << k.len;
                // Pointer, repeated START, the read.
                std::memset(r, 0, k.len);
                const uint32_t rx_before = consumed(HW_SE_BAM_RX_PIPE(1));
                I2cBuffDesc pb{w, 2}, rb{r, k.len};
                I2cTransfer t[2] = {{&pb, 2, kEeprom, I2cTranDirOut, I2cTrCtxSeqStart},
                                    {&rb, k.len, kEeprom, I2cTranDirIn, I2cTrCtxSeqEnd}};
                I2cSequence seq{t, 2};
                I2cIoResult res{};
                EXPECT_EQ(0, I2CDRV_BatchTransfer(bus.h, &seq, nullptr, &res)) << k.len;
                EXPECT_EQ(k.len, res.uInByteCnt);
                EXPECT_EQ(0, std::memcmp(r, w + 2, k.len)) << k.len;
                EXPECT_EQ(k.dma, consumed() != before) << k.len;
                // The read's input stream: data, a tag and a count per chunk.
                const bool rx_dma = k.dma && k.len + 2 * ((k.len + 253) / 254) >= 64;
                EXPECT_EQ(rx_dma, consumed(HW_SE_BAM_RX_PIPE(1)) != rx_before) << k.len;
                if (k.len == 6000) {
                  EXPECT_GT(consumed(HW_SE_BAM_RX_PIPE(1)) - rx_before, 40u);
                }
              }
              // The log of the last read: 256 bytes came as 253 and 3.
              hw_se_logs_clear();
              I2cBuffDesc pb{w, 2}, rb{r, 256};
              I2cTransfer t[2] = {{&pb, 2, kEeprom, I2cTranDirOut, I2cTrCtxSeqStart},
                                  {&rb, 256, kEeprom, I2cTranDirIn, I2cTrCtxSeqEnd}};
              I2cSequence seq{t, 2};
              I2cIoResult res{};
              EXPECT_EQ(0, I2CDRV_BatchTransfer(bus.h, &seq, nullptr, &res));
              std::string log(hw_se_i2c_log_json(nullptr, 0) + 1, '\0');
              log.resize(hw_se_i2c_log_json(log.data(), log.size()));
              EXPECT_NE(log.find("\"op\":\"read\",\"count\":253"), std::string::npos) << log;
              EXPECT_NE(log.find("\"op\":\"read\",\"count\":3"), std::string::npos) << log;

              // Nobody at 0x52: a bus error, then DMA goes on.
              I2cBuffDesc nb{w, 100};
              I2cTransfer nt{&nb, 100, 0x52, I2cTranDirOut, I2cTrCtxNotASequence};
              uint32_t n = 0;
              const int32_t nack = I2CDRV_Write(bus.h, &nt, nullptr, &n);
              EXPECT_EQ(I2C_ERR_BUS_BASE, (uint32_t)nack & 0xF0000000u) << std::hex << nack;
              I2cBuffDesc wb{w, 102};
              I2cTransfer wt{&wb, 102, kEeprom, I2cTranDirOut, I2cTrCtxNotASequence};
              EXPECT_EQ(0, I2CDRV_Write(bus.h, &wt, nullptr, &n));
              EXPECT_EQ(102u, n);
              EXPECT_EQ(0, I2CDRV_Close(bus.h));
              zelt_free(w);
              zelt_free(r);
            }));
}

// Bus 3 runs in interrupt mode: its core's line, its deferred work and the
// device event carry short (FIFO) and long (block) sequences to the end
// with the bytes in place, a NACK as a bus error, and a read on time: the
// wait's budget is the byte time in microseconds over the stream.
TEST(I2cImage, InterruptModeMovesSequencesOnTheCoresLine) {
  EXPECT_EQ(0, run_in_process_image([] {
              constexpr uint32_t kBus = 3, kEeprom = 0x51;
              hw_se_i2c_remove(kBus, kEeprom);
              ASSERT_EQ(0, hw_se_i2c_add(kBus, kEeprom, HW_SE_EEPROM));
              Bus bus(kBus);
              ASSERT_NE(nullptr, bus.h);
              ASSERT_EQ(0, I2CDRV_Open(bus.h));
              const uint32_t raised = hw_intc_raise_count(HW_SE_IRQ(kBus));
              for (uint32_t len : {1u, 16u, 200u, 600u}) {
                std::vector<uint8_t> w = {0x02, 0x00};
                for (uint32_t i = 0; i < len; i++) w.push_back((uint8_t)(i * 7 + len));
                uint32_t n = 0;
                const uint64_t t0 = hw_clock_now();
                EXPECT_EQ(0, bus.write(w, kEeprom, &n)) << len;
                EXPECT_EQ(len + 2, n);
                // 9 bit times a byte at about 400 kHz, the tags included.
                const uint64_t us = (hw_clock_now() - t0) * 1000000u / HW_COUNTER_HZ;
                EXPECT_GE(us, (len + 2) * 9u * 1000u / 410u) << len;
                std::vector<uint8_t> held(len);
                ASSERT_EQ(0, hw_se_i2c_peek(kBus, kEeprom, 0x200, held.data(), len));
                EXPECT_EQ(std::vector<uint8_t>(w.begin() + 2, w.end()), held) << len;
                std::vector<uint8_t> r(len);
                I2cBuffDesc pb{w.data(), 2}, rb{r.data(), len};
                I2cTransfer t[2] = {{&pb, 2, kEeprom, I2cTranDirOut, I2cTrCtxSeqStart},
                                    {&rb, len, kEeprom, I2cTranDirIn, I2cTrCtxSeqEnd}};
                I2cSequence seq{t, 2};
                I2cIoResult res{};
                EXPECT_EQ(0, I2CDRV_BatchTransfer(bus.h, &seq, nullptr, &res)) << len;
                EXPECT_EQ(len, res.uInByteCnt);
                EXPECT_EQ(held, r) << len;
              }
              EXPECT_GT(hw_intc_raise_count(HW_SE_IRQ(kBus)), raised);
              uint32_t n = 0;
              EXPECT_EQ(I2C_ERR_BUS_BASE, (uint32_t)bus.write({0, 1}, 0x52, &n) & 0xF0000000u);
              EXPECT_EQ(0, bus.write({0x02, 0x00, 0x55}, kEeprom, &n));
              EXPECT_EQ(0, I2CDRV_Close(bus.h));
              EXPECT_FALSE(hw_intc_is_enabled(HW_SE_IRQ(kBus)));  // switched off with the power
              // Powered again, the same hook serves: the line is back on and
              // carries the next transfer.
              ASSERT_EQ(0, I2CDRV_Open(bus.h));
              EXPECT_TRUE(hw_intc_is_enabled(HW_SE_IRQ(kBus)));
              const uint32_t again = hw_intc_raise_count(HW_SE_IRQ(kBus));
              std::vector<uint8_t> w(40, 0x3C);
              w[0] = 0x03, w[1] = 0x00;
              EXPECT_EQ(0, bus.write(w, kEeprom, &n));
              EXPECT_EQ(40u, n);
              EXPECT_GT(hw_intc_raise_count(HW_SE_IRQ(kBus)), again);
              EXPECT_EQ(0, I2CDRV_Close(bus.h));
            }));
}

// Every instance the board lists has its own core, clock and pins: each
// I2C bus writes and reads back a register-file device on its core, and
// each SPI bus reads the JEDEC id of the flash on its core, one after the
// other with the earlier buses left open.
TEST(I2cImage, EveryInstanceOpensOnItsOwnCore) {
  EXPECT_EQ(0, run_in_process_image([] {
              std::vector<DalDeviceHandle *> open;
              for (uint32_t instance = 1; instance <= 12; instance++) {
                const uint32_t core = instance <= 3 ? instance : instance + 1;
                hw_se_i2c_remove(core, kDev);
                ASSERT_EQ(0, hw_se_i2c_add(core, kDev, HW_SE_REGS)) << instance;
                hw_se_logs_clear();
                Bus bus(instance);
                ASSERT_NE(nullptr, bus.h) << instance;
                ASSERT_EQ(0, I2CDRV_Open(bus.h)) << instance;
                EXPECT_EQ(0, bus.write({0x20, (uint8_t)instance, 0xA5})) << instance;
                std::vector<uint8_t> r(2);
                I2cIoResult res{};
                EXPECT_EQ(0, bus.read_regs(0x20, r, res)) << instance;
                EXPECT_EQ((std::vector<uint8_t>{(uint8_t)instance, 0xA5}), r) << instance;
                std::string log(hw_se_i2c_log_json(nullptr, 0) + 1, '\0');
                log.resize(hw_se_i2c_log_json(log.data(), log.size()));
                EXPECT_NE(log.find("{\"bus\":" + std::to_string(core) + ","), std::string::npos) << log;
                open.push_back(bus.h);
                bus.h = nullptr;
              }
              for (DalDeviceHandle *h : open) {
                EXPECT_EQ(0, I2CDRV_Close(h));
                DAL_DeviceDetach(h);
              }
              EXPECT_EQ(0u, i2c_instance_device_id(13));
              EXPECT_EQ(0u, i2c_instance_device_id(0));

              std::vector<plix_spim_handle *> spis;
              uint8_t cfg[SPIM_CONFIG_BYTES] = {};
              cfg[9] = 8;
              cfg[13] = 0x7C, cfg[14] = 0x92;  // 9.6 MHz
              for (uint32_t instance = 1; instance <= 6; instance++) {
                plix_spim_handle *h = nullptr;
                ASSERT_EQ(SPIM_OK, plix_SPIM_Open(instance, &h)) << instance;
                ASSERT_EQ(SPIM_OK, plix_SPIM_Power_On(h)) << instance;
                uint8_t tx[4] = {0x9F, 0, 0, 0}, rx[4] = {};
                ASSERT_EQ(SPIM_OK, plix_SPIM_Full_Duplex(h, cfg, tx, rx, 4, nullptr, nullptr)) << instance;
                EXPECT_EQ(HW_SE_FLASH_ID, (uint32_t)rx[1] << 16 | rx[2] << 8 | rx[3]) << instance;
                const uint32_t core = instance == 1 ? 4 : instance + 12;
                EXPECT_EQ(9600000u, hw_se_wire_bits_per_second(core)) << instance;
                spis.push_back(h);
              }
              for (plix_spim_handle *h : spis) {
                EXPECT_EQ(SPIM_OK, plix_SPIM_Power_Off(h));
                EXPECT_EQ(SPIM_OK, plix_SPIM_Close(h));
              }
            }));
}

}  // namespace
