// Private links of the error service: the run-time state shared by the
// fatal path (err_fatal.cpp) and its start-up (err_init.cpp), and the
// crash record's little-endian accessors.
#ifndef ERR_INTERNAL_H
#define ERR_INTERNAL_H

#include <cstdint>

#include "err.h"
#include "timetick.h"

namespace err_internal {

// One instance, zero but for the register area. Written by err_init before
// any fatal error can matter and by the fatal path with interrupts masked.
struct err_state {
  uint8_t initialised;
  uint8_t sfr_written;
  uint8_t in_fatal;
  uint32_t saved_irq_mask;
  char *sfr_buffer;      // ERR_SFR_BUFFER_SIZE bytes, of which this service writes ERR_SFR_SIZE
  uint8_t *aux_buffer;   // 80 bytes from the default heap
  uintptr_t device_handle;
  uint32_t attach_result;
  Timetick_Device *timer_handle;
  volatile uint32_t release;  // the halt and the final spin end only when set; nothing sets it
  uint32_t spin_count;
  uint32_t register_area;  // offset of the snapshot in the record
  uint8_t error_action;    // 0 plain reset, 1 download mode
  void (*preflush_cb)(void);
  void (*crash_cb[ERR_CRASH_CB_SLOTS])(void);
};
err_state &state();
// What the system monitor lent the fatal path (null until it registers).
const err_sys_m_hooks *sys_m_hooks();
void set_sys_m_hooks(const err_sys_m_hooks *hooks);

void put8(uint32_t off, uint8_t v);
void put32(uint32_t off, uint32_t v);
void put64(uint32_t off, uint64_t v);
uint32_t get32(uint32_t off);
void put_text(uint32_t off, uint32_t size, const char *s);  // truncated, NUL-terminated
// A pointer as one 32-bit word: its physical address when it lies in
// simulated RAM, else the low half of the host address.
uint32_t word_of(const void *p);
template <typename F>
uint32_t word_of_fn(F *fn) {
  return word_of(reinterpret_cast<const void *>(fn));
}

// The constant header fields (version and kind words).
void write_header();

}  // namespace err_internal

#endif
