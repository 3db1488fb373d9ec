// The interrupt controller through its device-access handle, over the
// controller model's registers: routines run on their line until they are
// unregistered, the register word's priority and trigger, the trigger
// round trip, software interrupts, the wake-up line, and every operation
// refusing the invalid id.
#include <gtest/gtest.h>

#include <atomic>

#include "DALProp.h"
#include "DALSys.h"
#include "hw/hw.h"
#include "intc_dal.h"
#include "intc_fixture.h"
#include "kernel_harness.h"

extern const DalPropInfoEntry intc_fixture_devcfg_table[];

namespace {

const InterruptInitEntry kInit[] = {{40, 0x30, "named_forty"}, {41, 0, "named_41"}, {INTC_INVALID_ID, 0, nullptr}};
const InterruptRegisterTable kRegs = {HW_GICD_BASE, 0, HW_GICC_BASE - HW_GICD_BASE, {0, 0}};

const DalDriverRecord *const kDrivers[] = {&intc_dal_driver};
const DalDriverList kList{1, kDrivers};

uint32_t soc_version(void *, uint32_t) { return 0x20130100u; }

std::atomic<int> g_hits{0};
std::atomic<uintptr_t> g_arg{0};
void isr(uintptr_t arg) {
  g_arg = arg;
  g_hits++;
}

void wait_hits(int n) {
  for (int i = 0; i < 100 && g_hits < n; i++) zelt_sleep(1);
}

int32_t slot(DalDeviceHandle *h, uint32_t s, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) {
  return h->table[s](reinterpret_cast<uintptr_t>(h), a, b, c);
}

// Runs body with an attached controller on a freshly powered board.
template <typename F>
void with_controller(F &&body) {
  EXPECT_EQ(0, ktest::run_in_kernel([&] {
    hw_board_init();
    static const int added = hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
    (void)added;
    DALSYS_SetPropertyInfoTable(intc_fixture_devcfg_table);
    DALSYS_Init();
    ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &h));
    g_hits = 0;
    body(h);
    EXPECT_EQ(0, DAL_DeviceDetach(h));
  }));
}

TEST(IntcDal, RoutinesRunOnTheirLineUntilUnregistered) {
  with_controller([](DalDeviceHandle *h) {
    constexpr uint32_t line = 57;
    ASSERT_EQ(0, intc_register(h, line, isr, 0x77));
    hw_intc_raise(line);
    wait_hits(1);
    EXPECT_EQ(1, g_hits.load());
    EXPECT_EQ(0x77u, g_arg.load());
    // Disabled, a raise waits; enabled again, it is taken.
    ASSERT_EQ(0, slot(h, INTC_SLOT_DISABLE, line));
    hw_intc_raise(line);
    zelt_sleep(5);
    EXPECT_EQ(1, g_hits.load());
    uint32_t out = 9;
    EXPECT_EQ(0, slot(h, INTC_SLOT_IS_PENDING, line, reinterpret_cast<uintptr_t>(&out)));
    EXPECT_EQ(0u, out) << "pending but not enabled";
    EXPECT_EQ(0, slot(h, INTC_SLOT_STATUS, line));
    ASSERT_EQ(0, slot(h, INTC_SLOT_ENABLE, line));
    wait_hits(2);
    EXPECT_EQ(2, g_hits.load());
    EXPECT_EQ(-1, slot(h, INTC_SLOT_STATUS, line)) << "taken: no longer pending";
    EXPECT_EQ(0, hsu_dal_interrupt_deregister(h, line));
    hw_intc_raise(line);
    zelt_sleep(5);
    EXPECT_EQ(2, g_hits.load());
    EXPECT_EQ(0, slot(h, INTC_SLOT_IS_ENABLED, line, reinterpret_cast<uintptr_t>(&out)));
    EXPECT_EQ(0u, out);
    hw_intc_clear(line);
  });
}

