// A UART of the booted image opened and closed twice over: each open
// registers the port's line through the interrupt controller (a looped
// back line answers through it), each close leaves the line deregistered.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>

#include "ClockDriver.h"
#include "DALSys.h"
#include "dal_uart.h"
#include "hw/uart.h"
#include "in_process_image.h"
#include "icbarb.h"
#include "intc_dal.h"
#include "tlmm.h"
#include "tlmm_dal.h"
#include "uart_board.h"
#include "uart_clock.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

// The second UART: no client of the image opens it.
constexpr uint32_t kDevice = 0x2001001;

uint32_t line_enabled(DalDeviceHandle *intc) {
  uint32_t on = 2;
  EXPECT_EQ(0, intc->table[INTC_SLOT_IS_ENABLED](reinterpret_cast<uintptr_t>(intc), HW_UART1_IRQ,
                                                  reinterpret_cast<uintptr_t>(&on), 0));
  return on;
}

uart_device *second_uart() {
  uart_device_config cfg{};
  cfg.device_id = kDevice;
  cfg.controller_type = 1;
  return uart_device_init(&cfg);
}

// 8 bits, no parity, one stop bit, automatic receive-ready.
uart_open_config open_at(uint32_t rate) { return {rate, 1, 8, 2, UART_RTS_AUTO, 0}; }

// Up to `want` bytes from the port, waiting up to about two seconds.
std::string read_bytes(uart_device *d, size_t want) {
  std::string got;
  for (int i = 0; i < 2000 && got.size() < want; i++) {
    uint8_t buf[64];
    uint32_t n = 0, overruns = 0;
    if (DalUart_Read(d, buf, sizeof buf, &n, &overruns) == UART_SUCCESS && n)
      got.append(reinterpret_cast<char *>(buf), n);
    else
      zelt_sleep(1);
  }
  return got;
}

TEST(UartImage, EachOpenRegistersTheLineAndEachCloseTakesItBack) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &intc));
    uart_device *d = second_uart();
    ASSERT_NE(nullptr, d);
    const uart_open_config oc = open_at(115200);
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(UART_SUCCESS, DalUart_Open(d, &oc)) << round;
      EXPECT_EQ(1u, line_enabled(intc)) << round;
      ASSERT_EQ(UART_SUCCESS, DalUart_LoopbackSet(d, 1));
      const std::string sent = "ping " + std::to_string(round);
      uint32_t accepted = 0;
      ASSERT_EQ(UART_SUCCESS, DalUart_Write(d, reinterpret_cast<const uint8_t *>(sent.data()),
                                            (uint32_t)sent.size(), &accepted));
      EXPECT_EQ(sent.size(), accepted);
      EXPECT_EQ(sent, read_bytes(d, sent.size())) << round;
      DalUart_Close(d);
      EXPECT_EQ(0u, line_enabled(intc)) << round;
    }
    DalUart_DeInit(d);
    DAL_DeviceDetach(intc);
  }));
}

// An open port holds the serial block's bus-interface clock as well as its
// core clock, and both vote their sources as suppressible: the port keeps
// them while the processor runs, not through its deep sleep. Close lets
// the bus-interface clock go again.
TEST(UartImage, OpenHoldsTheBusInterfaceClockAsASuppressibleUser) {
  EXPECT_EQ(0, run_in_process_image([] {
    ClockDriverContext &c = Clock_Context();
    ClockNode *ahb = nullptr, *core = nullptr;
    ASSERT_EQ(CLOCK_SUCCESS, Clock_FindClock(c, "gcc_blsp1_ahb_clk", &ahb));
    ASSERT_EQ(CLOCK_SUCCESS, Clock_FindClock(c, "gcc_blsp1_uart2_apps_clk", &core));
    ASSERT_NE(nullptr, ahb->domain);
    const auto counts = [&c](const ClockNode *n) {
      ClockLock l(c);
      return std::array<uint32_t, 3>{n->refs, n->domain->ref_required, n->domain->ref_suppressible};
    };
    const auto ahb_before = counts(ahb);
    uart_device *d = second_uart();
    ASSERT_NE(nullptr, d);
    const uart_open_config oc = open_at(115200);
    ASSERT_EQ(UART_SUCCESS, DalUart_Open(d, &oc));
    for (const ClockNode *n : {ahb, core}) {
      const auto now = counts(n);
      EXPECT_GE(now[0], 1u) << n->name;
      EXPECT_GE(now[2], 1u) << n->name;
      EXPECT_EQ(n == ahb ? ahb_before[1] : 0u, now[1]) << n->name << ": no required vote";
    }
    EXPECT_EQ(ahb_before[0] + 1, counts(ahb)[0]);
    DalUart_Close(d);
    EXPECT_EQ(ahb_before, counts(ahb));
    EXPECT_EQ(0u, counts(core)[0]);
    DalUart_DeInit(d);
  }));
}

