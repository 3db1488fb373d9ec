// Private records and links of the data multiplexer: the core (channels,
// frames, descriptors, the power state machine), the power handshake, the
// pipe interface and the OS layer (logs, zeroed allocation, timers,
// descriptor memory).
//
// Lock order: a channel mutex, then the core mutex, then the mask mutex, a
// pipe mutex or the power handshake's mutex; a log's mutex is a leaf. The
// core mutex is released before client callbacks, event notifications and
// transmit flushes, which take channel mutexes.
#pragma once

#include <cstdint>
#include <tuple>

#include "bam_dmux.h"
#include "err.h"
#include "timer.h"
#include "zelt.h"

// ---- OS layer ------------------------------------------------------------
enum class BdxLog : uint32_t { kInfo = 0, kDbg = 1 };

extern "C" {
void bdx_log_init(void);
void bdx_log(BdxLog which, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A debug line of nargs arguments (every conversion of fmt takes one word
// or one static string), and whether the debug log keeps lines now: a
// line nobody keeps costs no clock read, lock or thread lookup.
void bdx_dbg(uint32_t nargs, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool bdx_dbg_on(void);
uint32_t bdx_thread_id(void);
void *bdx_calloc(uint32_t count, uint32_t size, const char *func, uint32_t line);
void bdx_free(void *p);
void bdx_timer_def(timer_type *t, void (*cb)(timer_cb_data_type), timer_cb_data_type ctx);
void bdx_timer_start(timer_type *t, uint32_t ms);
void bdx_timer_stop(timer_type *t);
// The system counter, and its ticks per millisecond.
uint64_t bdx_now_ticks(void);
uint64_t bdx_ticks_per_ms(void);
// Descriptor memory from shared-memory item 472; returns the host pointer.
void *bdx_desc_mem_alloc(uint32_t size, uint32_t *pa);
uint32_t bdx_phys(const void *va);
}

inline uint32_t bdx_p(const void *p) { return (uint32_t)(uintptr_t)p; }

// Logs the FATAL line (its first two conversions are the source line and
// the thread id) and stops the system with the record, the line, the
// thread and the first argument as the three parameters.
template <typename... A>
[[noreturn]] void bdx_fatal(const err_const_type *rec, uint32_t line, A... a) {
  const uint32_t tid = bdx_thread_id();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  bdx_log(BdxLog::kInfo, rec->fmt, line, tid, a...);
#pragma GCC diagnostic pop
  uint32_t first = 0;
  if constexpr (sizeof...(A) > 0) first = (uint32_t)std::get<0>(std::make_tuple(a...));
  err_fatal(rec, line, tid, first);
}
#define BDX_FATAL(file, fmt, ...)                                                   \
  do {                                                                              \
    static const err_const_type bdx_rec_ = {(uint16_t)__LINE__, fmt, file};         \
    bdx_fatal(&bdx_rec_, (uint32_t)__LINE__, ##__VA_ARGS__);                        \
  } while (0)
#define BDX_INFO(fmt, ...) bdx_log(BdxLog::kInfo, fmt, (unsigned)__LINE__, bdx_thread_id(), ##__VA_ARGS__)
#define BDX_DBG(fmt, ...)                                                                                \
  do {                                                                                                   \
    if (bdx_dbg_on())                                                                                    \
      bdx_dbg(2 + (uint32_t)std::tuple_size_v<decltype(std::make_tuple(__VA_ARGS__))>, fmt, (unsigned)__LINE__, \
              bdx_thread_id(), ##__VA_ARGS__);                                                           \
  } while (0)
#define BDX_CALLOC(count, size) bdx_calloc((count), (size), __func__, __LINE__)

// Source files the fatal records name.
#define BDX_FILE_CORE "bam_dmux_core"
#define BDX_FILE_POWER "bam_dmux_power"
#define BDX_FILE_IFACE "bam_dmux_bam_iface"
#define BDX_FILE_OS "bam_dmux_os_zelt"

// ---- pipe interface -----------------------------------------------------------
enum class BdxDir : uint8_t { kTx = 0, kRx = 1 };
constexpr uint32_t kBdxTxPipe = BAM_DMUX_TX_PIPE, kBdxRxPipe = BAM_DMUX_RX_PIPE;
constexpr uint16_t kBdxMaxBufs = 16;

extern "C" {
void bdx_bam_init(void);
void bdx_pipes_init(void);
void bdx_pipes_enable(void);
void bdx_pipes_disable(void);
void bdx_bam_reset(void);
// 1 when the pipe took the buffer, 0 when it did not (disabled or full).
// A transmit buffer whose submitter does not reap (bdx_tx_reap) turns the
// transmit pipe's completion interrupt on first, under the pipe mutex.
int bdx_buf_submit(BdxDir dir, void *va, uint32_t pa, uint32_t len, void *desc, bool reaped = false);
// Completes, in the caller's thread, the transmit buffers the pipe has
// finished, and leaves the pipe's completion interrupt on only while
// buffers are still in flight. Called with no multiplexer mutex held and
// never from a completion callback.
void bdx_tx_reap(void);
// Frames the receive poll took, and times the interrupt level handed the
// receive pipe to it.
// Takes the receive completions the pipe holds (through the receive path,
// in the caller's thread). Called with no multiplexer mutex held.
void bdx_rx_drain(void);
void bdx_rx_sched_stats(uint32_t *polled, uint32_t *handoffs);
void bdx_cache_invalidate(void *va, uint32_t len);
}

// ---- core -----------------------------------------------------------------------
enum : uint8_t { kPowerUnvoted = 0, kPowerUnvoting = 1, kPowerVoting = 2, kPowerVoted = 3 };
enum : uint8_t { kPowerOff = 0, kPowerOn = 1 };
enum : uint32_t {
  kEvPowerOff = 0,
  kEvPowerOn = 1,
  kEvPowerVoted = 2,
  kEvPowerUnvoted = 3,
  kEvPowerFatal = 0xDEAD,
};

extern "C" {
void bam_dmux_power_event(uint32_t event);
void bam_dmux_rx_complete(uint32_t pa, uint16_t size, void *desc);
void bam_dmux_tx_complete(uint32_t pa, uint16_t size, void *desc);
}

// ---- power handshake ---------------------------------------------------------------
extern "C" {
void bam_dmux_power_init(void);
int bam_dmux_power_vote(void);
int bam_dmux_power_unvote(void);
}
