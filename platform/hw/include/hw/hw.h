/*
 * Simulated hardware of the application processor.
 *
 * Physical addresses are 32-bit offsets into the simulated physical address
 * space: RAM ranges backed by host memory and register windows of device
 * models. Every model keeps its state in one place and counts what firmware
 * did to it, so tests can assert on register effects.
 *
 * Clock: the 19.2 MHz counter is the one clock of the system. It follows the
 * host's monotonic clock by default; in virtual time it stands still until
 * the kernel, finding every thread blocked, jumps it to the next deadline.
 */
#ifndef HW_HW_H
#define HW_HW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The counter's frequency, the one definition of it, and the conversions
 * every layer uses (firmware, kernel stand-in, device models, tests). The
 * kernel's 10 ms tick is counted here too: it is produced from a timer frame
 * of this counter, so its length in counter ticks is a property of the clock. */
#define HW_COUNTER_HZ 19200000ull
#define HW_COUNTER_TICKS_PER_MS (HW_COUNTER_HZ / 1000u)          /* 19,200 */
#define HW_KERNEL_TICK_MS 10u
#define HW_COUNTER_TICKS_PER_KERNEL_TICK (HW_COUNTER_TICKS_PER_MS * HW_KERNEL_TICK_MS) /* 192,000 */

/* ---- clock ------------------------------------------------------------ */
uint64_t hw_clock_now(void);            /* counter ticks since power-on */
void hw_clock_set_virtual(int on);
int hw_clock_is_virtual(void);
void hw_clock_advance_to(uint64_t t);   /* virtual time only; never goes back */
/* Device models that work on host threads report work in progress (+1 when
 * it starts, -1 when it ends), so that virtual time does not jump past it.
 * The kernel registers where the reports go; without one (model-only
 * tests) they go nowhere. Both may be called from any host thread. */
void hw_set_device_busy_sink(void (*sink)(int delta));
void hw_device_busy(int delta);
/* Earliest armed deadline of all timer models, UINT64_MAX when none. */
uint64_t hw_next_deadline(void);
/* Raises the interrupt of every timer model whose deadline has passed. */
void hw_poll_deadlines(void);
/* Adds one other model's deadlines (a few slots; the same pair twice is
 * one): `next` (UINT64_MAX: none) joins hw_next_deadline, `poll` runs at
 * each hw_poll_deadlines; both are called from the scheduler's hot path and
 * must be cheap when nothing is due. On virtual time the clock jumps to
 * such a deadline like to a timer frame's. */
void hw_model_deadline_hook(uint64_t (*next)(void), void (*poll)(void));
/* The always-on block's hold: until released, the timer frames do not
 * fire and the only deadline is wake_at, which raises wake_irq once. */
void hw_timer_frames_hold(uint64_t wake_at, uint32_t wake_irq);
void hw_timer_frames_release(void);

/* ---- physical memory and registers -------------------------------------- */
/* Backs [base, base + size) with zeroed host memory. The range may lie
 * wholly inside a register window, which it then shadows; any other overlap
 * is refused (-1), as for hw_mmio_add. */
int hw_phys_add_ram(uint32_t base, uint32_t size);
/* Host pointer for [pa, pa + len) when it lies wholly in one RAM range. */
void *hw_phys_ptr(uint32_t pa, uint32_t len);
/* Physical address of a host pointer into simulated RAM; 0 when outside. */
uint32_t hw_phys_addr(const void *p);
/* For the stand-ins: zeroes [pa, pa + len) when it lies wholly in one RAM
 * range (-1 otherwise), giving the host pages inside it back rather than
 * writing them, as a power-on does. */
int hw_phys_zero(uint32_t pa, uint32_t len);

typedef uint32_t (*hw_mmio_read_fn)(void *ctx, uint32_t offset);
typedef void (*hw_mmio_write_fn)(void *ctx, uint32_t offset, uint32_t value);
int hw_mmio_add(uint32_t base, uint32_t size, hw_mmio_read_fn rd, hw_mmio_write_fn wr, void *ctx);
/* 32-bit register access through RAM or a device window; unmapped reads give 0. */
uint32_t hw_read32(uint32_t pa);
void hw_write32(uint32_t pa, uint32_t value);
/* Accesses that hit neither RAM nor a device window, and the last address. */
uint32_t hw_phys_unmapped_reads(void);
uint32_t hw_phys_unmapped_writes(void);
uint32_t hw_phys_last_unmapped(void);

