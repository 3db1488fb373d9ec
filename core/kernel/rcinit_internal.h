// Private interface between the start-up sequencer's parts: the sequencer
// record, the per-task bookkeeping tables and the termination set-up.
#pragma once

#include <cstdint>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_tables.h"
#include "zelt.h"

// The sequencer record. Written by the RCINIT thread (and, for the current
// entry, by the worker); read by any thread without a lock: each field is
// one word and the readers only need a recent value.
struct rcinit_sequencer {
  volatile uint32_t state;
  volatile uint32_t group;  // 0..7, RCINIT_GROUP_NONE when done
  volatile uint32_t all_groups_done;
  const rcinit_policy *policy;
  uint32_t policy_index;
  bool policy_switched;
  rcinit_group_list group_list;     // handed to the worker
  const rcinit_info_t *volatile current;  // entry being worked on
  RCEVT_HANDLE define;
  RCEVT_HANDLE defack;
  uint32_t tasks_started;
  uint32_t define_at_group_start;
  zelt_tls_key_t tls_key;
  bool tls_ready;
  zelt_signal_t worker_signal;
  zelt_signal_t spawn_signal;
  volatile bool spawn_ready;
  zelt_thread_t worker;
};
rcinit_sequencer &rcinit_seq();

// Descriptor of the calling thread when the sequencer started it, else null.
RCINIT_INFO rcinit_self();

// Runs the whole start-up over the current tables: checks, registries,
// events, worker thread, then the group walk (states 1 to 255).
void rcinit_init();

// Termination: settings (defaults until read from the device
// configuration), its events and their observers. Idempotent.
void rcinit_term_settings_read();
void rcinit_term_init();

// Per-task bookkeeping tables (start-up and termination), 50 slots each.
constexpr uint32_t kRcinitBookSlots = 50;
constexpr uint32_t kRcinitBookNameBytes = 16;
enum class rcinit_book_mark { first, repeat, foreign, not_found };
struct rcinit_book_slot {
  uint8_t group;  // RCINIT_GROUP_NONE marks a free slot
  char name[kRcinitBookNameBytes];  // not terminated when 16 characters long
  uint32_t handshake;
  uint32_t repeats;
  uint32_t foreign;
  uintptr_t thread;  // a 32-bit word on the chip; pointer-sized here
};
enum class rcinit_book_table { startup, termination };
void rcinit_book_reset();
void rcinit_book_add(rcinit_book_table t, const char *name, uint32_t group, uintptr_t thread);
// Marks the handshake of thread for group.
rcinit_book_mark rcinit_book_handshake(rcinit_book_table t, uintptr_t thread, uint32_t group);
// Copy of a slot (tests); false past the end.
bool rcinit_book_slot_get(rcinit_book_table t, uint32_t index, rcinit_book_slot *out);
// Name of the first slot of group without the handshake flag ("" when none).
void rcinit_book_first_missing(rcinit_book_table t, uint32_t group, char out[kRcinitBookNameBytes + 1]);

// Name of the calling thread (at most 16 characters) for messages.
void rcinit_thread_name(char out[kRcinitBookNameBytes + 1]);
