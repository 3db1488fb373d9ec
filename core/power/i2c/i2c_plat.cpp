// The I2C platform layer (i2c_plat.h): the bus's configuration properties,
// its clocks and its register block.
#include "i2c_plat.h"

#include "DALProp.h"
#include "DDIClock.h"
#include "DalHWIO.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "tlmm.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace i2c {
namespace {

// The peripheral region is mapped once, for the first bus initialised;
// the clock and mapping handles are shared by all buses. Both are set up
// under the framework's mutex (attach runs the driver's init there).
DalDeviceHandle *g_clock = nullptr;
DalDeviceHandle *g_hwio = nullptr;
// The device handles belong to one boot: the next attaches afresh.
uintptr_t g_periph_base = 0;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_clock = nullptr;
  g_hwio = nullptr;
  g_periph_base = 0;
});

bool prop_u32(const DALSYSPropertyHandle &h, const char *name, uint32_t &out) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32) return false;
  out = (uint32_t)v.value;
  return true;
}

bool prop_words3(const DALSYSPropertyHandle &h, const char *name, uint32_t (&out)[3]) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32_SEQ || v.length < 3 ||
      !v.value)
    return false;
  const auto *w = reinterpret_cast<const uint32_t *>(v.value);
  for (int i = 0; i < 3; i++) out[i] = w[i];
  return true;
}

bool prop_str(const DALSYSPropertyHandle &h, const char *name, const char *&out) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_STRING_PTR) return false;
  out = reinterpret_cast<const char *>(v.value);
  return true;
}

uint32_t read_config(uint32_t device_id, PlatConfig &c) {
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandle(device_id, &h) != 0) return I2CPLAT_ERR_NO_PROPS;
  uint32_t polling = 1;
  if (!prop_u32(h, "SW_USE_POLLING_MODE", polling) || !prop_str(h, "CHIP_APP_CLK_NAME", c.app_clk_name) ||
      !prop_u32(h, "CHIP_APP_CLK_FREQ_KHZ", c.app_clk_khz) || !prop_u32(h, "CHIP_BLOCK_OFFSET", c.block_offset))
    return I2CPLAT_ERR_NO_PROP;
  c.interrupt_mode = polling != 1;
  if (c.interrupt_mode &&
      (!prop_u32(h, "CHIP_IRQ_ID", c.irq) || !prop_u32(h, "CHIP_IRQ_TRIGGER_CFG", c.irq_trigger) ||
       c.irq >= HW_IRQ_LINES))
    return I2CPLAT_ERR_NO_PROP;
  if (!prop_str(h, "GPIO_I2C_SDA_STR", c.sda_name) || !prop_str(h, "GPIO_I2C_SCL_STR", c.scl_name) ||
      !prop_words3(h, "I2CTRIVO_GPIO_SDA_CFG", c.sda_cfg) || !prop_words3(h, "I2CTRIVO_GPIO_SCL_CFG", c.scl_cfg))
    return I2CPLAT_ERR_NO_PROP;
  prop_u32(h, "SW_DISABLE_PM", c.disable_pm);
  // The bus interface clock is optional: this board feeds the cores' bus
  // interface from an always-on clock with no switch of its own.
  if (!prop_str(h, "CHIP_HCLK_NAME", c.bus_clk_name)) c.bus_clk_name = nullptr;
  uint32_t bam = 0;
  prop_u32(h, "SW_USE_BAM", bam);
  c.dma = bam == 1;
  if (c.dma && (!prop_u32(h, "SW_BAM_THRESHOLD", c.dma_threshold) || !prop_u32(h, "CHIP_BAM_PHYS_ADDR", c.bam_pa) ||
                !prop_u32(h, "CHIP_BAM_INTRERRUPT_ID", c.bam_irq) ||
                !prop_u32(h, "CHIP_TRIVO_INPUT_BAM_PIPE_NUM", c.in_pipe) ||
                !prop_u32(h, "CHIP_TRIVO_OUTPUT_BAM_PIPE_NUM", c.out_pipe)))
    return I2CPLAT_ERR_NO_PROP;
  if (!g_periph_base && !prop_str(h, "CHIP_PERIPH_SS_BASE_NAME", c.periph_name)) return I2CPLAT_ERR_NO_PROP;
  return 0;
}

