// The SPMI controller and driver against the arbiter model: chunking, the
// channel map and its lookups, the status codes, and interrupt dispatch
// and registration slots.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "DDISpmi.h"
#include "SpmiBus.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "kernel_harness.h"
#include "run/control.h"
#include "zelt_boot.h"

namespace {

// A register-file slave: peripherals 0x40 and 0x41 on slaves 3 and 4.
struct Regs {
  std::array<uint8_t, 0x10000> r{};
} g_regs[2];

template <int N>
const hw_spmi_slave_ops kOps = {[](void *, uint8_t p) -> int { return p == 0x40 || p == 0x41; },
                                [](void *, uint16_t a) -> uint8_t { return g_regs[N].r[a]; },
                                [](void *, uint16_t a, uint8_t v) { g_regs[N].r[a] = v; }, nullptr};

// Boots a kernel, puts the slaves behind the arbiter, attaches, inits and
// opens a client, and runs body with it.
void with_client(const std::function<void(SpmiHandle *)> &body) {
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  hw_spmi_slave_add(3, &kOps<0>);
  hw_spmi_slave_add(4, &kOps<1>);
  hw_spmi_map_channels();
  ASSERT_EQ(ktest::run_in_kernel([&] {
              SpmiHandle *h = nullptr;
              ASSERT_EQ(Spmi_DeviceAttach(SPMI_DEVICE_NAME, &h), 0);
              ASSERT_EQ(Spmi_DeviceInit(h), 0);
              ASSERT_EQ(Spmi_DeviceOpen(h), 0);
              body(h);
              Spmi_DeviceDetach(h);
            }),
            0);
}

std::string spmi_log() { return control::execute("spmi log"); }

TEST(Spmi, LongTransfersGoInChunksOfEightAtRisingOffsets) {
  with_client([](SpmiHandle *h) {
    std::vector<uint8_t> out(20), in(20);
    for (uint32_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(0xA0 + i);
    ASSERT_EQ(Spmi_WriteLong(h, 3, 0, 0x4010, out.data(), (uint32_t)out.size()), 0);
    uint32_t got = 0;
    ASSERT_EQ(Spmi_ReadLong(h, 3, 0, 0x4010, in.data(), (uint32_t)in.size(), &got), 0);
    EXPECT_EQ(got, 20u);
    EXPECT_EQ(in, out);
    const std::string log = spmi_log();
    EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":3,\"addr\":\"0x4010\",\"bytes\":\"a0a1a2a3a4a5a6a7\"}"), std::string::npos);
    EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":3,\"addr\":\"0x4018\",\"bytes\":\"a8a9aaabacadaeaf\"}"), std::string::npos);
    EXPECT_NE(log.find("{\"op\":\"read\",\"slave\":3,\"addr\":\"0x4020\",\"bytes\":\"b0b1b2b3\"}"), std::string::npos);
    // A run past the end of a peripheral wraps within it, as the offset
    // field is 8 bits.
    const uint8_t two[2] = {1, 2};
    ASSERT_EQ(Spmi_WriteLong(h, 4, 0, 0x41FF, two, 2), 0);
    EXPECT_EQ(g_regs[1].r[0x41FF], 1);
    EXPECT_EQ(g_regs[1].r[0x4100], 2);
  });
}

