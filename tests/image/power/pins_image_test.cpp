// The pin controller and the GPIO interrupt controller on the booted
// image's board: the shared record "DALTLMM" filled from the board's sleep
// words, pins by the platform group's names, a port, groups checked whole,
// the interrupt controller's direct lines and crystal vote; and bad input
// from a module (ids it was not given, pins beyond the controllers) is
// refused with -1 while the image runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "DALGlbCtxt.h"
#include "DALSys.h"
#include "ULogCore.h"
#include "ULogFront.h"
#include "gpioint.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "npa.h"
#include "plix.h"
#include "plix_gpioint.h"
#include "plix_tlmm.h"
#include "tiny_module.h"
#include "tlmm.h"
#include "tlmm_dal.h"
#include "zelt.h"

namespace {

int32_t slot(DalDeviceHandle *h, uint32_t n, uintptr_t a, uintptr_t b = 0, uintptr_t c = 0) {
  return h->table[n](reinterpret_cast<uintptr_t>(h), a, b, c);
}
template <typename T>
uintptr_t addr(T *p) {
  return reinterpret_cast<uintptr_t>(p);
}

std::string log_text(const char *name) {
  static char buf[8192];
  buf[0] = 0;
  ulog_text_snapshot(ULogCore_FindLog(name), buf, sizeof buf);
  return buf;
}

// The active request of the client `name` on a resource, -1 when it has none.
long long request_of(const char *resource, const char *name) {
  npa_resource *r = npa_find_resource(resource);
  for (npa_client *c = r ? r->clients : nullptr; c; c = c->next)
    if (c->name && std::strcmp(c->name, name) == 0) return (long long)NPA_ACTIVE_REQUEST(c).state;
  return -1;
}

void count_isr(uintptr_t ctx) { ++*reinterpret_cast<std::atomic<int> *>(ctx); }

void pin_controller() {
  // The record every processor shares: ready, pins 0-3 asleep pulled down.
  void *rec = nullptr;
  ASSERT_EQ(0, DALGLBCTXT_FindCtxt("DALTLMM", &rec));
  ASSERT_NE(nullptr, rec);
  const auto *bytes = static_cast<const uint8_t *>(rec);
  uint32_t ready = 0;
  std::memcpy(&ready, bytes + 4, 4);
  EXPECT_EQ(1u, ready);
  EXPECT_EQ(1u, bytes[48 + 8 * 2 + 2]) << "pin 2's inactive pull";

  DalDeviceHandle *h = nullptr;
  ASSERT_EQ(0, DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &h));
  uint32_t word = 0;
  ASSERT_EQ(0, slot(h, TLMM_SLOT_GET_INACTIVE, 3, addr(&word)));
  EXPECT_EQ(TLMM_GPIO_CFG(3, 0, 0, 1, 0) | (TLMM_VALUE_LOW << 21), word);

  // Names: the platform's own group and its second device; an unknown name
  // and a second claim are refused.
  uint32_t id63 = 0, id61 = 0, other = 7;
  ASSERT_EQ(0, slot(h, TLMM_SLOT_GET_ID_BY_NAME, addr("TLMM_GPIO_63"), addr(&id63)));
  EXPECT_EQ(63u, id63 & 0xFFFFu);
  EXPECT_EQ(-1, slot(h, TLMM_SLOT_GET_ID_BY_NAME, addr("TLMM_GPIO_63"), addr(&other)));
  EXPECT_EQ(0u, other);
  EXPECT_NE(std::string::npos, log_text("TLMM Log").find("GPIO ID for GPIO 63 is already allocated"));
  EXPECT_EQ(-1, slot(h, TLMM_SLOT_GET_ID_BY_NAME, addr("TLMM_GPIO_99"), addr(&other)));
  ASSERT_EQ(0, slot(h, TLMM_SLOT_GET_ID_BY_NAME, addr("TLMM_GPIO_61"), addr(&id61)));
  EXPECT_EQ(61, TLMM_GpioIdPin(id61));

