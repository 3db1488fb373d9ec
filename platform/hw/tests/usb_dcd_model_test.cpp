// USB device controller model: the tests play the device side through the
// registers (event buffer, endpoint commands, TRB rings in RAM) and the
// host side through hw_usb_host_*, as the driver and the host model will.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "run/control.h"

namespace {

constexpr uint32_t kEvtBuf = HW_RAM_BASE + 0x01F00000, kEvtSize = 256;
constexpr uint32_t kRings = HW_RAM_BASE + 0x01F01000;  // 0x100 bytes per physical endpoint
constexpr uint32_t kBufs = HW_RAM_BASE + 0x01F04000;   // 0x1000 bytes per physical endpoint
constexpr uint32_t kAllDevEvents = 0x25F;              // disconnect, reset, conn done, link, wake-up, suspend

// TRB control words.
constexpr uint32_t kHwo = 1, kLst = 2, kCsp = 8, kIsp = 1u << 10, kIoc = 1u << 11;
constexpr uint32_t ctl(uint32_t type) { return type << 4; }
constexpr uint32_t kNormal = 1, kSetupTrb = 2, kStatus2 = 3, kStatus3 = 4, kDataTrb = 5, kLinkTrb = 8;

uint32_t R(uint32_t off) { return hw_read32(HW_USB_DCD_BASE + off); }
void W(uint32_t off, uint32_t v) { hw_write32(HW_USB_DCD_BASE + off, v); }
uint32_t ring(uint32_t n, uint32_t i = 0) { return kRings + n * 0x100 + 16 * i; }
uint32_t buf(uint32_t n) { return kBufs + n * 0x1000; }

void put_trb(uint32_t pa, uint32_t bufpa, uint32_t size, uint32_t w3) {
  hw_write32(pa, bufpa);
  hw_write32(pa + 4, 0);
  hw_write32(pa + 8, size);
  hw_write32(pa + 12, w3);
}
uint32_t trb_remaining(uint32_t pa) { return hw_read32(pa + 8) & 0xFFFFFF; }
uint32_t trb_status(uint32_t pa) { return hw_read32(pa + 8) >> 28; }
bool trb_hwo(uint32_t pa) { return hw_read32(pa + 12) & kHwo; }

void ep_cmd(uint32_t n, uint32_t cmd, uint32_t p0 = 0, uint32_t p1 = 0) {
  W(HW_USB_DEPCMDPAR2(n), 0);
  W(HW_USB_DEPCMDPAR1(n), p1);
  W(HW_USB_DEPCMDPAR0(n), p0);
  W(HW_USB_DEPCMD(n), cmd | 0x400);
}
// DEPCFG: packet size and the event enables the driver uses (complete,
// in progress; not-ready for EP0).
void ep_config(uint32_t n, uint32_t mps, uint32_t type, bool not_ready) {
  ep_cmd(n, 1, mps << 3 | type << 1, (n >> 1) << 26 | (n & 1) << 25 | 0x300 | (not_ready ? 0x400 : 0));
}
void start(uint32_t n, uint32_t trb) { ep_cmd(n, 6, 0, trb); }

struct Event {
  bool device;
  uint32_t ep_or_type, type_or_info, status;
  bool operator==(const Event &o) const {
    return device == o.device && ep_or_type == o.ep_or_type && type_or_info == o.type_or_info && status == o.status;
  }
};
Event dev(uint32_t type, uint32_t info = 0) { return {true, type, info, 0}; }
Event epe(uint32_t n, uint32_t type, uint32_t status = 0) { return {false, n, type, status}; }
void PrintTo(const Event &e, std::ostream *os) {
  *os << (e.device ? "dev type " : "ep ") << e.ep_or_type << (e.device ? " info " : " type ") << e.type_or_info
      << " status " << e.status;
}

class UsbDcdModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    hw_usb_host_set_notify(&UsbDcdModel::on_note, this);
    W(HW_USB_GEVNTADRLO(0), kEvtBuf);
    W(HW_USB_GEVNTSIZ(0), kEvtSize);
    W(HW_USB_DEVTEN, kAllDevEvents);
  }
  void TearDown() override { hw_usb_host_set_notify(nullptr, nullptr); }

  static void on_note(void *ctx, hw_usb_host_event ev, uint32_t arg) {
    static_cast<UsbDcdModel *>(ctx)->notes.push_back({ev, arg});
  }

  // Takes the events the controller wrote since the last call and
  // acknowledges them, as the interrupt handler and its deferred half do.
  std::vector<Event> events() {
    std::vector<Event> out;
    const uint32_t count = R(HW_USB_GEVNTCOUNT(0));
    for (uint32_t i = 0; i < count; i += 4) {
      const uint32_t w = hw_read32(kEvtBuf + read_pos);
      read_pos = (read_pos + 4) % kEvtSize;
      if (w & 1)
        out.push_back(dev((w >> 8) & 0xF, (w >> 16) & 0xFF));
      else
        out.push_back(epe((w >> 1) & 0x1F, (w >> 6) & 0xF, (w >> 12) & 0xF));
    }
    W(HW_USB_GEVNTCOUNT(0), count);
    return out;
  }

  // VBUS, RUN_STOP, VBUS valid in the wrapper, then a bus reset: the
  // device is connected at high speed with EP0 configured and a setup TRB
  // queued on EP0 OUT.
  void enumerate_ready() {
    hw_usb_host_vbus(1);
    W(HW_USB_DCTL, 1u << 31);
    hw_write32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_HS_PHY_CTRL, HW_USB_WRAP_VBUS_VALID);
    ASSERT_EQ(hw_usb_host_reset(), 0);
    ASSERT_EQ(events(), (std::vector<Event>{dev(1), dev(2)}));
    ep_config(0, 64, 0, true);
    ep_config(1, 64, 0, true);
    queue_setup();
  }
  void queue_setup() {
    put_trb(ring(0), buf(0), 8, kHwo | kLst | kIsp | kIoc | ctl(kSetupTrb));
    start(0, ring(0));
  }

  uint32_t read_pos = 0;
  std::vector<std::pair<hw_usb_host_event, uint32_t>> notes;
};