TEST(Spmi, LookupsAndArgumentErrors) {
  with_client([](SpmiHandle *h) {
    uint8_t b = 0;
    uint32_t n = 0;
    const struct {
      uint32_t vsid, addr;
      uint8_t *buf;
      uint32_t len;
      int32_t rc;
    } cases[] = {
        {0x03, 0x4000, &b, 1, SPMI_BUS_SUCCESS},     {0x04, 0x4100, &b, 1, SPMI_BUS_SUCCESS},
        {0x05, 0x4000, &b, 1, SPMI_BUS_NO_CHANNEL},  // a third slave on a shared peripheral
        {0x03, 0x4200, &b, 1, SPMI_BUS_NO_CHANNEL},  {0x25, 0x4000, &b, 1, SPMI_BUS_BAD_BUS},
        {0x03, 0x4000, nullptr, 1, SPMI_BUS_BAD_BUFFER}, {0x03, 0x4000, &b, 0, SPMI_BUS_BAD_BUFFER},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.vsid * 0x10000 + c.addr);
      EXPECT_EQ(Spmi_ReadLong(h, c.vsid, 0, c.addr, c.buf, c.len, &n), c.rc);
    }
    EXPECT_EQ(Spmi_ExecCommand(h, 3, 0), SPMI_BUS_UNSUPPORTED);
    // Interrupt settings only on a channel this side owns.
    EXPECT_EQ(SpmiBus_SetChannelInterrupt(0, HW_SPMI_APPS_OWNER + 1, 0, 1), SPMI_BUS_NOT_OWNED);
    EXPECT_EQ(SpmiBus_SetChannelInterrupt(0, HW_SPMI_APPS_OWNER, 0, 0), SPMI_BUS_SUCCESS);
    g_regs[0].r[0x4007] = 0xF0;
    uint8_t nb = 0;
    EXPECT_EQ(Spmi_ReadModifyWriteLongByte(h, 3, 0, 0x4007, 0x05, 0x0F, &nb), 0);
    EXPECT_EQ(nb, 0xF5);
    SpmiHandle *closed = nullptr;
    ASSERT_EQ(Spmi_DeviceAttach(SPMI_DEVICE_NAME, &closed), 0);
    EXPECT_EQ(Spmi_ReadLong(closed, 3, 0, 0x4000, &b, 1, &n), -1);
    EXPECT_EQ(Spmi_ReadLong(nullptr, 3, 0, 0x4000, &b, 1, &n), -1);
    EXPECT_EQ(Spmi_DeviceAttach("DALDEVICEID_OTHER", &closed), -1);
    Spmi_DeviceDetach(closed);
  });
}

TEST(Spmi, ChannelStatusBecomesTheResult) {
  with_client([](SpmiHandle *h) {
    uint8_t b = 0;
    const struct {
      uint32_t status;
      int32_t rc;
    } cases[] = {
        {HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, SPMI_BUS_FAILURE},
        {HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_DENIED, SPMI_BUS_DENIED},
        {HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_DROPPED, SPMI_BUS_DROPPED},
        {0, SPMI_BUS_TIMEOUT},  // never done: 400 polls of 1 us
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.status);
      hw_spmi_fail_next(c.status, 1);
      EXPECT_EQ(Spmi_WriteLong(h, 3, 0, 0x4000, &b, 1), c.rc);
    }
    // The channel the timeout left behind is busy for the next command.
    EXPECT_EQ(Spmi_WriteLong(h, 3, 0, 0x4000, &b, 1), SPMI_BUS_CHANNEL_BUSY);
    hw_spmi_fail_next(0, 0);
    EXPECT_EQ(Spmi_WriteLong(h, 3, 0, 0x4000, &b, 1), 0);
    EXPECT_GE(SpmiBus_ResultCount(SPMI_BUS_TIMEOUT), 1u);
  });
}

struct Calls {
  std::vector<std::pair<int, uint32_t>> seen;
};

template <int Tag>
void handler(void *ctx, uint32_t status) {
  static_cast<Calls *>(ctx)->seen.push_back({Tag, status});
}

TEST(Spmi, InterruptsReachOnlyTheMatchingMasks) {
  with_client([](SpmiHandle *h) {
    Calls calls;
    const uint32_t ppid = 0x0340;
    ASSERT_EQ(Spmi_RegisterIsr(h, ppid, 0x01, handler<1>, &calls), 0);
    ASSERT_EQ(Spmi_RegisterIsr(h, ppid, 0x02, handler<2>, &calls), 0);
    hw_spmi_peripheral_irq(3, 0x40, 0x05);
    SpmiBus_Isr(0);  // the line's handler may have run already: the status is read once
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0], std::make_pair(1, 0x01u));
    uint32_t channel = 0;
    EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, ppid, 1, &channel), 0);
    EXPECT_EQ(hw_read32(HW_SPMI_BASE + HW_SPMI_WR_BLOCK(HW_SPMI_APPS_OWNER, channel) + HW_SPMI_CONFIG) & 1u, 1u);
    EXPECT_EQ(Spmi_ConfigureFetcherChannel(h, 0x0342, 1, &channel), -1);
  });
}

