// The I2C driver in the booted image: clients attach a bus by id, open it,
// move bytes to and from the register-file device on the board's first
// core, and see the driver's argument, power and bus errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DDII2C.h"
#include "ULogCore.h"
#include "ULogFront.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "in_process_image.h"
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

TEST(I2cImage, InstancesWithoutACoreDoNotAttach) {
  EXPECT_EQ(0, run_in_process_image([] {
              DalDeviceHandle *h = nullptr;
              EXPECT_NE(0, DAL_DeviceAttachEx(nullptr, i2c_instance_device_id(7), I2C_INTERFACE_VERSION, &h));
              EXPECT_EQ(nullptr, h);
              EXPECT_EQ(0u, i2c_instance_device_id(13));
              EXPECT_EQ(0u, i2c_instance_device_id(0));
            }));
}

}  // namespace
