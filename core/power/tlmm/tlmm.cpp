// The pin controller's driver, least form (tlmm.h). Allocation records are
// made at TLMM_DeviceInit and live for the run; an id is held from allocation to
// release. The register layout is the GPIO model's (hw/gpio.h).
#include "tlmm.h"

#include "hw/gpio.h"
#include "hw/hw.h"
#include "zelt.h"

namespace {

constexpr uint32_t kIdPinShift = 8, kIdPinMask = 0xFFu;

struct PinRecord {
  uint32_t id;        // 0: free
  TlmmGpioConfig inactive;  // the low-power configuration word
  bool active;        // in its active configuration since the last enable-1 configure
};

PinRecord g_pin[TLMM_PIN_COUNT];
uint32_t g_counter;
zelt_mutex_t g_lock;
bool g_ready;

uint32_t reg(uint32_t pin, uint32_t off) { return HW_GPIO_BASE + pin * HW_GPIO_STRIDE + off; }

// The pin an id names, when its record holds exactly that id.
int pin_of(uint32_t id) {
  if (!id) return -1;
  const uint32_t pin = (~(id >> kIdPinShift)) & kIdPinMask;
  return pin < TLMM_PIN_COUNT && g_pin[pin].id == id ? (int)pin : -1;
}

// The word into the pin's registers: its output level first when the word
// gives one, then pull, function, drive and output enable.
void write_word(uint32_t pin, TlmmGpioConfig word) {
  const uint32_t value = TLMM_GPIO_VALUE(word);
  if (value == TLMM_VALUE_LOW || value == TLMM_VALUE_HIGH)
    hw_write32(reg(pin, HW_GPIO_IO), value == TLMM_VALUE_HIGH ? HW_GPIO_IO_OUT : 0);
  uint32_t cfg = TLMM_GPIO_PULL(word) & HW_GPIO_CFG_PULL_MASK;
  cfg |= ((word & 0xFu) << HW_GPIO_CFG_FUNC_SHIFT) & HW_GPIO_CFG_FUNC_MASK;
  cfg |= (TLMM_GPIO_DRIVE(word) << HW_GPIO_CFG_DRIVE_SHIFT) & HW_GPIO_CFG_DRIVE_MASK;
  if (TLMM_GPIO_DIR(word)) cfg |= HW_GPIO_CFG_OE;
  hw_write32(reg(pin, HW_GPIO_CFG), cfg);
}

}  // namespace