TEST(Spmi, RegistrationSlotsOfAClient) {
  with_client([](SpmiHandle *h) {
    Calls calls;
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0340, 0x03, handler<1>, &calls), 0);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0340, 0x02, handler<2>, &calls), -1);  // shares bit 1
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0340, 0x04, handler<3>, &calls), 0);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0340, 0x100, handler<3>, &calls), -1);
    // Six more fill the eight slots; the ninth finds none.
    for (uint32_t bit = 0; bit < 6; bit++) EXPECT_EQ(Spmi_RegisterIsr(h, 0x0341, 1u << bit, handler<4>, &calls), 0);
    EXPECT_EQ(Spmi_RegisterIsr(h, 0x0341, 0x80, handler<4>, &calls), -1);
    // Unregistering bit 0 of the 0x03 slot keeps bit 1 dispatched.
    EXPECT_EQ(Spmi_UnregisterIsr(h, 0x0340, 0x01), 0);
    hw_spmi_peripheral_irq(3, 0x40, 0x03);
    SpmiBus_Isr(0);
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0], std::make_pair(1, 0x02u));
    EXPECT_EQ(Spmi_UnregisterIsr(h, 0x0344, 0x01), -1);
  });
}

const DalStringDevice kSpmiName[] = {
    {SPMI_DEVICE_NAME, dal_djb2(SPMI_DEVICE_NAME), 0, &spmi_dal_driver, 0, nullptr}};
const DalStringDeviceTable kSpmiDevice{1, kSpmiName};

// Through the framework: the name attaches, the first attach initialises
// the controller, each handle is a client with its own open state, and a
// detached handle's interrupt registrations are given back.
TEST(SpmiDevice, HandlesByNameAreClientsOfTheDriver) {
  with_client([](SpmiHandle *direct) {
    DALSYS_SetStringDevices(&kSpmiDevice);
    DalDeviceHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(DAL_StringDeviceAttachEx(nullptr, SPMI_DEVICE_NAME, SPMI_DAL_VERSION, &a), 0);
    ASSERT_EQ(DAL_StringDeviceAttach(SPMI_DEVICE_NAME, &b), 0);
    EXPECT_EQ(DAL_StringDeviceAttachEx(nullptr, SPMI_DEVICE_NAME, 0x30000, &b), DAL_ERROR_VERSION_MISMATCH);
    ASSERT_EQ(DAL_StringDeviceAttach(SPMI_DEVICE_NAME, &b), 0);
    uint8_t v = 0x5A, got = 0;
    uint32_t n = 0;
    EXPECT_EQ(DalSpmi_WriteLong(a, 3, 0, 0x4005, &v, 1), -1);  // attached, never opened
    ASSERT_EQ(DalSpmi_Open(a), 0);
    ASSERT_EQ(DalSpmi_WriteLong(a, 3, 0, 0x4005, &v, 1), 0);
    EXPECT_EQ(DalSpmi_ReadLong(b, 4, 0, 0x4005, &got, 1, &n), -1);  // b's own state: still closed
    ASSERT_EQ(DalSpmi_Open(b), 0);
    ASSERT_EQ(DalSpmi_ReadLong(b, 3, 0, 0x4005, &got, 1, &n), 0);
    EXPECT_EQ(got, 0x5A);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(DalSpmi_ReadModifyWriteLongByte(b, 3, 0, 0x4005, 0x0F, 0x0F, &got), 0);
    EXPECT_EQ(got, 0x5F);
    EXPECT_EQ(DalSpmi_ExecCommand(b, 3, 0), SPMI_BUS_UNSUPPORTED);

    Calls calls;
    ASSERT_EQ(DalSpmi_RegisterIsr(a, 0x0340, 0x01, handler<1>, &calls), 0);
    ASSERT_EQ(DalSpmi_RegisterIsr(b, 0x0340, 0x02, handler<2>, &calls), 0);
    EXPECT_EQ(DAL_DeviceDetach(a), 0);
    hw_spmi_peripheral_irq(3, 0x40, 0x03);
    SpmiBus_Isr(0);
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0], std::make_pair(2, 0x02u));
    uint32_t channel = 0;
    EXPECT_EQ(DalSpmi_ConfigureFetcherChannel(b, 0x0340, 1, &channel), 0);
    EXPECT_EQ(DalSpmi_UnregisterIsr(b, 0x0340, 0x02), 0);
    // The last framework handle goes while a direct client stays: the bus still answers it.
    EXPECT_EQ(DAL_DeviceDetach(b), 0);
    EXPECT_EQ(Spmi_ReadLong(direct, 3, 0, 0x4005, &got, 1, &n), 0);
    DALSYS_SetStringDevices(nullptr);
  });
}

}  // namespace