TEST_F(UsbDcdModel, IdentityCountsAndChipRegisters) {
  const uint32_t p3 = R(HW_USB_GHWPARAMS3);
  EXPECT_EQ((p3 >> 12) & 0x3F, 32u);
  EXPECT_EQ((p3 >> 18) & 0x1F, 16u);
  EXPECT_EQ(R(HW_USB_GCOREID) & 0xFFFF, HW_USB_DCD_CORE_ID & 0xFFFF);
  W(HW_USB_GHWPARAMS3, 0);  // read-only
  EXPECT_EQ(R(HW_USB_GHWPARAMS3), p3);
  EXPECT_EQ(hw_read32(HW_USB_CHIP_BASE + HW_USB_CHIP_CONFIG), 0u);
  const uint32_t serial = hw_read32(HW_USB_CHIP_BASE + HW_USB_CHIP_SERIAL);
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(hw_read32(HW_USB_CHIP_BASE + HW_USB_CHIP_SERIAL), serial);
}

// The serial survives a restart through its file; a file that does not
// hold a serial is replaced by a fresh one.
TEST_F(UsbDcdModel, SerialIsKeptInItsFile) {
  const std::string path = ::testing::TempDir() + "usb_serial_" + std::to_string(getpid());
  std::remove(path.c_str());
  hw_usb_dcd_set_serial_file(path.c_str());
  const uint32_t drawn = hw_usb_dcd_serial();
  ASSERT_NE(drawn, 0u);
  hw_usb_dcd_set_serial_file(path.c_str());
  EXPECT_EQ(hw_usb_dcd_serial(), drawn);
  EXPECT_EQ(hw_read32(HW_USB_CHIP_BASE + HW_USB_CHIP_SERIAL), drawn);

  for (const char *bad : {"", "zz", "00000000", "12ab"}) {
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(bad, f);
    std::fclose(f);
    hw_usb_dcd_set_serial_file(path.c_str());
    EXPECT_NE(hw_usb_dcd_serial(), 0u) << bad;
    hw_usb_dcd_set_serial_file(path.c_str());  // the replacement was written
    const uint32_t again = hw_usb_dcd_serial();
    char text[16];
    std::snprintf(text, sizeof text, "%08x", again);
    FILE *g = std::fopen(path.c_str(), "r");
    char back[16] = {};
    ASSERT_EQ(std::fread(back, 1, 8, g), 8u);
    std::fclose(g);
    EXPECT_STREQ(back, text) << bad;
  }
  std::remove(path.c_str());
  hw_usb_dcd_set_serial_file(nullptr);
}