/* ---- interrupt controller ------------------------------------------------
 * HW_IRQ_LINES lines with pending and enable bits, a priority byte (lower
 * is more urgent), a trigger kind and a target byte each, behind a
 * distributor (HW_GICD_BASE) and a CPU interface (HW_GICC_BASE) window.
 * A line reaches the CPU while it is pending and enabled, both interfaces
 * are enabled and its priority is below the CPU interface's priority mask;
 * of those, the most urgent priority is taken first, the lowest id among
 * equals. Power-on leaves both interfaces enabled, every line enabled at
 * priority 0 and the mask at 0xFF, as the boot loader hands the controller
 * over: drivers that only install a handler keep working. */
#define HW_IRQ_LINES 320u
#define HW_GICD_BASE 0x0B400000u
#define HW_GICC_BASE 0x0B402000u
#define HW_GIC_WINDOW_BYTES 0x1000u
#define HW_GICD_CTLR 0x000u      /* bit 0 group 0 enable, bit 1 group 1 */
#define HW_GICD_TYPER 0x004u     /* bits 0-4: lines / 32 - 1 */
#define HW_GICD_ISENABLER 0x100u /* + 4 x (id / 32): write 1 enables; read enabled */
#define HW_GICD_ICENABLER 0x180u /* write 1 disables; read enabled */
#define HW_GICD_ISPENDR 0x200u   /* write 1 sets pending; read pending */
#define HW_GICD_ICPENDR 0x280u   /* write 1 clears pending; read pending */
#define HW_GICD_IPRIORITYR 0x400u /* byte id */
#define HW_GICD_ITARGETSR 0x800u  /* byte id */
#define HW_GICD_ICFGR 0xC00u      /* + 4 x (id / 16), bit 2 x (id % 16) + 1: edge */
#define HW_GICD_SGIR 0xF00u       /* id bits 0-3, targets 16-23, filter 24-25 */
#define HW_GICC_CTLR 0x000u       /* bit 0, bit 1 enables; 2 ack control; 3 FIQ */
#define HW_GICC_PMR 0x004u        /* priority mask: lines below it are taken */
#define HW_GICC_IAR 0x00Cu        /* read: takes the highest pending (1023 none) */
#define HW_GICC_EOIR 0x010u
#define HW_GICC_HPPIR 0x018u      /* highest pending id (1023 none), not taken */
#define HW_GIC_SPURIOUS 1023u
void hw_intc_raise(uint32_t line);      /* from any host thread */
void hw_intc_clear(uint32_t line);
/* A level line's state as its device drives it (from any host thread; takes
 * only the controller's leaf lock, raises nothing): while asserted, clearing
 * the line or enabling it leaves it pending. Raise it as well when it rises. */
void hw_intc_set_level(uint32_t line, int asserted);
void hw_intc_enable(uint32_t line, int on);
/* The line the CPU takes next, taken (pending bit cleared; the CPU
 * interface's acknowledge); -1 when none reaches the CPU. */
int hw_intc_take_pending(void);
/* 1 while some line reaches the CPU (pending, enabled, not masked). */
int hw_intc_any_pending(void);
/* The kernel registers how it is woken when a line is raised. */
void hw_intc_set_wake(void (*wake)(void));
uint32_t hw_intc_raise_count(uint32_t line);
uint32_t hw_intc_priority(uint32_t line);
int hw_intc_is_enabled(uint32_t line);
int hw_intc_is_pending(uint32_t line);
/* Registers the two register windows (hw_board_init calls it). */
void hw_intc_model_add(void);

/* ---- generic timer frames --------------------------------------------- */
/* A frame: 56-bit count at +0x00 (low) / +0x04 (high 24 bits), compare value
 * at +0x20 (low) / +0x24 (high), control at +0x2C: bit 0 enable, bit 1
 * interrupt mask, bit 2 status (set while count >= compare). While enabled,
 * unmasked and due, the frame raises its line. */
