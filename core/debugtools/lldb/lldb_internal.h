// Shared state of the debug agent's server (lldb_server.cpp) and driver
// (lldb_driver.cpp).
//
// Who touches what: the server thread owns the connection, the selection,
// the breakpoint list and the reply buffer (under reply_mutex); the break
// handler thread and the trap hook share the stop state with it without a
// lock, kept apart by the protocol's order (the debugger waits for a stop
// reply before it sends the next command) and by the single CPU (the hook
// runs on the trapping thread and only records and signals). Breakpoint
// bytes are written by the server and the handler, one at a time.
#ifndef LLDB_INTERNAL_H
#define LLDB_INTERNAL_H

#include <stdint.h>

#include <array>

#include "rspcom.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "zelt.h"

namespace lldb_internal {

constexpr uint32_t kReplyBytes = 1000;
constexpr uint32_t kRxMaxBytes = 1024;
constexpr uint32_t kMaxBreakpoints = 64;
constexpr uint32_t kMaxModuleThreads = 8;
constexpr uint8_t kStateStopped = 2;
constexpr uint8_t kStateRunning = 3;

struct Breakpoint {
  uintptr_t addr;
  uint8_t saved;    // the instruction byte the trap replaces
  uint8_t written;  // the trap is in memory now
  uint8_t used;
};

struct Agent {
  // Connection and selection (server).
  uint8_t connected;
  uint32_t read_space;  // the address space named at connection (1)
  rtos_module_instance *module;
  rspcom_client_handle *client;
  zelt_mutex_t reply_mutex;
  zelt_mutex_t rx_mutex;
  char reply[kReplyBytes + 1];
  uint32_t reply_len;
  std::array<Breakpoint, kMaxBreakpoints> bps;

  // Stop state (hook, handler, server).
  volatile uint8_t debug_state;
  rtos_thread *stopped;
  rtos_module_context *ctx;  // the stopped thread's saved context
  uintptr_t stop_addr;
  volatile uint8_t continue_request;  // 1 after 'c', 0 after 's'
  volatile uint8_t rearm;             // the stop is the step over a breakpoint after 'c'
  volatile uint8_t step_taken;
  // The debugger sent a continue whose stop it still waits for. Only then
  // is a module that starts with none selected started under debug: the
  // port's connection alone is no debugger (the host enables the USB
  // function at configuration, with or without a program on its end).
  volatile uint8_t awaiting_stop;
  // A module started under debug: the trap planted on its entry, until
  // its first stop there.
  uintptr_t entry;
  uint8_t entry_saved;
  uint8_t first_stop;
  // A step that left the module: the trap planted at the return address.
  uintptr_t step_return;
  uint8_t step_return_saved;
  uint8_t step_return_armed;

  // Threads the debugger suspended, and those it found suspended already.
  rtos_thread *suspended[kMaxModuleThreads];
  uint32_t suspended_count;
  rtos_thread *marked[kMaxModuleThreads];
  uint32_t marked_count;

  // Threads parked in the trap hook, released by a resume.
  rtos_semaphore park;
  uint32_t parked;

  zelt_signal_t signal;
  zelt_pipe_t pipe;
  uint8_t started;
};

extern Agent g;

// Module memory (the selected module's window).
bool readable(uintptr_t addr, uint32_t len);
bool writable(uintptr_t addr, uint32_t len);
bool read_byte(uintptr_t addr, uint8_t *out);
bool write_byte(uintptr_t addr, uint8_t v);

// Breakpoints.
void breakpoints_write_all();
void breakpoints_restore_all();
Breakpoint *breakpoint_at(uintptr_t addr);

// Server: the stop reply and the debugger's packets.
void send_stop_reply();
void handle_packet(const uint8_t *p, uint32_t len);
void server_detach_cleanup();

// Driver.
void lldb_module_suspend();
void lldb_set_running();
void lldb_module_resume();
void lldb_resume();
// The module's entry trap goes (first stop, detach, stop of the module).
void entry_trap_remove();

}  // namespace lldb_internal

#endif