TEST_F(UsbDcdModel, CommandsCompleteAtOnceWithTheResourceIndex) {
  ep_cmd(5, 6, 0, ring(5));  // Start Transfer on an empty ring
  EXPECT_EQ(R(HW_USB_DEPCMD(5)) & 0x400, 0u);
  EXPECT_EQ((R(HW_USB_DEPCMD(5)) >> 16) & 0x7F, 5u);
  ep_cmd(5, 0x100 | 8);  // End Transfer with CmdIOC: a command-complete event
  EXPECT_EQ(R(HW_USB_DEPCMD(5)) & 0x400, 0u);
  EXPECT_EQ(events(), (std::vector<Event>{epe(5, 7)}));
  W(HW_USB_DGCMDPAR, 0x11);
  W(HW_USB_DGCMD, 0x407);
  EXPECT_EQ(R(HW_USB_DGCMD) & 0x400, 0u);
}

TEST_F(UsbDcdModel, UlpiViewportReadsBackWhatWasWritten) {
  W(HW_USB_ULPI_VIEWPORT, 0x60000000u | 0x16u << 16 | 0xA5);
  EXPECT_EQ(R(HW_USB_ULPI_VIEWPORT) & (1u << 30), 0u);
  W(HW_USB_ULPI_VIEWPORT, 0x40000000u | 0x16u << 16);
  EXPECT_EQ(R(HW_USB_ULPI_VIEWPORT) & (1u << 30), 0u);
  EXPECT_EQ((R(HW_USB_ULPI_VIEWPORT) >> 8) & 0xFF, 0xA5u);
}

// The host sees the device only with VBUS, RUN_STOP and the wrapper's
// VBUS-valid bits all present.
TEST_F(UsbDcdModel, DeviceIsOnTheBusOnlyWithVbusRunStopAndVbusValid) {
  struct Case {
    int vbus;
    uint32_t dctl, phy_ctrl;
    bool on;
  } cases[] = {
      {1, 1u << 31, HW_USB_WRAP_VBUS_VALID, true},
      {0, 1u << 31, HW_USB_WRAP_VBUS_VALID, false},
      {1, 0, HW_USB_WRAP_VBUS_VALID, false},
      {1, 1u << 31, 1u << 20, false},
      {1, 1u << 31, 1u << 28, false},
  };
  for (const Case &c : cases) {
    hw_power_on_reset();
    hw_usb_host_vbus(c.vbus);
    W(HW_USB_DCTL, c.dctl);
    hw_write32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_HS_PHY_CTRL, c.phy_ctrl);
    hw_usb_dcd_info info;
    hw_usb_dcd_get_info(&info);
    EXPECT_EQ(info.on_bus, c.on) << c.vbus << " " << c.dctl << " " << c.phy_ctrl;
    EXPECT_EQ(hw_usb_host_reset(), c.on ? 0 : HW_USB_GONE);
  }
}