#define HW_KERNEL_TIMER_FRAME 0x0B025000u
#define HW_KERNEL_TIMER_IRQ 42u
#define HW_TIMER_CNT_LO 0x00u
#define HW_TIMER_CNT_HI 0x04u
#define HW_TIMER_CVAL_LO 0x20u
#define HW_TIMER_CVAL_HI 0x24u
#define HW_TIMER_CTL 0x2Cu
#define HW_TIMER_FREQ 0x10u /* read-only: the counter's frequency, HW_COUNTER_HZ */
/* Adds a frame with a 4 KiB register window; -1 for a taken base or a bad line. */
int hw_timer_frame_add(uint32_t base, uint32_t irq_line);
/* The frames' control block (one 4 KiB window at HW_TIMER_CTRL_BASE, the
 * frames at HW_TIMER_CTRL_BASE + 0x1000 x (n + 1)): the frequency at +0x00
 * (HW_COUNTER_HZ at power-on), the frames' security at +0x04, the frames
 * implemented at +0x08 (read-only: frames 0-7, no virtual counters), each
 * frame's access control at +0x40 + 4 x n (bits 0-5; 0 at power-on). */
#define HW_TIMER_CTRL_BASE 0x0B020000u
#define HW_TIMER_CTRL_FREQ 0x00u
#define HW_TIMER_CTRL_NSAR 0x04u
#define HW_TIMER_CTRL_TIDR 0x08u
#define HW_TIMER_CTRL_ACR(n) (0x40u + 4u * (n))
#define HW_TIMER_CTRL_FRAMES 8u
uint32_t hw_timer_ctrl_access(uint32_t frame); /* the frame's access-control bits */
/* Writes of either compare half since power-on. */
uint32_t hw_timer_frame_compare_writes(uint32_t base);

/* ---- CPU system registers ------------------------------------------------ */
typedef enum hw_sysreg {
  HW_SCTLR, HW_ACTLR, HW_CPACR, HW_FPEXC, HW_TTBCR, HW_TTBR0, HW_TTBR1, HW_DACR,
  HW_CONTEXTIDR, HW_VBAR, HW_CPSR, HW_SYSREG_COUNT
} hw_sysreg;
#define HW_SCTLR_MMU 0x1u
#define HW_SCTLR_DCACHE 0x4u
#define HW_SCTLR_BRANCH 0x800u
#define HW_SCTLR_ICACHE 0x1000u
#define HW_SCTLR_POWER_ON 0x00C50078u
#define HW_CPSR_POWER_ON 0x000001D3u /* SVC mode, IRQ, FIQ and aborts masked */
uint32_t hw_sysreg_read(hw_sysreg r);
void hw_sysreg_write(hw_sysreg r, uint32_t v);
uint32_t hw_sysreg_write_count(hw_sysreg r);
/* The last HW_SYSREG_LOG_SIZE register writes, for tests. */
#define HW_SYSREG_LOG_SIZE 64u
typedef struct hw_sysreg_write_rec {
  uint32_t reg; /* hw_sysreg */
  uint32_t value;
} hw_sysreg_write_rec;
/* Copies the newest max records, oldest first; returns how many (with a
 * null out: how many are held). */
uint32_t hw_sysreg_log(hw_sysreg_write_rec *out, uint32_t max);
void hw_sysreg_log_clear(void);
/* Per-mode stack pointers banked by CPSR mode bits (0x10..0x1F); User and
 * System mode share one. Other modes read 0 and ignore writes. */
void hw_cpu_set_sp(uint32_t mode, uintptr_t sp);
uintptr_t hw_cpu_get_sp(uint32_t mode);

typedef enum hw_cache_op {
  HW_ICACHE_INVALIDATE_ALL, HW_TLB_INVALIDATE_ALL, HW_DCACHE_CLEAN_SETWAY,
  HW_DCACHE_CLEAN_LINE, HW_DCACHE_INVALIDATE_LINE, HW_DSB, HW_DMB, HW_ISB, HW_WFI,
  HW_DCACHE_CLEAN_INVALIDATE_LINE, HW_DCACHE_CLEAN_INVALIDATE_SETWAY, HW_ICACHE_INVALIDATE_LINE,
  HW_BP_INVALIDATE_ALL,
  HW_CACHE_OP_COUNT
} hw_cache_op;
/* Caches are no-ops that count maintenance. */
void hw_cache(hw_cache_op op, uint32_t arg);
/* The same operation on `count` consecutive lines (or sets and ways) from
 * `first`, counted as that many: a range's maintenance in one call. */