extern "C" {

void TLMM_DeviceInit(void) {
  if (g_ready) return;
  if (zelt_pimutex_init(&g_lock) != 0) return;
  for (uint32_t pin = 0; pin < TLMM_PIN_COUNT; ++pin)
    g_pin[pin] = PinRecord{0, TLMM_GPIO_CFG(pin, 0, 0, 0, 0) | (TLMM_VALUE_LOW << 21), false};
  g_ready = true;
}

int TLMM_GetGpioPinId(uint32_t pin, uint32_t *id) {
  if (!id) return -1;
  *id = 0;
  TLMM_DeviceInit();
  if (pin >= TLMM_PIN_COUNT || !g_ready) return -1;
  zelt_pimutex_guard g(&g_lock);
  if (g_pin[pin].id) return -1;  // allocated to another entity
  g_counter = (g_counter + 1) & 0xFFu;
  if (!g_counter) g_counter = 1;
  g_pin[pin].id = g_counter | ((~pin) & kIdPinMask) << kIdPinShift;
  *id = g_pin[pin].id;
  return 0;
}

int TLMM_GpioIdPin(uint32_t id) { return g_ready ? pin_of(id) : -1; }

int TLMM_ReleaseGpioId(uint32_t id) {
  if (!g_ready) return -1;
  zelt_pimutex_guard g(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  g_pin[pin].id = 0;
  return 0;
}

int TLMM_ConfigGpioId(uint32_t id, TlmmGpioConfig word) {
  if (!g_ready) return -1;
  zelt_pimutex_guard g(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0 || TLMM_GPIO_PIN(word) != (uint32_t)pin) return -1;
  write_word((uint32_t)pin, word);
  g_pin[pin].active = true;
  return 0;
}

int TLMM_GpioIdIn(uint32_t id, uint32_t *level) {
  const int pin = g_ready ? pin_of(id) : -1;
  return pin < 0 ? -1 : TLMM_GpioIn((uint32_t)pin, level);
}

int TLMM_GpioIdOut(uint32_t id, uint32_t value) {
  if (!g_ready) return -1;
  zelt_pimutex_guard g(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  const uint32_t cfg = hw_read32(reg((uint32_t)pin, HW_GPIO_CFG));
  hw_write32(reg((uint32_t)pin, HW_GPIO_IO), value == 1 ? HW_GPIO_IO_OUT : 0);
  hw_write32(reg((uint32_t)pin, HW_GPIO_CFG), cfg | HW_GPIO_CFG_OE);
  return 0;
}

int TLMM_ConfigGpio(TlmmGpioConfig word, uint32_t enable) {
  const uint32_t pin = TLMM_GPIO_PIN(word);
  if (!g_ready || pin >= TLMM_PIN_COUNT) return -1;
  zelt_pimutex_guard g(&g_lock);
  PinRecord &r = g_pin[pin];
  write_word(pin, enable ? word : r.inactive);
  r.active = enable != 0;
  return 0;
}

int TLMM_GpioOut(TlmmGpioConfig word, uint32_t value) {
  const uint32_t pin = TLMM_GPIO_PIN(word);
  if (!g_ready || pin >= TLMM_PIN_COUNT) return -1;
  zelt_pimutex_guard g(&g_lock);
  const uint32_t io = hw_read32(reg(pin, HW_GPIO_IO));
  hw_write32(reg(pin, HW_GPIO_IO), value == 1 ? (io | HW_GPIO_IO_OUT) : (io & ~HW_GPIO_IO_OUT));
  return 0;
}

int TLMM_SetOutputEnable(TlmmGpioConfig word) {
  const uint32_t pin = TLMM_GPIO_PIN(word);
  if (!g_ready || pin >= TLMM_PIN_COUNT) return -1;
  zelt_pimutex_guard g(&g_lock);
  const uint32_t cfg = hw_read32(reg(pin, HW_GPIO_CFG));
  hw_write32(reg(pin, HW_GPIO_CFG), TLMM_GPIO_DIR(word) ? (cfg | HW_GPIO_CFG_OE) : (cfg & ~HW_GPIO_CFG_OE));
  return 0;
}

int TLMM_SetInactiveConfig(uint32_t pin, TlmmGpioConfig word) {
  if (!g_ready || pin >= TLMM_PIN_COUNT) return -1;
  zelt_pimutex_guard g(&g_lock);
  // Only function, direction, pull, drive and whether the level is high
  // are kept; the stored word always gives a level.
  const uint32_t value = (TLMM_GPIO_VALUE(word) & 1u) ? TLMM_VALUE_HIGH : TLMM_VALUE_LOW;
  g_pin[pin].inactive = TLMM_GPIO_CFG(pin, word & 0xFu, TLMM_GPIO_DIR(word), TLMM_GPIO_PULL(word),
                                      TLMM_GPIO_DRIVE(word)) | (value << 21);
  return 0;
}

int TLMM_GetInactiveConfig(uint32_t pin, TlmmGpioConfig *word) {
  if (!g_ready || !word || pin >= TLMM_PIN_COUNT) return -1;
  *word = g_pin[pin].inactive;
  return 0;
}

int TLMM_GetPinActive(uint32_t pin, uint32_t *active) {
  if (!g_ready || !active || pin >= TLMM_PIN_COUNT) return -1;
  *active = g_pin[pin].active ? 1u : 0u;
  return 0;
}

int TLMM_GpioIn(uint32_t pin, uint32_t *level) {
  if (!level || pin >= TLMM_PIN_COUNT) return -1;
  *level = hw_read32(reg(pin, HW_GPIO_IO)) & HW_GPIO_IO_IN;
  return 0;
}

}  // extern "C"