TEST_F(UsbDcdModel, BusEventsGoToEventBufferZeroAndRaiseTheInterrupt) {
  const uint32_t raised = hw_intc_raise_count(HW_USB_DCD_IRQ);
  enumerate_ready();
  EXPECT_GT(hw_intc_raise_count(HW_USB_DCD_IRQ), raised);
  EXPECT_EQ((R(HW_USB_DSTS) >> 18) & 0xF, HW_USB_LINK_U0);
  EXPECT_EQ(R(HW_USB_DSTS) & 7, 0u);  // high speed

  // Only the events DEVTEN enables are written.
  W(HW_USB_DEVTEN, 0x40);
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  ASSERT_EQ(hw_usb_host_resume(), 0);
  EXPECT_EQ(events(), (std::vector<Event>{dev(6, 3)}));
  W(HW_USB_DEVTEN, kAllDevEvents);
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  ASSERT_EQ(hw_usb_host_resume(), 0);
  EXPECT_EQ(events(), (std::vector<Event>{dev(6, 3), dev(4, 0), dev(3, 0)}));

  // Unplugged: a disconnect, and the device is off the bus.
  hw_usb_host_vbus(0);
  EXPECT_EQ(events(), (std::vector<Event>{dev(0)}));
  EXPECT_EQ(hw_usb_host_reset(), HW_USB_GONE);
}

// A bus reset is handled once the firmware has given both halves of EP0
// the connection's packet size (DEPCFG with the Modify action after
// Connection Done), notified to the host, which need not wait for a setup
// TRB the device queued before the reset and keeps.
TEST_F(UsbDcdModel, AResetIsHandledOnceEp0IsConfiguredForTheConnection) {
  constexpr uint32_t kModify = 1u << 31;
  EXPECT_EQ(hw_usb_host_reset_done(), 0) << "off the bus";
  ep_config(0, 64, 0, true);  // the set-up before the connection: no Modify
  ep_config(1, 64, 0, true);
  queue_setup();
  hw_usb_host_vbus(1);
  W(HW_USB_DCTL, 1u << 31);
  hw_write32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_HS_PHY_CTRL, HW_USB_WRAP_VBUS_VALID);
  ASSERT_EQ(hw_usb_host_reset(), 0);
  ASSERT_EQ(events(), (std::vector<Event>{dev(1), dev(2)}));
  EXPECT_EQ(hw_usb_host_reset_done(), 0) << "Connection Done not handled yet";
  notes.clear();
  ep_cmd(0, 1, kModify | 64 << 3, 0x700);
  ep_cmd(0, 1, kModify | 64 << 3, 0x700);  // the same half twice is not both
  EXPECT_EQ(hw_usb_host_reset_done(), 0);
  EXPECT_TRUE(notes.empty());
  ep_cmd(1, 1, kModify | 64 << 3, 1u << 25 | 0x700);
  EXPECT_EQ(hw_usb_host_reset_done(), 1);
  EXPECT_EQ(notes, (std::vector<std::pair<hw_usb_host_event, uint32_t>>{{HW_USB_HOST_EVT_RESET_DONE, 0}}));

  // The setup TRB queued before the reset takes the host's SETUP.
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint8_t data[18] = {};
  ASSERT_EQ(hw_usb_host_control_start(setup, data), 0);
  EXPECT_FALSE(trb_hwo(ring(0)));

  // Each reset asks again; off the bus it is never done.
  ASSERT_EQ(hw_usb_host_reset(), 0);
  EXPECT_EQ(hw_usb_host_reset_done(), 0);
  hw_usb_host_vbus(0);
  EXPECT_EQ(hw_usb_host_reset_done(), 0);
}