void hw_cache_lines(hw_cache_op op, uint32_t first, uint32_t count);
uint32_t hw_cache_count(hw_cache_op op);

/* ---- debug console ------------------------------------------------------ */
/* The debug output port: each line goes to the console log (a file in the
 * state folder, or stderr when verbose) and into a ring that tests and the
 * control socket can read back. */
#define HW_CONSOLE_RING_LINES 4000u
#define HW_CONSOLE_MAX_LINE 4096u /* longer lines are cut */
/* The console file is rotated when it reaches this size (on opening and while
 * writing): "<file>.1" is the previous one, up to "<file>.KEEP". */
#define HW_CONSOLE_FILE_MAX_BYTES (1024u * 1024u)
#define HW_CONSOLE_FILE_KEEP 3u
/* Each '\n' ends a line; a trailing newline does not add an empty line. */
void hw_console_write(const char *line);
void hw_console_set_file(const char *path); /* null: no file */
void hw_console_set_echo(int on);           /* copy lines to stderr */
/* Copies the ring's lines, oldest first, separated by '\n' and terminated by
 * a NUL; returns the length copied. When out is too small the oldest lines
 * are left out (whole lines). With a null out or size 0: the full length. */
size_t hw_console_snapshot(char *out, size_t size);
/* Waits (host time, up to timeout_ms) until a line containing text appears
 * in the ring; returns 1 when found. For outside host threads only. */
int hw_console_wait_for(const char *text, int timeout_ms);
void hw_console_clear(void);

/* ---- reset ------------------------------------------------------------- */
/* Ends the run the way a chip reset would: the boot loader stand-in decides
 * what happens next (in this build the process exits with the code). */
void hw_reset(int exit_code) __attribute__((noreturn));
void hw_set_reset_handler(void (*handler)(int exit_code));
/* Memory that survives the reset for a record the kernel's fault path
 * keeps: hw_keep_abort hands the bytes to the keeper the boot loader
 * stand-in installed (nothing is kept without one). Both are safe in a
 * signal handler: the keeper must only use async-signal-safe calls. */
void hw_set_abort_keeper(void (*keeper)(const uint8_t *record, uint32_t len));
void hw_keep_abort(const uint8_t *record, uint32_t len);

/* ---- board ----------------------------------------------------------- */
/* RAM of the application processor: the image (loaded at 0x81240000), the
 * default heap, the default physical pool (0x81B6D000 + 0x80000) and the
 * static, OEM and update pools all lie in it. */
#define HW_RAM_BASE 0x80000000u
#define HW_RAM_SIZE 0x02000000u /* 32 MiB */

/* Lays out the board: RAM ranges and the register windows of every device
 * model (the kernel timer frame among them). Called before boot; further
 * calls do nothing. */
void hw_board_init(void);

/* Restores every model to its power-on state (tests): RAM reads zero,
 * timer frames disabled, system registers at their reset values, counters
 * cleared, then every registered power-on hook runs. The console keeps its
 * lines. */
void hw_power_on_reset(void);
/* Models outside this folder register how they return to power-on state. */
int hw_power_on_hook_add(void (*fn)(void));

#ifdef __cplusplus
}

/* The same numbers for C++ code, with the conversions between counter ticks
 * and milliseconds or microseconds. A microsecond is 19.2 ticks: conversions
 * to ticks round down, as the firmware's own arithmetic always has. */
namespace hw {
inline constexpr uint64_t kCounterHz = HW_COUNTER_HZ;
inline constexpr uint64_t kCounterTicksPerMs = HW_COUNTER_TICKS_PER_MS;
inline constexpr uint64_t kKernelTickMs = HW_KERNEL_TICK_MS;
inline constexpr uint64_t kCounterTicksPerKernelTick = HW_COUNTER_TICKS_PER_KERNEL_TICK;
constexpr uint64_t ms_to_ticks(uint64_t ms) { return ms * kCounterTicksPerMs; }
constexpr uint64_t ticks_to_ms(uint64_t ticks) { return ticks / kCounterTicksPerMs; }
constexpr uint64_t us_to_ticks(uint64_t us) { return us * kCounterTicksPerMs / 1000u; }
constexpr uint64_t ticks_to_us(uint64_t ticks) { return ticks * 1000u / kCounterTicksPerMs; }
}  // namespace hw
#endif
#endif