  // User settings over the named pin's default word (an input pulled up):
  // output, no pull; driven high through the id; then its inactive form.
  const TlmmUserSettings out{1, 0, 2};
  ASSERT_EQ(0, slot(h, TLMM_SLOT_ID_USER_CONFIG, id63, addr(&out)));
  EXPECT_TRUE(hw_gpio_is_output(63));
  ASSERT_EQ(0, slot(h, TLMM_SLOT_ID_OUT, id63, 1));
  EXPECT_EQ(1, hw_gpio_level(63));
  TlmmPinStatus st{};
  ASSERT_EQ(0, slot(h, TLMM_SLOT_STATUS, 63, addr(&st)));
  EXPECT_EQ(63u, st.pin);
  EXPECT_EQ(1u, st.output_enable);
  EXPECT_EQ(2u, st.drive);
  ASSERT_EQ(0, slot(h, TLMM_SLOT_ID_CONFIG_INACTIVE, id63));
  uint32_t active = 9;
  ASSERT_EQ(0, slot(h, TLMM_SLOT_ACTIVE, 63, addr(&active)));
  EXPECT_EQ(0u, active);
  EXPECT_EQ(0, slot(h, TLMM_SLOT_ID_RELEASE, id63));
  EXPECT_EQ(0, slot(h, TLMM_SLOT_ID_RELEASE, id61));
  EXPECT_EQ(-1, slot(h, TLMM_SLOT_ID_RELEASE, id61)) << "released already";

  // Port 0: function 1 on pin 100's pad, and back.
  ASSERT_EQ(0, slot(h, TLMM_SLOT_PORT, 0, 1));
  EXPECT_EQ(1u << HW_GPIO_CFG_FUNC_SHIFT, hw_gpio_config(100) & HW_GPIO_CFG_FUNC_MASK);
  ASSERT_EQ(0, slot(h, TLMM_SLOT_PORT, 0, 0));
  EXPECT_EQ(0u, hw_gpio_config(100) & HW_GPIO_CFG_FUNC_MASK);
  EXPECT_EQ(-1, slot(h, TLMM_SLOT_PORT, 5, 1)) << "no such port";

  // A group is checked whole: one pin beyond the count and none is applied.
  const TlmmGpioConfig group[] = {TLMM_GPIO_CFG(101, 0, 1, 0, 0) | (TLMM_VALUE_HIGH << 21),
                                  TLMM_GPIO_CFG(128, 0, 1, 0, 0)};
  EXPECT_EQ(-1, slot(h, TLMM_SLOT_CONFIG_GROUP, 1, addr(group), 2));
  EXPECT_FALSE(hw_gpio_is_output(101));
  ASSERT_EQ(0, slot(h, TLMM_SLOT_CONFIG_GROUP, 1, addr(group), 1));
  EXPECT_EQ(1, hw_gpio_level(101));
  ASSERT_EQ(0, slot(h, TLMM_SLOT_OUT_GROUP, addr(group), 1, 0));
  EXPECT_EQ(0, hw_gpio_level(101));
  EXPECT_EQ(0, DAL_DeviceDetach(h));
}