// The controller writes at its own position and wraps at the buffer size;
// while masked it raises nothing, and unmasking with events pending does.
TEST_F(UsbDcdModel, EventBufferWrapsMasksAndDropsWhenFull) {
  enumerate_ready();
  const uint32_t per_round = 2 * 4;  // reset + connection done
  for (uint32_t i = 0; i < 3 * kEvtSize / per_round; i++) {
    ASSERT_EQ(hw_usb_host_reset(), 0);
    ASSERT_EQ(events(), (std::vector<Event>{dev(1), dev(2)})) << i;
  }
  W(HW_USB_GEVNTSIZ(0), kEvtSize | 1u << 31);
  const uint32_t raised = hw_intc_raise_count(HW_USB_DCD_IRQ);
  ASSERT_EQ(hw_usb_host_reset(), 0);
  EXPECT_EQ(R(HW_USB_GEVNTCOUNT(0)), 8u);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_DCD_IRQ), raised);
  W(HW_USB_GEVNTSIZ(0), kEvtSize);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_DCD_IRQ), raised + 1);

  // Nothing acknowledged: the buffer fills and further events are dropped.
  for (uint32_t i = 0; i < kEvtSize / per_round; i++) hw_usb_host_reset();
  EXPECT_EQ(R(HW_USB_GEVNTCOUNT(0)), kEvtSize);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_EQ(info.events_dropped, 2u);  // one reset and its connection done
  // A partial acknowledgement leaves the rest counted and raises again.
  const uint32_t before = hw_intc_raise_count(HW_USB_DCD_IRQ);
  W(HW_USB_GEVNTCOUNT(0), 16);
  EXPECT_EQ(R(HW_USB_GEVNTCOUNT(0)), kEvtSize - 16);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_DCD_IRQ), before + 1);
}

// GET_DESCRIPTOR(device, 18): setup, IN data, OUT status, with XferNotReady
// telling the device which stage the host is waiting for.
TEST_F(UsbDcdModel, ControlReadRunsSetupDataAndStatusStages) {
  enumerate_ready();
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint8_t data[18] = {};
  ASSERT_EQ(hw_usb_host_control_start(setup, data), 0);
  uint8_t got[8];
  for (int i = 0; i < 8; i++) got[i] = ((uint8_t *)hw_phys_ptr(buf(0), 8))[i];
  EXPECT_EQ(std::memcmp(got, setup, 8), 0);
  EXPECT_FALSE(trb_hwo(ring(0)));
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1)}));

  uint32_t len = 0;
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);  // one XferNotReady per wait
  EXPECT_EQ(events(), (std::vector<Event>{epe(1, 3, 1)}));

  auto *desc = static_cast<uint8_t *>(hw_phys_ptr(buf(1), 18));
  for (int i = 0; i < 18; i++) desc[i] = (uint8_t)(0x10 + i);
  put_trb(ring(1), buf(1), 18, kHwo | kLst | kIsp | ctl(kDataTrb));
  notes.clear();
  start(1, ring(1));
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].second, 0x80u);
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);  // data done, status waits
  EXPECT_EQ(len, 18u);
  EXPECT_EQ(std::memcmp(data, desc, 18), 0);
  EXPECT_EQ(trb_remaining(ring(1)), 0u);
  EXPECT_EQ(events(), (std::vector<Event>{epe(1, 1), epe(0, 3, 2)}));

  put_trb(ring(0), buf(0), 0, kHwo | kLst | kIsp | kIoc | ctl(kStatus3));
  start(0, ring(0));
  EXPECT_EQ(hw_usb_host_control_step(&len), 0);
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1)}));
}