TEST(IntcDal, RegisterWordPriorityAndTrigger) {
  with_controller([](DalDeviceHandle *h) {
    uint32_t trig = 0;
    // Word 0 keeps the defaults (0xA0, level) and the table's priority.
    ASSERT_EQ(0, intc_register(h, 50, isr, 0));
    EXPECT_EQ(INTC_DEFAULT_PRIORITY, hw_intc_priority(50));
    EXPECT_EQ(0, slot(h, INTC_SLOT_GET_TRIGGER, 50, reinterpret_cast<uintptr_t>(&trig)));
    EXPECT_EQ(INTC_TRIGGER_LEVEL_HIGH, trig);
    ASSERT_EQ(0, intc_register(h, 40, isr, 0));
    EXPECT_EQ(0x30u, hw_intc_priority(40));
    // A falling edge reads back as an edge, a low level as a level.
    ASSERT_EQ(0, hsu_dal_interrupt_register(h, 51, isr, 0, INTC_WORD(0x60, INTC_TRIGGER_FALLING)));
    EXPECT_EQ(0x60u, hw_intc_priority(51));
    EXPECT_EQ(0, slot(h, INTC_SLOT_GET_TRIGGER, 51, reinterpret_cast<uintptr_t>(&trig)));
    EXPECT_EQ(INTC_TRIGGER_RISING, trig);
    ASSERT_EQ(0, slot(h, INTC_SLOT_SET_TRIGGER, 51, INTC_TRIGGER_LEVEL_LOW));
    EXPECT_EQ(0, slot(h, INTC_SLOT_GET_TRIGGER, 51, reinterpret_cast<uintptr_t>(&trig)));
    EXPECT_EQ(INTC_TRIGGER_LEVEL_HIGH, trig);

    // Setting the trigger of an enabled line keeps it enabled and drops an
    // edge latched before (interrupts off, so nothing is taken meanwhile).
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    hw_intc_raise(51);
    ASSERT_EQ(0, slot(h, INTC_SLOT_SET_TRIGGER, 51, INTC_TRIGGER_RISING));
    EXPECT_TRUE(hw_intc_is_enabled(51));
    EXPECT_FALSE(hw_intc_is_pending(51));
    rtos_interrupt_control(prev);

    uint32_t id = 0;
    EXPECT_EQ(0, slot(h, INTC_SLOT_FIND_BY_NAME, reinterpret_cast<uintptr_t>("named_41"),
                      reinterpret_cast<uintptr_t>(&id)));
    EXPECT_EQ(41u, id);
    EXPECT_EQ(-1, slot(h, INTC_SLOT_FIND_BY_NAME, reinterpret_cast<uintptr_t>("nope"),
                       reinterpret_cast<uintptr_t>(&id)));
    EXPECT_EQ(INTC_INVALID_ID, id);
    for (uint32_t l : {40u, 50u, 51u}) EXPECT_EQ(0, hsu_dal_interrupt_deregister(h, l));
  });
}

TEST(IntcDal, TriggerSendsSoftwareInterruptsBelowSixteenAndSetsPendingAbove) {
  with_controller([](DalDeviceHandle *h) {
    ASSERT_EQ(0, intc_register(h, 5, isr, 5));
    ASSERT_EQ(0, slot(h, INTC_SLOT_TRIGGER, 5));
    wait_hits(1);
    EXPECT_EQ(5u, g_arg.load());
    const uint32_t before = hw_intc_raise_count(40);
    ASSERT_EQ(0, slot(h, INTC_SLOT_DISABLE, 40));
    ASSERT_EQ(0, slot(h, INTC_SLOT_TRIGGER, 40));
    EXPECT_TRUE(hw_intc_is_pending(40));
    EXPECT_EQ(before, hw_intc_raise_count(40)) << "the pending bit, not a raise";
    uint32_t any = 0;
    EXPECT_EQ(0, slot(h, INTC_SLOT_ANY_PENDING, reinterpret_cast<uintptr_t>(&any)));
    EXPECT_EQ(0u, any) << "a disabled line is not offered";
    ASSERT_EQ(0, slot(h, INTC_SLOT_CLEAR, 40));
    EXPECT_FALSE(hw_intc_is_pending(40));
    ASSERT_EQ(0, slot(h, INTC_SLOT_ENABLE, 40));
    EXPECT_EQ(0, hsu_dal_interrupt_deregister(h, 5));
  });
}