void interrupt_controller() {
  // Two free direct lines: the first pins registered take them, the next
  // one goes to the summary interrupt and holds the crystal.
  std::atomic<int> hits{0};
  uint32_t pins[3] = {};
  uint32_t n = 0;
  for (uint32_t pin = 110; pin < 128 && n < 3; pin++) {
    if (GPIOIntr_RegisterIsr(pin, GPIOINT_TRIGGER_RISING, count_isr, addr(&hits)) != 0) continue;
    pins[n++] = pin;
    if (gpioint_direct_line(pin) < 0) break;
  }
  ASSERT_GE(n, 1u);
  const uint32_t summary = pins[n - 1];
  EXPECT_LT(gpioint_direct_line(summary), 0) << "the lines are taken";
  EXPECT_EQ(1, request_of("/xo/cxo", "tramp_gpio"));
  // Aimed at this processor (code 1: target field 0x20) and taken by the summary.
  EXPECT_EQ(0x20u | HW_GPIO_INTR_ROUTED, hw_read32(HW_GPIO_BASE + summary * HW_GPIO_STRIDE + HW_GPIO_INTR_CFG) &
                                            (HW_GPIO_INTR_TARGET_MASK | HW_GPIO_INTR_ROUTED));
  uint32_t on = 0;
  ASSERT_EQ(0, GPIOIntr_IsInterruptEnabled(summary, &on));
  EXPECT_EQ(1u, on);
  hw_gpio_drive(summary, 1);
  for (int i = 0; i < 100 && hits == 0; i++) zelt_sleep(1);
  EXPECT_EQ(1, hits);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(0, GPIOIntr_DeregisterIsr(pins[i], count_isr));
  hw_gpio_release(summary);
}

void bad_input_from_a_module() {
  EXPECT_EQ(0, testsupport::with_tiny_module(0x50494E53, "pins", "/datatx/pins.bin", [](rtos_module_instance *m) {
    auto *args = reinterpret_cast<uintptr_t *>(m->data_start);
    auto *cfg = reinterpret_cast<plix_tlmm_config *>(m->data_start + 512);
    auto *id = reinterpret_cast<uint32_t *>(m->data_start + 600);
    auto *word = reinterpret_cast<uint32_t *>(m->data_start + 640);
    *cfg = plix_tlmm_config{200, 0, 1, 0, 0};
    EXPECT_EQ(PLIX_TLMM_FAIL, rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, addr(cfg), addr(id), PLIX_NO_ARGS))
        << "a pin beyond the controller";
    *cfg = plix_tlmm_config{TLMM_PIN_COUNT, 0, 1, 0, 0};
    EXPECT_EQ(PLIX_TLMM_FAIL, rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, addr(cfg), addr(id), PLIX_NO_ARGS));
    for (uint32_t bad_id : {0u, 0x1234u, 0xFFFFFFFFu, 0x0001003Fu}) {
      args[0] = 1;
      EXPECT_EQ(-1, rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, bad_id, 63, m->data_start)) << bad_id;
      EXPECT_EQ(-1, rtos_module_kernel_call(PLIX_TLMM_REQ_CONFIG, bad_id, addr(cfg), PLIX_NO_ARGS)) << bad_id;
    }
    args[0] = addr(word);
    for (uint32_t gpio : {GPIOINT_PIN_COUNT, 500u, 0xFFFFFFFFu}) {
      EXPECT_EQ(-1, rtos_module_kernel_call(PLIX_GPIOINT_REQ_PENDING, 0, gpio, m->data_start)) << gpio;
      EXPECT_EQ(-1, rtos_module_kernel_call(PLIX_GPIOINT_REQ_ENABLE, 0, gpio, PLIX_NO_ARGS)) << gpio;
      EXPECT_EQ(-1, rtos_module_kernel_call(PLIX_GPIOINT_REQ_TRIGGER, 0, gpio, PLIX_NO_ARGS)) << gpio;
    }
    // And the module's own pin still works.
    *cfg = plix_tlmm_config{62, 0, 1, 0, 0};
    ASSERT_EQ(0, rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, addr(cfg), addr(id), PLIX_NO_ARGS));
    args[0] = 1;
    EXPECT_EQ(0, rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, *id, 62, m->data_start));
    EXPECT_EQ(1, hw_gpio_level(62));
  }));
  // The module's pin came back when it stopped; the drivers serve on.
  uint32_t again = 0;
  ASSERT_EQ(0, TLMM_GetGpioPinId(62, &again));
  EXPECT_EQ(0, TLMM_ReleaseGpioId(again));
}

TEST(PinsImage, SharedRecordNamesPortsLinesAndBadInput) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    pin_controller();
    interrupt_controller();
    bad_input_from_a_module();
  }));
}

}  // namespace