// A request without data ends with a zero-length IN status from a
// Status-2 TRB; a stall answers the stage and a new SETUP clears it.
TEST_F(UsbDcdModel, NoDataRequestAndStall) {
  enumerate_ready();
  const uint8_t set_address[8] = {0x00, 5, 7, 0, 0, 0, 0, 0};
  ASSERT_EQ(hw_usb_host_control_start(set_address, nullptr), 0);
  uint32_t len = 1;
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1), epe(1, 3, 2)}));
  put_trb(ring(1), buf(1), 0, kHwo | kLst | kIsp | ctl(kStatus2));
  start(1, ring(1));
  EXPECT_EQ(hw_usb_host_control_step(&len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(events(), (std::vector<Event>{epe(1, 1)}));

  queue_setup();
  const uint8_t bad[8] = {0x80, 0x33, 0, 0, 0, 0, 4, 0};
  uint8_t data[4];
  ASSERT_EQ(hw_usb_host_control_start(bad, data), 0);
  ep_cmd(0, 4);  // Set Stall on EP0
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_STALL);
  queue_setup();
  ASSERT_EQ(hw_usb_host_control_start(set_address, nullptr), 0);
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);  // no stall left
}

// A SETUP that arrives while the device still has a data TRB queued on EP0
// OUT completes that TRB as setup-pending and is delivered into the next
// Control-Setup TRB.
TEST_F(UsbDcdModel, SetupWhileAnotherStageIsQueuedMarksSetupPending) {
  enumerate_ready();
  const uint8_t write[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
  uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
  ASSERT_EQ(hw_usb_host_control_start(write, coding), 0);
  events();
  put_trb(ring(0), buf(0), 64, kHwo | kLst | kIsp | kIoc | ctl(kDataTrb));
  start(0, ring(0));
  const uint8_t again[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint8_t data[18];
  ASSERT_EQ(hw_usb_host_control_start(again, data), 0);
  EXPECT_EQ(trb_status(ring(0)), 2u);
  EXPECT_FALSE(trb_hwo(ring(0)));
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1)}));
  queue_setup();
  EXPECT_EQ(std::memcmp(hw_phys_ptr(buf(0), 8), again, 8), 0);
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1)}));
}

// A control write: the OUT data stage fills a packet-padded Control-Data
// TRB and the status is a zero-length IN from a Status-3 TRB.
TEST_F(UsbDcdModel, ControlWriteDataLandsInTheDataTrb) {
  enumerate_ready();
  const uint8_t write[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
  uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
  ASSERT_EQ(hw_usb_host_control_start(write, coding), 0);
  uint32_t len = 0;
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1), epe(0, 3, 1)}));
  put_trb(ring(0), buf(0), 64, kHwo | kLst | kIsp | kIoc | ctl(kDataTrb));
  start(0, ring(0));
  EXPECT_EQ(hw_usb_host_control_step(&len), HW_USB_NAK);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(trb_remaining(ring(0)), 57u);
  EXPECT_EQ(std::memcmp(hw_phys_ptr(buf(0), 7), coding, 7), 0);
  EXPECT_EQ(events(), (std::vector<Event>{epe(0, 1), epe(1, 3, 2)}));
  put_trb(ring(1), buf(1), 0, kHwo | kLst | kIsp | ctl(kStatus3));
  start(1, ring(1));
  EXPECT_EQ(hw_usb_host_control_step(&len), 0);
}

// Bulk OUT: the driver pads a 100-byte request to 512; a 60-byte short
// packet ends it with 452 left, as XferComplete. Without a TRB the host is
// NAKed (and, for bulk, hears nothing more).
TEST_F(UsbDcdModel, BulkOutShortPacketCompletesThePaddedTrb) {
  enumerate_ready();
  events();
  ep_config(2, 512, 2, false);
  uint8_t data[600];
  for (uint32_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)i;
  EXPECT_EQ(hw_usb_host_out(1, data, 60, 0), HW_USB_NAK);
  put_trb(ring(2), buf(2), 512, kHwo | kLst | kIsp | kIoc | kCsp | ctl(kNormal));
  start(2, ring(2));
  EXPECT_EQ(hw_usb_host_out(1, data, 60, 0), 60);
  EXPECT_EQ(trb_remaining(ring(2)), 452u);
  EXPECT_EQ(std::memcmp(hw_phys_ptr(buf(2), 60), data, 60), 0);
  EXPECT_EQ(events(), (std::vector<Event>{epe(2, 1)}));

  // Two TRBs of 512 and 600 bytes sent: the second TRB runs out after 88
  // more bytes than the first held; the host keeps the rest.
  put_trb(ring(2, 0), buf(2), 512, kHwo | kIoc | kCsp | ctl(kNormal));
  put_trb(ring(2, 1), buf(2) + 512, 512, kHwo | kIoc | kCsp | ctl(kNormal));
  start(2, ring(2));
  EXPECT_EQ(hw_usb_host_out(1, data, 600, 0), 600);
  EXPECT_EQ(trb_remaining(ring(2, 0)), 0u);
  EXPECT_EQ(trb_remaining(ring(2, 1)), 512u - 88u);
  EXPECT_EQ(events(), (std::vector<Event>{epe(2, 2), epe(2, 2)}));
  ep_cmd(2, 4);
  EXPECT_EQ(hw_usb_host_out(1, data, 1, 0), HW_USB_STALL);
}