constexpr uint32_t kRingBytes = 256, kPipeOptions = 49;
constexpr uint16_t kFlagInt = 0x800;

// Pipe completions as engine events: end of transfer "done", a descriptor
// "more", anything else an error.
template <uint32_t Dir>
void pipe_cb(bam_result_type r) {
  auto &p = *reinterpret_cast<PlatRecord *>(r.cb_data);
  uint32_t ev = kBamEvtError;
  if (r.event == BAM_EVENT_EOT) ev = Dir == kPipeOut ? kBamEvtOutDone : kBamEvtInDone;
  else if (r.event == BAM_EVENT_DESC_DONE) ev = Dir == kPipeOut ? kBamEvtOutMore : kBamEvtInMore;
  else if (r.event != BAM_EVENT_ERROR) return;  // state events carry no completion
  if (p.dma.cb) p.dma.cb(ev, p.dma.ctx);
}

void dma_deinit(PlatRecord &p) {
  for (bam_handle &h : p.dma.pipe) {
    if (h) bam_pipe_deinit(h);
    h = 0;
  }
  if (p.dma.bam) bam_deinit(p.dma.bam, 0);
  if (p.dma.mem) zelt_free(p.dma.mem);
  p.dma.bam = 0;
  p.dma.mem = nullptr;
  p.dma.ready = false;
}

// The engine, then the output pipe and the input pipe, each with its
// 256-byte descriptor ring. The serial block's engine is shared with the
// first UART, whose attach fixes its configuration (no options, no
// threshold): the engine driver refuses a second client with another.
uint32_t dma_setup(PlatRecord &p) {
  if (p.dma.ready) return 0;
  bam_drv_init();
  p.dma.mem = static_cast<uint8_t *>(zelt_malloc(2 * kRingBytes + 8));
  if (!p.dma.mem || !I2CPLAT_DmaAddress(p.dma.mem, 2 * kRingBytes + 8)) {
    dma_deinit(p);
    return I2CPLAT_ERR_DMA_OUT_INIT;
  }
  uint8_t *rings = p.dma.mem + ((8 - (I2CPLAT_DmaAddress(p.dma.mem, 1) & 7u)) & 7u);
  bam_config_type bc{};
  bc.bam_pa = p.cfg.bam_pa;
  bc.bam_irq = p.cfg.bam_irq;
  p.dma.bam = bam_init(&bc, nullptr);
  const struct {
    uint32_t dir, num, bam_dir;
    bam_callback_func_type fn;
    uint32_t err;
  } pipes[] = {{kPipeOut, p.cfg.out_pipe, BAM_DIR_CONSUMER, pipe_cb<kPipeOut>, I2CPLAT_ERR_DMA_OUT_INIT},
               {kPipeIn, p.cfg.in_pipe, BAM_DIR_PRODUCER, pipe_cb<kPipeIn>, I2CPLAT_ERR_DMA_IN_INIT}};
  for (const auto &k : pipes) {
    if (!p.dma.bam) {
      dma_deinit(p);
      return k.err;
    }
    bam_pipe_config_type pc{};
    pc.options = kPipeOptions;
    pc.dir = k.bam_dir;
    pc.mode = BAM_MODE_SYSTEM;
    uint8_t *ring = rings + k.dir * kRingBytes;
    pc.desc_base_va = reinterpret_cast<uintptr_t>(ring);
    pc.desc_base_pa = I2CPLAT_DmaAddress(ring, kRingBytes);
    pc.desc_size = kRingBytes;
    const bam_callback_type cb{k.fn, reinterpret_cast<uintptr_t>(&p)};
    p.dma.pipe[k.dir] = bam_pipe_init(p.dma.bam, k.num, &pc, &cb);
    if (!p.dma.pipe[k.dir]) {
      dma_deinit(p);
      return k.err;
    }
    p.dma.free[k.dir] = bam_pipe_getfreecount(p.dma.pipe[k.dir]);
  }
  p.dma.ready = true;
  return 0;
}

}  // namespace