TEST(IntcDal, InvalidIdsAndArgumentsAnswerMinusOne) {
  with_controller([](DalDeviceHandle *h) {
    uint32_t out = 0;
    const auto o = reinterpret_cast<uintptr_t>(&out);
    const IntcRoutine rt{isr, 0};
    const auto r = reinterpret_cast<uintptr_t>(&rt);
    for (uint32_t id : {INTC_INVALID_ID, 64u, HW_IRQ_LINES}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(-1, slot(h, INTC_SLOT_REGISTER, id, r, 0));
      for (uint32_t s : {INTC_SLOT_UNREGISTER, INTC_SLOT_CLEAR, INTC_SLOT_ENABLE, INTC_SLOT_DISABLE,
                         INTC_SLOT_TRIGGER, INTC_SLOT_CLEAR_ALT, INTC_SLOT_STATUS})
        EXPECT_EQ(-1, slot(h, s, id)) << s;
      EXPECT_EQ(-1, slot(h, INTC_SLOT_SET_TRIGGER, id, INTC_TRIGGER_RISING));
      for (uint32_t s : {INTC_SLOT_IS_PENDING, INTC_SLOT_IS_ENABLED, INTC_SLOT_GET_TRIGGER})
        EXPECT_EQ(-1, slot(h, s, id, o)) << s;
      EXPECT_EQ(-1, slot(h, INTC_SLOT_MAP_MPM, id, 3));
    }
    EXPECT_EQ(-1, intc_register(h, 30, nullptr, 0));
    EXPECT_EQ(-1, slot(h, INTC_SLOT_REGISTER, 30, 0, 0));
    EXPECT_EQ(-1, slot(h, INTC_SLOT_RESERVED, 30));
    EXPECT_EQ(-1, intc_register(nullptr, 30, isr, 0));
    EXPECT_EQ(0, slot(h, INTC_SLOT_SAVE, 1));
  });
}

// The pending query and the registration calls answer only through a
// handle of the interrupt controller: on the real driver (nothing pending
// after the line is cleared), through a stand-in table that shows what
// reaches slots 9, 10 and 22, and -1 for the handles that are not the
// controller's (whose slots are other operations).
int32_t fake_any_pending(uintptr_t h, uintptr_t out, uintptr_t third, uintptr_t) {
  *reinterpret_cast<uint32_t *>(out) = 1;
  return third == 1 && h ? 7 : -7;
}
int32_t fake_registration(uintptr_t, uintptr_t line, uintptr_t, uintptr_t) { return line == 30 ? 7 : -7; }

TEST(IntcDal, AnyPendingQueryAndRegistrationNeedAControllerHandle) {
  with_controller([](DalDeviceHandle *h) {
    uint32_t any = 5;
    EXPECT_EQ(0, dal_interrupt_is_any_pending(h, &any));
    EXPECT_EQ(0u, any);
  });
  DalOp table[INTC_SLOT_COUNT] = {};
  table[INTC_SLOT_ANY_PENDING] = fake_any_pending;
  table[INTC_SLOT_REGISTER] = table[INTC_SLOT_UNREGISTER] = fake_registration;
  struct Case {
    const char *what;
    uint32_t device_id;
    bool context;
    int32_t want;
    uint32_t answer;
  };
  for (const Case &k : {Case{"controller", DALDEVICEID_INTC, true, 7, 1}, Case{"I2C bus", 0x02000021u, true, -1, 9},
                        Case{"no device context", DALDEVICEID_INTC, false, -1, 9}}) {
    DalDeviceContext dev{};
    dev.device_id = k.device_id;
    DalClientContext client{};
    client.device_context = k.context ? &dev : nullptr;
    DalDeviceHandle h{DAL_DEVICE_HANDLE_ID, table, &client};
    uint32_t answer = 9;
    EXPECT_EQ(k.want, dal_interrupt_is_any_pending(&h, &answer)) << k.what;
    EXPECT_EQ(k.answer, answer) << k.what;
    EXPECT_EQ(k.want, hsu_dal_interrupt_register(&h, 30, isr, 0, INTC_WORD(0, INTC_TRIGGER_RISING))) << k.what;
    EXPECT_EQ(k.want, hsu_dal_interrupt_deregister(&h, 30)) << k.what;
  }
  uint32_t answer = 9;
  EXPECT_EQ(-1, dal_interrupt_is_any_pending(nullptr, &answer));
  EXPECT_EQ(-1, hsu_dal_interrupt_deregister(nullptr, 30));
}

}  // namespace

const InterruptConfigData g_test_intc_config = {0, 64, kInit, &kRegs};