// Bulk IN as the driver writes it (no IOC, no LST): the host takes the
// data, follows the Link TRB back to the ring start and the controller
// raises no event. A 512-byte TRB and its zero-length TRB form one
// transfer; the host is NAKed when the ring holds nothing more, and an
// Update Transfer tells it there is.
TEST_F(UsbDcdModel, BulkInFollowsTheLinkAndRaisesNoEvents) {
  enumerate_ready();
  events();
  ep_config(3, 512, 2, false);
  auto *src = static_cast<uint8_t *>(hw_phys_ptr(buf(3), 1024));
  for (int i = 0; i < 1024; i++) src[i] = (uint8_t)(i * 7);
  put_trb(ring(3, 0), buf(3), 512, kHwo | ctl(kNormal));
  put_trb(ring(3, 1), 0, 0, kHwo | ctl(kNormal));  // the zero-length TRB
  put_trb(ring(3, 2), ring(3), 0, kHwo | ctl(kLinkTrb));
  start(3, ring(3));
  uint8_t got[2048];
  int done = 0;
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 512);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(std::memcmp(got, src, 512), 0);
  EXPECT_FALSE(trb_hwo(ring(3, 0)));
  EXPECT_FALSE(trb_hwo(ring(3, 1)));
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), HW_USB_NAK);

  put_trb(ring(3, 0), buf(3) + 512, 100, kHwo | ctl(kNormal));
  notes.clear();
  ep_cmd(3, 7);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].second, 0x81u);
  EXPECT_EQ(hw_usb_host_in(1, got, 0, &done), 0);  // a zero-length read takes nothing
  EXPECT_EQ(hw_usb_host_in(1, got, sizeof got, &done), 100);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(std::memcmp(got, src + 512, 100), 0);
  EXPECT_TRUE(events().empty());
}

// Suspend with SUSPHY set puts the PHY into L2 (power event bit 4 on
// 0x4A); resume takes it out (bit 5, and the asynchronous line 0xA8).
// The status bits clear when written back.
TEST_F(UsbDcdModel, SuspendPhyL2AndPowerEvents) {
  enumerate_ready();
  const uint32_t pwr = hw_intc_raise_count(HW_USB_PWR_EVT_IRQ), async = hw_intc_raise_count(HW_USB_ASYNC_IRQ);
  const uint32_t status = HW_USB_WRAPPER_BASE + HW_USB_WRAP_PWR_EVT_STATUS;
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  EXPECT_EQ(hw_read32(status), 0u);  // SUSPHY clear: the PHY stays up
  W(HW_USB_GUSB2PHYCFG, 1u << 6);
  EXPECT_EQ(hw_read32(status), 1u << 4);
  EXPECT_EQ(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_PHY_STATUS) & 0x10, 0u);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_PWR_EVT_IRQ), pwr + 1);
  hw_write32(status, 1u << 4);
  EXPECT_EQ(hw_read32(status), 0u);
  ASSERT_EQ(hw_usb_host_resume(), 0);
  EXPECT_EQ(hw_read32(status), 1u << 5);
  EXPECT_EQ(hw_read32(HW_USB_WRAPPER_BASE + HW_USB_WRAP_PHY_STATUS) & 0x38, 0x38u);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_PWR_EVT_IRQ), pwr + 2);
  EXPECT_EQ(hw_intc_raise_count(HW_USB_ASYNC_IRQ), async + 1);
}