void I2CPLAT_ReleaseDma(PlatRecord &p) { dma_deinit(p); }

uint32_t I2CPLAT_RegisterInterrupt(PlatRecord &p, void (*work)(void *), void *arg) {
  return TRIVO_IrqRegister(p.irq, p.cfg.irq, work, arg) ? 0 : I2CPLAT_ERR_INTC;
}

void I2CPLAT_EnableInterrupt(PlatRecord &p, bool on) { TRIVO_IrqEnable(p.irq, on); }

void I2CPLAT_UnregisterInterrupt(PlatRecord &p) { TRIVO_IrqUnregister(p.irq); }

uint32_t I2CPLAT_DmaAddress(const void *ptr, uint32_t len) {
  if (!ptr) return 0;
  uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(ptr));
  if (!pa) pa = hw_phys_addr(ptr);
  return pa && hw_phys_ptr(pa, len ? len : 1) == ptr ? pa : 0;
}

uint32_t I2CPLAT_GetBamFreeCount(PlatRecord &p, uint32_t dir) {
  if (dir > kPipeOut || dma_setup(p)) return 0;
  p.dma.free[dir] = bam_pipe_getfreecount(p.dma.pipe[dir]);
  return p.dma.free[dir];
}

uint32_t I2CPLAT_BamTransfer(PlatRecord &p, uint32_t dir, uint32_t pa, uint32_t len, uint16_t flags, BamEventFn cb,
                             void *ctx, uint32_t *free) {
  if (dir > kPipeOut) return I2CPLAT_ERR_NO_DESC;
  if (const uint32_t r = dma_setup(p)) return r;
  if (p.dma.free[dir] < 2) p.dma.free[dir] = bam_pipe_getfreecount(p.dma.pipe[dir]);
  if (!p.dma.free[dir]) return I2CPLAT_ERR_DESC_FULL;
  if (p.dma.free[dir] == 1) flags |= kFlagInt;
  if (!pa) return I2CPLAT_ERR_NULL_BUFFER;
  p.dma.cb = cb;
  p.dma.ctx = ctx;
  p.dma.free[dir]--;
  if (bam_pipe_transfer(p.dma.pipe[dir], pa, (uint16_t)len, flags, reinterpret_cast<uintptr_t>(&p)) != 0)
    return I2CPLAT_ERR_NO_DESC;
  if (free) *free = p.dma.free[dir];
  return 0;
}

uint32_t I2CPLAT_ResetBamPipes(PlatRecord &p) {
  if (!p.dma.ready) return 0;
  const uint32_t errs[2] = {I2CPLAT_ERR_PIPE_IN_RESET, I2CPLAT_ERR_PIPE_OUT_RESET};
  for (uint32_t dir : {kPipeOut, kPipeIn}) {
    if (bam_pipe_disable(p.dma.pipe[dir]) != 0 || bam_pipe_enable(p.dma.pipe[dir]) != 0) return errs[dir];
    p.dma.free[dir] = bam_pipe_getfreecount(p.dma.pipe[dir]);
  }
  return 0;
}

// The pins' ids by name from the pin controller, once a boot (a restarted
// image's pin controller has forgotten the ids of the last one).
uint32_t take_pins(PlatRecord &p) {
  if (p.pins_boot == zelt_cold_start_count() && p.scl_id && p.sda_id) return 0;
  p.sda_id = p.scl_id = 0;
  if (TLMM_GetGpioId(p.cfg.scl_name, &p.scl_id) != 0) return I2CPLAT_ERR_SCL_ID;
  if (TLMM_GetGpioId(p.cfg.sda_name, &p.sda_id) != 0) {
    TLMM_ReleaseGpioId(p.scl_id);
    p.scl_id = 0;
    return I2CPLAT_ERR_SDA_ID;
  }
  p.pins_boot = zelt_cold_start_count();
  return 0;
}

