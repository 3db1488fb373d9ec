/*
 * System reset driver: resets or powers off the chip on request, after
 * calling the registered reset callbacks in registration order with 0 for
 * a reset and 1 for a power-off. The hard reset drops the power hold
 * (hw/power.h) after the normal-boot cookie, the armed watchdog and the
 * secure world's notice, and never returns.
 *
 * The callback list is guarded by a kernel mutex; callbacks run with it
 * held and must not register further callbacks. Callbacks are never
 * removed (they are the clean-ups of start-up services). Through the
 * device-access framework it is the system power driver's (sys_power_dal.h,
 * device 0x02000144).
 */
#ifndef SYS_RESET_H
#define SYS_RESET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_RESET_CALLBACKS_MAX 16u
#define SYS_RESET_KIND_RESET 0u
#define SYS_RESET_KIND_POWER_OFF 1u

typedef void (*sys_reset_cb)(uintptr_t arg, uint32_t kind, uint32_t unused1, uint32_t unused2);

/* Appends {fn, arg}; 0, or -1 for a null function or a full list. */
int sys_reset_register_callback(sys_reset_cb fn, uintptr_t arg);
[[noreturn]] void sys_reset_reset(void);
[[noreturn]] void sys_reset_power_off(void);
[[noreturn]] void sys_reset_hard(void);

#ifdef __cplusplus
}
#endif
#endif
