/*
 * Watchdog timer of the application processor, and the board's crash
 * buttons.
 *
 * Register block at HW_WDOG_BASE (32-bit registers):
 *   +0x04 reset      writing 1 restarts the count (a kick)
 *   +0x08 enable     1 counts, 0 stops (the count restarts from 0 on enable)
 *   +0x10 bark time  count at which the bark interrupt (line 19) is raised
 *   +0x14 bite time  count at which the chip is reset
 * The count runs on the 32,768 Hz sleep clock, derived from the system
 * counter. A time of 0 leaves that stage unarmed (the power-on value), so
 * enabling before the bite time is written does not reset the chip.
 *
 * A bite resets the chip with hw_reset(HW_WDOG_BITE_EXIT_CODE). A bite that
 * is already due when the firmware writes enable or bite time (a forced
 * bite: bite time 1) happens inside that register write, on the writing
 * thread; a bite that falls due later is found by the model's watch thread.
 *
 * On the host's clock (real time, not virtual time) a stage later than
 * count 1 falls due HW_WDOG_HOST_SLACK_COUNTS later than programmed: a
 * loaded host can hold the simulated core back for hundreds of
 * milliseconds, which on the chip never happens, and a module that is only
 * slowed must not reset. A firmware that truly stops still resets, a few
 * seconds late. The bite waits HW_WDOG_HOST_BITE_EXTRA_COUNTS more: the
 * chip's 15 ms between bark and bite are too short for a loaded host to
 * run the bark's handler, and that handler is what names the cause. In
 * virtual time the stages fall due exactly. A bite the firmware did not
 * force leaves a console line saying how long no kick came.
 *
 * Crash buttons: test fixtures of the simulated board (the control socket's
 * "inject" command presses them). Each raises its interrupt line; what the
 * firmware does with it is the firmware's business.
 */
#ifndef HW_WATCHDOG_H
#define HW_WATCHDOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_WDOG_BASE 0x0B017000u
#define HW_WDOG_WINDOW_BYTES 0x1000u
#define HW_WDOG_RESET 0x04u
#define HW_WDOG_ENABLE 0x08u
#define HW_WDOG_BARK_TIME 0x10u
#define HW_WDOG_BITE_TIME 0x14u
#define HW_WDOG_CLOCK_HZ 32768u
#define HW_WDOG_HOST_SLACK_COUNTS (3u * HW_WDOG_CLOCK_HZ) /* 3 s */
#define HW_WDOG_HOST_BITE_EXTRA_COUNTS (1u * HW_WDOG_CLOCK_HZ) /* 1 s */
#define HW_IRQ_WDOG_BARK 19u

/* The modem processor's watchdog bite, as this processor sees it. */
#define HW_IRQ_MODEM_WDOG 56u

/* Exit code of a run ended by a watchdog bite (the fatal-error path resets
 * through a forced bite, so this is the fatal-error exit code). */
#define HW_WDOG_BITE_EXIT_CODE 70

/* Crash buttons: a fatal error and a plain watchdog bite. */
#define HW_IRQ_CRASH_BUTTON_FATAL 101u
#define HW_IRQ_CRASH_BUTTON_BITE 102u
void hw_crash_button_press(uint32_t line);

typedef struct hw_watchdog_state {
  uint32_t enable;
  uint32_t bark_time;
  uint32_t bite_time;
  uint32_t count;         /* sleep-clock counts since the last kick or enable */
  uint32_t kicks;         /* writes of 1 to the reset register since power-on */
  uint32_t enable_writes;
  uint32_t bite_time_writes;
  uint32_t barks;
  uint32_t bites;
} hw_watchdog_state;
void hw_watchdog_state_get(hw_watchdog_state *out);

#ifdef __cplusplus
}
#endif
#endif
