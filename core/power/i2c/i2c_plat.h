// The I2C platform layer: per bus, the configuration properties of its
// device id, its application and bus interface clocks (switched with the
// power state) and the address of its core inside the peripheral region.
//
// A bus in interrupt mode ("SW_USE_POLLING_MODE" not 1) has its core's
// interrupt registered while powered: the trampoline triggers the deferred
// work, which runs the transfer engine's service and input/output steps. A bus with "SW_USE_BAM" = 1
// sets up its DMA engine and the core's two pipes on first use; the
// engine's pipe completions come back as events for the transfer engine.
#ifndef I2C_PLAT_H
#define I2C_PLAT_H

#include <cstdint>

#include "DDIClock.h"
#include "bam.h"
#include "TrivoIrq.h"

namespace i2c {

inline constexpr uint32_t I2CPLAT_ERR_NO_PROPS = 0xE0000001u;
inline constexpr uint32_t I2CPLAT_ERR_NO_PROP = 0xE0000002u;
inline constexpr uint32_t I2CPLAT_ERR_CLOCK_ATTACH = 0xE0000004u;
inline constexpr uint32_t I2CPLAT_ERR_MAP_ATTACH = 0xE0000006u;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_ID = 0xE0000008u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_ID = 0xE0000009u;
inline constexpr uint32_t I2CPLAT_ERR_POWER_STATE = 0xE000000Du;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_ON = 0xE000000Fu;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_OFF = 0xE0000010u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_ON = 0xE0000011u;
inline constexpr uint32_t I2CPLAT_ERR_BUS_CLK_OFF = 0xE0000012u;
inline constexpr uint32_t I2CPLAT_ERR_MAP = 0xE0000013u;
inline constexpr uint32_t I2CPLAT_ERR_APP_CLK_FREQ = 0xE000002Au;
inline constexpr uint32_t I2CPLAT_ERR_INTC = 0xE0000014u;
inline constexpr uint32_t I2CPLAT_ERR_IRQ_REGISTER = 0xE0000015u;
inline constexpr uint32_t I2CPLAT_ERR_SCL_ID = 0xE0000023u;
inline constexpr uint32_t I2CPLAT_ERR_SDA_ID = 0xE0000024u;
inline constexpr uint32_t I2CPLAT_ERR_NO_PIN = 0xE000002Bu;
inline constexpr uint32_t I2CPLAT_ERR_SDA_ON = 0xE000002Cu;
inline constexpr uint32_t I2CPLAT_ERR_SCL_ON = 0xE000002Du;
inline constexpr uint32_t I2CPLAT_ERR_SDA_OFF = 0xE000002Eu;
inline constexpr uint32_t I2CPLAT_ERR_SCL_OFF = 0xE000002Fu;
inline constexpr uint32_t I2CPLAT_ERR_DMA_OUT_INIT = 0xE0000017u;
inline constexpr uint32_t I2CPLAT_ERR_DMA_IN_INIT = 0xE000001Bu;
inline constexpr uint32_t I2CPLAT_ERR_NO_DESC = 0xE000001Du;
inline constexpr uint32_t I2CPLAT_ERR_DESC_FULL = 0xE000001Eu;
inline constexpr uint32_t I2CPLAT_ERR_NULL_BUFFER = 0xE0000025u;
inline constexpr uint32_t I2CPLAT_ERR_PIPE_OUT_RESET = 0xE0000026u;
inline constexpr uint32_t I2CPLAT_ERR_PIPE_IN_RESET = 0xE0000028u;

// DMA events for the transfer engine, one bit each (several may come
// between two looks): output done or more, input done or more, error.
inline constexpr uint32_t kBamEvtOutDone = 1u << 1, kBamEvtOutMore = 1u << 2, kBamEvtInDone = 1u << 3,
                          kBamEvtInMore = 1u << 4, kBamEvtError = 1u << 5;
inline constexpr uint32_t kPipeIn = 0, kPipeOut = 1;

struct PlatConfig {
  bool interrupt_mode = false;
  uint32_t irq = 0, irq_trigger = 0;
  uint32_t disable_pm = 0;
  const char *app_clk_name = nullptr;
  uint32_t app_clk_khz = 0;
  const char *bus_clk_name = nullptr;
  const char *periph_name = nullptr;
  uint32_t block_offset = 0;
  bool dma = false;
  uint32_t dma_threshold = 0;
  uint32_t bam_pa = 0, bam_irq = 0, in_pipe = 0, out_pipe = 0;
  // The bus's pins by name and their active settings {direction, pull, drive}.
  const char *sda_name = nullptr, *scl_name = nullptr;
  uint32_t sda_cfg[3] = {0, 0, 0}, scl_cfg[3] = {0, 0, 0};
};

// The engine's event sink: called from the DMA engine's interrupt work.
using BamEventFn = void (*)(uint32_t event_bits, void *ctx);

struct PlatDma {
  bool ready = false;
  bam_handle bam = 0;
  bam_handle pipe[2] = {0, 0};  // kPipeIn, kPipeOut
  uint8_t *mem = nullptr;       // both descriptor rings
  uint32_t free[2] = {0, 0};
  BamEventFn cb = nullptr;
  void *ctx = nullptr;
};

struct PlatRecord {
  uint32_t device_id = 0;
  PlatConfig cfg;
  ClockIdType app_clk = 0, bus_clk = 0;
  uint32_t core_base = 0;
  uint32_t power_state = 0;
  // Pin ids from the pin controller, valid for the boot they were taken in.
  uint32_t sda_id = 0, scl_id = 0, pins_boot = 0;
  // Interrupt mode: the core's line and the deferred work it triggers.
  TrivoIrqHook irq;
  PlatDma dma;
};

uint32_t I2CPLAT_InitTarget(uint32_t device_id, PlatRecord &p);
// The bus's configuration as the board gives it.
inline const PlatConfig &I2CPLAT_GetTargetInfo(const PlatRecord &p) { return p.cfg; }
// Whether the board gives the bus DMA.
inline bool I2CPLAT_IsBamEnabled(const PlatRecord &p) { return p.cfg.dma; }
// 0 and 1 switch the clocks off and put SDA and SCL in their inactive
// configuration; 2 switches the clocks on and applies the pins' settings.
uint32_t I2CPLAT_SetPowerState(PlatRecord &p, uint32_t state);

// One descriptor on a pipe (kPipeOut or kPipeIn): sets DMA up on first use;
// with one descriptor left the submission interrupts (0x800) so that the
// engine hears when more room comes. *free gets the descriptors left.
uint32_t I2CPLAT_BamTransfer(PlatRecord &p, uint32_t dir, uint32_t pa, uint32_t len, uint16_t flags, BamEventFn cb,
                             void *ctx, uint32_t *free);
uint32_t I2CPLAT_GetBamFreeCount(PlatRecord &p, uint32_t dir);
// The core's interrupt: the trampoline triggers `work` (run by the deferred
// work item); unregistering removes both. 0 or an error. The line starts
// enabled; I2CPLAT_EnableInterrupt switches it without touching the hook.
uint32_t I2CPLAT_RegisterInterrupt(PlatRecord &p, void (*work)(void *), void *arg);
void I2CPLAT_EnableInterrupt(PlatRecord &p, bool on);
void I2CPLAT_UnregisterInterrupt(PlatRecord &p);
// The DMA engine and pipes given back (also at power-off).
void I2CPLAT_ReleaseDma(PlatRecord &p);
// Both pipes emptied (disabled and enabled again) when DMA is ready.
uint32_t I2CPLAT_ResetBamPipes(PlatRecord &p);
// The physical address of memory the DMA engine can reach wholly, or 0.
uint32_t I2CPLAT_DmaAddress(const void *p, uint32_t len);

}  // namespace i2c

#endif
