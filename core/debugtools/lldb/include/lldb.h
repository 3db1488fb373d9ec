/*
 * Remote debug agent for application modules: the target side of the
 * debugger's remote serial protocol for one selected module. It reads and
 * writes the module's registers and memory, sets software breakpoints in
 * its code and single-steps it; packets come and go through the
 * acknowledged remote transport (rspcom.h, client "kernel_module").
 *
 * The machine side follows the host: modules are host code, so a
 * breakpoint is the host's one-byte trap instruction (0xCC), a step is the
 * single-step flag in the stopped thread's saved context, and the registers
 * are the host's general registers in the order and sizes a debugger's
 * x86-64 target reads from 'g' (rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp,
 * r8 to r15, rip as 64-bit words, then eflags and cs, ss, ds, es, fs, gs
 * as 32-bit words), with qRegisterInfo rows to match. Numbers in packets
 * are hexadecimal with an optional "0x"; an address field may have up to
 * 16 digits (host addresses).
 *
 * Safety: the agent runs only while "/nv/item_files/debug/agent_enable"
 * holds 1 (the transport's gate). 'S' selects a module by the address of
 * its instance, which is looked up among the loaded instances and never
 * read; memory reads, writes, breakpoints and steps stay inside the
 * selected module's window (its code and data). A signal value the break
 * handler does not know goes to the fatal-error path.
 *
 * Decisions:
 *  - The stop reply ('?', and after each stop) reports the pc (rip, 0x10),
 *    the frame pointer (rbp, 0x06) and the stack pointer (rsp, 0x07): the
 *    frame pointer itself, not the link word.
 *  - Memory reads follow the selected module, as writes and breakpoints do
 *    (no module selected: "No module selected."), and are answered while
 *    the module runs too: the debugger reads the code it sets a breakpoint
 *    in before anything has stopped. Reads of listed breakpoints show the
 *    instruction they replaced.
 *  - The thread-alive query ('T') answers "OK": an empty answer tells the
 *    debugger the thread has gone.
 *  - Inserting a breakpoint at an address already listed replies "OK";
 *    the list holds 64 breakpoints, a 65th gets "E01".
 *  - The pipe carries a slot number; the payload waits in one of the
 *    pipe's slots, so a packet as long as the agent takes (1,024 bytes:
 *    the longest write of 445 bytes and its header) reaches the server
 *    whole; a longer one is refused by the transport with '-'.
 *  - qRegisterInfo takes the row number in hex, any number of digits;
 *    24 rows, "E45" from 0x18 up. The row's eh-frame number is written
 *    "ehframe:%i" (one colon), so the debugger reads it.
 *  - The thread-id reply is "QC01": the stopped module thread is thread 1.
 *  - A step into code outside the module (a call into the kernel-call
 *    entry) runs on to the call's return address and stops there.
 *  - Detach ('D'), and a debugger that goes away, take out every
 *    breakpoint and let a stopped module run on.
 *  - Started under debug: a module that starts while a debugger waits in
 *    a continue and has no module selected (a connected port alone is no
 *    debugger: the host enables the USB function when it configures the
 *    device, whether a program is on the port's end or not). The start hook selects it and
 *    plants a trap on its entry (the preamble's start entry from its code
 *    start), so its start thread stops before the first instruction; the
 *    stop reply answers the continue the debugger waits in. Reads show the
 *    entry's own byte; a detach takes the trap out.
 *  - qXfer:osdata serves the table of tables (annex "") and "processes":
 *    a row per loaded module, pid its instance address (what 'S' takes,
 *    in decimal there), user "module", command its file name.
 *  - A module thread the application suspended while it waited (the
 *    suspension pending until the wait ends) counts as suspended: it stays
 *    so after a resume.
 */
#ifndef LLDB_H
#define LLDB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LLDB_EVENT_BREAK 0x11DBu  /* a module thread stopped at a trap */
#define LLDB_EVENT_RESUME 0x12DBu /* the server asks the module to run on */

/* Start-up init "lldb_driver": threads "LLDB_Server" and "LLDB Brkpt
 * Handler", the pipe, the client registration, the trap hook. 0, or 1 on
 * failure. */
int lldb_driver(void);
/* The same as the start-up table calls it: a failure is logged. */
void lldb_driver_init(void);
/* 1 when the agent is enabled (the item file). */
int lldb_is_enabled(void);

/* State for tests: 2 stopped at a trap, 3 running (0 before any stop). */
uint8_t lldb_debug_state(void);

#ifdef __cplusplus
}
#endif
#endif