// DCTL link-state request 8 wakes the host only from U3.
TEST_F(UsbDcdModel, RemoteWakeupRequestInU3WakesTheHost) {
  enumerate_ready();
  events();
  W(HW_USB_DCTL, 1u << 31 | 8u << 5);  // in U0: nothing
  EXPECT_TRUE(notes.empty() || notes.back().first != HW_USB_HOST_EVT_REMOTE_WAKEUP);
  W(HW_USB_DCTL, 1u << 31);
  ASSERT_EQ(hw_usb_host_suspend(), 0);
  W(HW_USB_DEVTEN, kAllDevEvents | 8);
  notes.clear();
  W(HW_USB_DCTL, 1u << 31 | 8u << 5);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first, HW_USB_HOST_EVT_REMOTE_WAKEUP);
  EXPECT_EQ((R(HW_USB_DSTS) >> 18) & 0xF, HW_USB_LINK_U0);
  EXPECT_EQ(events(), (std::vector<Event>{dev(6, 3), dev(3, 0)}));
}

TEST_F(UsbDcdModel, ControlCommandReportsTheBus) {
  hw_usb_dcd_register_control_commands();
  enumerate_ready();
  W(HW_USB_DCFG, 5u << 3);
  const std::string reply = control::execute("usbdcd");
  for (const char *member : {"\"vbus\":1", "\"run_stop\":1", "\"on_bus\":1", "\"link\":0", "\"address\":5"})
    EXPECT_NE(reply.find(member), std::string::npos) << member << " in " << reply;
}

// A TRB or event buffer the firmware points outside RAM (here: at the
// controller's own registers) is no TRB and takes no event; the model
// neither hangs nor writes there.
TEST_F(UsbDcdModel, DmaOutsideRamIsIgnored) {
  enumerate_ready();
  events();
  ep_config(2, 512, 2, false);
  start(2, HW_USB_DCD_BASE + HW_USB_DCFG);
  uint8_t data[8] = {};
  EXPECT_EQ(hw_usb_host_out(1, data, 8, 0), HW_USB_NAK);
  W(HW_USB_GEVNTADRLO(0), HW_USB_DCD_BASE + 0x100);
  ASSERT_EQ(hw_usb_host_reset(), 0);
  hw_usb_dcd_info info;
  hw_usb_dcd_get_info(&info);
  EXPECT_EQ(info.events_dropped, 2u);
  EXPECT_EQ(R(HW_USB_GEVNTCOUNT(0)), 0u);
}

// The clock controller's block reset returns the controller to power-on
// state and takes it off the bus.
TEST_F(UsbDcdModel, BlockResetReturnsTheControllerToPowerOn) {
  enumerate_ready();
  W(HW_USB_DCFG, 0x7u << 3);
  notes.clear();
  hw_write32(HW_GCC_BASE + HW_USB_GCC_BLOCK_RESET, 1);
  hw_write32(HW_GCC_BASE + HW_USB_GCC_BLOCK_RESET, 0);
  EXPECT_EQ(R(HW_USB_DCFG), 0u);
  EXPECT_EQ(R(HW_USB_DCTL), 0u);
  EXPECT_EQ(R(HW_USB_GEVNTCOUNT(0)), 0u);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first, HW_USB_HOST_EVT_PULLUP);
  EXPECT_EQ(notes.back().second, 0u);
  EXPECT_EQ(hw_usb_host_reset(), HW_USB_GONE);
}

}  // namespace