// Closing while a looped-back burst is still coming in, at different
// points of it: the line's deferred handler may be queued or running as
// the close takes the interrupt record down. Nothing of it is left behind:
// the port opens again and answers.
TEST(UartImage, CloseInTheMiddleOfABurstWaitsForTheDeferredHandler) {
  EXPECT_EQ(0, run_in_process_image([] {
    uart_device *d = second_uart();
    ASSERT_NE(nullptr, d);
    const uart_open_config oc = open_at(921600);
    const std::string burst(512, 'x');
    for (int round = 0; round < 20; round++) {
      ASSERT_EQ(UART_SUCCESS, DalUart_Open(d, &oc)) << round;
      ASSERT_EQ(UART_SUCCESS, DalUart_LoopbackSet(d, 1));
      uint32_t accepted = 0;
      ASSERT_EQ(UART_SUCCESS, DalUart_Write(d, reinterpret_cast<const uint8_t *>(burst.data()),
                                            (uint32_t)burst.size(), &accepted));
      zelt_sleep((uint32_t)round % 3);  // close at different points of the burst
      DalUart_Close(d);
    }
    // The port still works after all that.
    ASSERT_EQ(UART_SUCCESS, DalUart_Open(d, &oc));
    ASSERT_EQ(UART_SUCCESS, DalUart_LoopbackSet(d, 1));
    uint32_t accepted = 0;
    ASSERT_EQ(UART_SUCCESS, DalUart_Write(d, reinterpret_cast<const uint8_t *>("end"), 3, &accepted));
    EXPECT_EQ("end", read_bytes(d, 3));
    DalUart_Close(d);
    DalUart_DeInit(d);
  }));
}

int32_t tlmm_call(DalDeviceHandle *h, uint32_t s, uintptr_t a, uintptr_t b = 0) {
  return h->table[s](reinterpret_cast<uintptr_t>(h), a, b, 0);
}

// The port's four pins are the pin controller's by name while it is open
// (nobody else gets them), run the controller's function with their
// direction, and are free again after each close.
TEST(UartImage, OpenClaimsTheNamedPinsAndCloseGivesThemBack) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *tlmm = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &tlmm));
    struct Pin {
      const char *name;
      uint32_t pin, direction;
    };
    const Pin pins[] = {{"blsp_uart_tx[2]", 36, 1}, {"blsp_uart_rx[2]", 37, 0},
                        {"blsp_uart_cts_n[2]", 38, 0}, {"blsp_uart_rfr_n[2]", 39, 1}};
    uart_device *d = second_uart();
    ASSERT_NE(nullptr, d);
    const uart_open_config oc = open_at(115200);
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(UART_SUCCESS, DalUart_Open(d, &oc)) << round;
      for (const Pin &p : pins) {
        uint32_t id = 0;
        EXPECT_EQ(-1, tlmm_call(tlmm, TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>(p.name),
                                reinterpret_cast<uintptr_t>(&id)))
            << p.name;
        uint32_t word = 0;
        ASSERT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_CURRENT, p.pin, reinterpret_cast<uintptr_t>(&word)));
        EXPECT_EQ(1u, word & 0xFu) << p.name;
        EXPECT_EQ(p.direction, TLMM_GPIO_DIR(word)) << p.name;
      }
      DalUart_Close(d);
      for (const Pin &p : pins) {
        uint32_t id = 0;
        ASSERT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>(p.name),
                               reinterpret_cast<uintptr_t>(&id)))
            << p.name << " round " << round;
        EXPECT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_ID_RELEASE, id));
      }
    }
    // A pin someone else holds fails the open, and the pins claimed before
    // it are given back.
    uint32_t held = 0;
    ASSERT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>("blsp_uart_cts_n[2]"),
                           reinterpret_cast<uintptr_t>(&held)));
    EXPECT_EQ(UART_ERROR, DalUart_Open(d, &oc));
    uint32_t tx = 0;
    EXPECT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_GET_ID_BY_NAME, reinterpret_cast<uintptr_t>(pins[0].name),
                           reinterpret_cast<uintptr_t>(&tx)));
    EXPECT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_ID_RELEASE, tx));
    EXPECT_EQ(0, tlmm_call(tlmm, TLMM_SLOT_ID_RELEASE, held));
    EXPECT_EQ(UART_SUCCESS, DalUart_Open(d, &oc));
    DalUart_Close(d);
    DalUart_DeInit(d);
    DAL_DeviceDetach(tlmm);
  }));
}

// The board's bus vote, switched on: the arbiter has the route from the
// serial block's master to memory, the rate step's vote lands on that
// master, and the teardown takes it back.
TEST(UartImage, BoardBusVoteReachesTheArbiterWhenSwitchedOn) {
  EXPECT_EQ(0, run_in_process_image([] {
    const uart_board::DeviceProps *dev = uart_board::device_props(kDevice);
    ASSERT_NE(nullptr, dev);
    ASSERT_NE(nullptr, dev->clock);
    EXPECT_EQ(0u, dev->clock->vote_enable) << "the board leaves the vote off";
    uart_board::ClockProps props = *dev->clock;
    props.vote_enable = 1;
    const icb_arb_node *blsp = icb_arb_node_find(1, props.pnoc_master);
    ASSERT_NE(nullptr, blsp);
    // Over the arbiter's three request classes.
    const auto ab_of = [&] { return blsp->ab_sum[0] + blsp->ab_sum[1] + blsp->ab_sum[2]; };
    const uint64_t ab_before = ab_of();

    uart_clock_record *r = nullptr;
    ASSERT_EQ(0, uart_clock_setup(&r, &props));
    ASSERT_NE(nullptr, r->pnoc_client);
    EXPECT_EQ(nullptr, r->bimc_client);
    constexpr uint32_t kHz = 7372800, kCrystal = 19200000;
    const uint32_t k = std::gcd(kHz, kCrystal);
    ASSERT_EQ(0, uart_clock_set_rate(r, kHz, kHz / k, kCrystal / k * 16));
    EXPECT_EQ(ab_before + props.pnoc_ab, ab_of());
    uart_clock_teardown(r);
    EXPECT_EQ(ab_before, ab_of());
  }));
}

}  // namespace