uint32_t pins_active(PlatRecord &p) {
  if (const uint32_t r = take_pins(p)) return r;
  const TlmmUserSettings sda{p.cfg.sda_cfg[0], p.cfg.sda_cfg[1], p.cfg.sda_cfg[2]};
  const TlmmUserSettings scl{p.cfg.scl_cfg[0], p.cfg.scl_cfg[1], p.cfg.scl_cfg[2]};
  if (TLMM_ConfigGpioIdUser(p.sda_id, &sda, 0) != 0) return I2CPLAT_ERR_SDA_ON;
  if (TLMM_ConfigGpioIdUser(p.scl_id, &scl, 0) != 0) return I2CPLAT_ERR_SCL_ON;
  return 0;
}

uint32_t pins_inactive(PlatRecord &p) {
  if (take_pins(p) != 0) return I2CPLAT_ERR_NO_PIN;
  if (TLMM_ConfigGpioIdInactive(p.sda_id) != 0) return I2CPLAT_ERR_SDA_OFF;
  if (TLMM_ConfigGpioIdInactive(p.scl_id) != 0) return I2CPLAT_ERR_SCL_OFF;
  return 0;
}

uint32_t I2CPLAT_InitTarget(uint32_t device_id, PlatRecord &p) {
  p = PlatRecord{};
  p.device_id = device_id;
  uint32_t r = read_config(device_id, p.cfg);
  if (!r && !g_clock && DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0) {
    g_clock = nullptr;
    r = I2CPLAT_ERR_CLOCK_ATTACH;
  }
  if (!r && DalClock_GetClockId(g_clock, p.cfg.app_clk_name, &p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_ID;
  uint32_t hz = 0;
  if (!r && DalClock_SetClockFrequency(g_clock, p.app_clk, p.cfg.app_clk_khz * 1000u, CLOCK_FREQUENCY_HZ_EXACT,
                                       &hz) != 0)
    r = I2CPLAT_ERR_APP_CLK_FREQ;
  if (!r && p.cfg.bus_clk_name && DalClock_GetClockId(g_clock, p.cfg.bus_clk_name, &p.bus_clk) != 0)
    r = I2CPLAT_ERR_BUS_CLK_ID;
  if (!r && !g_periph_base) {
    if (!g_hwio && DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &g_hwio) != 0) {
      g_hwio = nullptr;
      r = I2CPLAT_ERR_MAP_ATTACH;
    } else if (DalHWIO_MapRegion(g_hwio, p.cfg.periph_name, &g_periph_base) != 0) {
      g_periph_base = 0;
      r = I2CPLAT_ERR_MAP;
    }
  }
  if (!r) r = take_pins(p);
  if (r) return r;
  p.core_base = (uint32_t)g_periph_base + p.cfg.block_offset;
  return 0;
}

uint32_t I2CPLAT_SetPowerState(PlatRecord &p, uint32_t state) {
  uint32_t r = 0;
  if (state == 0 || state == 1) {
    dma_deinit(p);  // the engine and pipes are given back with the power
    if (DalClock_DisableClock(g_clock, p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_OFF;
    if (!r && p.cfg.bus_clk_name && DalClock_DisableClock(g_clock, p.bus_clk) != 0) r = I2CPLAT_ERR_BUS_CLK_OFF;
    if (!r) r = pins_inactive(p);
  } else if (state == 2) {
    if (DalClock_EnableClock(g_clock, p.app_clk) != 0) r = I2CPLAT_ERR_APP_CLK_ON;
    if (!r && p.cfg.bus_clk_name && DalClock_EnableClock(g_clock, p.bus_clk) != 0) r = I2CPLAT_ERR_BUS_CLK_ON;
    if (!r) r = pins_active(p);
  } else {
    r = I2CPLAT_ERR_POWER_STATE;
  }
  if (!r) p.power_state = state;
  return r;
}

}  // namespace i2c
