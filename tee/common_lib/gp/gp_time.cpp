/*
 * GP time and waiting. There is no secure clock: the REE time comes from
 * the normal world's time listener (11); the system time is that value
 * kept monotonic with the trusted OS's uptime; the TA persistent time is
 * an offset against system time, kept in the TA's private object
 * "gp_app_lib-Persistent-Time" {u32 1, u32 0, u64 system ms, u64 TA ms}.
 * Waits go to the trusted OS's wait object, or to the normal world's
 * cancellation listener 0x1100 when the TA has none.
 *
 * The state is the TA's, from GPAppLib_init to GPAppLib_appShutdown.
 */
#include "farrow_gp_storage.h"
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace {

constexpr char kObjectId[] = "gp_app_lib-Persistent-Time";
// The record is 4 + 4 + 8 + 8 = 24 bytes. kNoCancellation serves twice: as a cancellation id it
// means there is none, and as an operation's timeout_ms it means no deadline.
constexpr uint32_t kRecordBytes = 24, kNoCancellation = 0xFFFFFFFFu, kLegacyDefaultMs = 100;
constexpr uint32_t kCancelListener = FARROW_LISTENER_WAIT;
constexpr TEE_Result kNonMonotonic = 0x80000009u;

// The object handle is open only while a persistent time call runs. The record is a cached copy of
// the stored one and counts as valid once its first word is 1. last_ms and last_uptime are a pair
// taken at the same reading and must be updated together.
struct TimeState {
  const char *object_id;
  TEE_ObjectHandle object;
  uint8_t record[kRecordBytes];
  uint64_t last_ms;
  uint64_t last_uptime;
};

TimeState *tstate() { return static_cast<TimeState *>(farrow_ctx()->time_state); }

TimeState *need_state() {
  TimeState *t = tstate();
  if (!t) TEE_Panic(TEE_ERROR_BAD_STATE);
  return t;
}

void close_object(TimeState *t) {
  if (t->object) TEE_CloseObject(t->object);
  // Clearing the handle makes a second close harmless and tells the next call to open the object
  // again.
  t->object = TEE_HANDLE_NULL;
}

uint32_t open_object(TimeState *t) {
  return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, t->object_id, sizeof kObjectId - 1,
                                  TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE, &t->object);
}

/* Waits until the uptime says the time has passed; an early end stops the TA. */
void enforce_timeout(uint64_t start, uint32_t timeout) {
  // Reaching the timeout exactly is enough: with start 5000 and timeout 200, an uptime of 5200
  // passes and 5199 panics.
  const uint64_t passed = vesk_get_uptime() - start;
  if (passed < timeout) {
    vesk_log(VESK_LOG_FATAL, "[%s] Timeout not elapsed: %llu vs %llu", "GPTIME_enforceTimeout",
             (unsigned long long)passed, (unsigned long long)timeout);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
}

/* The trusted OS's wait: 0 and the event word, or the invocation's result. */
int32_t iwait(BroltObject wait, uint32_t ms, uint32_t cancellation_id, uint32_t unmasked, uint32_t *events) {
  // The request is three words: the time in ms, the cancellation id, and 1 if cancellation may end
  // the wait. The reply starts zeroed so that the event word is defined before the call.
  uint8_t in[12], out[4] = {0, 0, 0, 0};
  farrow_wr32(in, ms);
  farrow_wr32(in + 4, cancellation_id);
  farrow_wr32(in + 8, unmasked);
  BroltArg a[2];
  brolt_in(&a[0], in, sizeof in);
  brolt_out(&a[1], out, sizeof out);
  const int32_t r = brolt_invoke(wait, 0, a, BROLT_COUNTS(1, 1, 0, 0));
  *events = farrow_rd32(out);
  return r;
}

bool timeout_elapsed(const GPOperation *op) {
  return op->timeout_ms != kNoCancellation && vesk_get_uptime() - op->start_ms >= op->timeout_ms;
}

}  // namespace

TEE_Result GPTime_init(void) {
  LibraryContext *c = farrow_ctx();
  if (c->time_state) return TEE_SUCCESS;
  // Hint 0 asks for zero-filled memory, and the state relies on it: no open handle, no cached
  // record, and a last time of 0 that any first reading satisfies.
  auto *t = static_cast<TimeState *>(TEE_Malloc(sizeof(TimeState), 0));
  if (!t) return TEE_ERROR_OUT_OF_MEMORY;
  t->object_id = kObjectId;
  c->time_state = t;
  return TEE_SUCCESS;
}

void GPTime_shutdown(void) {
  LibraryContext *c = farrow_ctx();
  TimeState *t = tstate();
  if (!t) return;
  close_object(t);
  TEE_Free(t);
  c->time_state = nullptr;
}

void TEE_GetREETime(TEE_Time *time) {
  // A null time returns before the clock state is refreshed, so TEE_GetSystemTime passes a real
  // structure even when its own caller gave null.
  if (!time) return;
  TimeState *t = need_state();
  uint32_t utc[2] = {0, 0};
  const int32_t r = time_getutcsec(utc);
  if (r != 0) {
    vesk_log(VESK_LOG_FATAL, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Error obtaining time from REE.",
             (unsigned)r);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  // The caller gets the listener's reading unchanged; the correction below goes only into last_ms,
  // the basis of system time.
  time->seconds = utc[0];
  time->millis = utc[1];
  /* The listener's second word is milliseconds (time_getutcsec). */
  uint64_t ms = (uint64_t)utc[0] * 1000 + utc[1];
  const uint64_t up = vesk_get_uptime();
  // A clock that stepped back is replaced by the last time plus the uptime since: last 10000 at
  // uptime 500, then a reading of 9000 at uptime 700, gives 10200. If that sum would wrap, the
  // lower reading stays and TEE_GetSystemTime notices it.
  if (ms < t->last_ms) {
    const uint64_t step = up - t->last_uptime;
    if (t->last_ms + step >= t->last_ms) ms = t->last_ms + step;
  }
  t->last_ms = ms;
  t->last_uptime = up;
}

void TEE_GetSystemTime(TEE_Time *time) {
  TimeState *t = need_state();
  // Taken before the loop because each TEE_GetREETime overwrites last_ms; the result must not fall
  // below this value.
  const uint64_t before = t->last_ms;
  TEE_Time ree;
  for (int i = 0; i < 1000; i++) {
    TEE_GetREETime(&ree);
    if (t->last_ms >= before) break;
  }
  if (t->last_ms < before) {
    vesk_log(VESK_LOG_FATAL, "Time from HLOS non monotonic");
    TEE_Panic(kNonMonotonic);
  }
  if (time) {
    time->seconds = (uint32_t)(t->last_ms / 1000);
    time->millis = (uint32_t)(t->last_ms % 1000);
  }
}

TEE_Result TEE_SetTAPersistentTime(const TEE_Time *time) {
  if (!time) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  TimeState *t = need_state();
  const uint64_t ta_ms = (uint64_t)time->seconds * 1000 + time->millis;
  TEE_Time now;
  TEE_GetSystemTime(&now);
  // The call above was made to refresh last_ms, which holds the same time as one 64-bit number.
  const uint64_t sys_ms = t->last_ms;
  if (sys_ms == 0) TEE_Panic(TEE_ERROR_GENERIC);
  uint8_t rec[kRecordBytes];
  memset(rec, 0, sizeof rec);
  farrow_wr32(rec, 1);
  farrow_wr64(rec + 8, sys_ms);
  farrow_wr64(rec + 16, ta_ms);
  TEE_Result r = TEE_SUCCESS;
  // Any failure to open leads to a create with the overwrite flag, which replaces whatever is
  // stored. A handle that is already open must go back to position 0, or the record would not land
  // at the start.
  if (!t->object) {
    r = open_object(t);
    if (r != 0) {
      r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, t->object_id, sizeof kObjectId - 1,
                                     TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_OVERWRITE,
                                     TEE_HANDLE_NULL, nullptr, 0, &t->object);
      if (r != 0) vesk_log(VESK_LOG_FATAL, "[%s] Failed to create TA Persistent time object: 0x%08X", __func__, r);
    }
  } else {
    r = TEE_SeekObjectData(t->object, 0, TEE_DATA_SEEK_SET);
    if (r != 0) vesk_log(VESK_LOG_FATAL, "[%s] Error seeking Persistent Time File: 0x%08X", __func__, r);
  }
  if (r == 0) {
    r = TEE_WriteObjectData(t->object, rec, sizeof rec);
    if (r != 0) {
      vesk_log(VESK_LOG_FATAL, "[%s] TEE_WriteObjectData() failed: 0x%08X", __func__, r);
      t->object = TEE_HANDLE_NULL; /* a corrupt object closed its handle */
    }
  }
  // The cache changes only after the write succeeded, so it never holds a time that storage
  // refused.
  if (r == 0) memcpy(t->record, rec, sizeof rec);
  close_object(t);
  if (r == 0) return TEE_SUCCESS;
  vesk_log(VESK_LOG_FATAL, "[%s] Failed to write TA Persistent Time: 0x%08X", __func__, r);
  // Lack of memory or space is reported to the TA; other failures stop it.
  if (r == TEE_ERROR_OUT_OF_MEMORY || r == TEE_ERROR_STORAGE_NO_SPACE) return r;
  TEE_Panic(r);
}

TEE_Result TEE_GetTAPersistentTime(TEE_Time *time) {
  if (!time) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  time->seconds = 0;
  time->millis = 0;
  TimeState *t = need_state();
  TEE_Result r = TEE_SUCCESS;
  // A valid cached record spares the storage access, so the object is read only until one good
  // record has been loaded or set.
  if (farrow_rd32(t->record) != 1) {
    uint8_t rec[kRecordBytes];
    uint32_t n = 0;
    r = t->object ? TEE_SeekObjectData(t->object, 0, TEE_DATA_SEEK_SET) : open_object(t);
    if (r != 0) vesk_log(VESK_LOG_FATAL, "[%s] Error opening Persistent Time File: 0x%08X", __func__, r);
    if (r == 0) {
      r = TEE_ReadObjectData(t->object, rec, sizeof rec, &n);
      if (r != 0) {
        vesk_log(VESK_LOG_FATAL, "[%s] TEE_ReadObjectData() failed: 0x%08X", __func__, r);
        if (r == TEE_ERROR_CORRUPT_OBJECT) t->object = TEE_HANDLE_NULL;
      }
    }
    // A missing object means the time was never set, while a corrupt or short one means it must be
    // set again. n is looked at only after a successful read.
    if (r == TEE_ERROR_ITEM_NOT_FOUND) r = TEE_ERROR_TIME_NOT_SET;
    if (r == TEE_ERROR_CORRUPT_OBJECT || (r == 0 && n < kRecordBytes)) r = TEE_ERROR_TIME_NEEDS_RESET;
    if (r == 0) memcpy(t->record, rec, sizeof rec);
  }
  if (r == 0 && farrow_rd32(t->record) != 1) {
    vesk_log(VESK_LOG_FATAL, "[%s] TA Persistent Time not set", __func__);
    r = TEE_ERROR_TIME_NOT_SET;
  }
  if (r == 0) {
    TEE_Time now;
    TEE_GetSystemTime(&now);
    const uint64_t sys = t->last_ms, sys_ref = farrow_rd64(t->record + 8), ta_ref = farrow_rd64(t->record + 16);
    if (sys < sys_ref) {
      /* The normal world's clock is behind the one the time was set on (a
       * restart that lost time): the TA's time cannot be told and must be
       * set again. Outside input, so an answer, not a stop. */
      vesk_log(VESK_LOG_FATAL, "[%s] Time not increased since last TA persisted time", __func__);
      r = TEE_ERROR_TIME_NEEDS_RESET;
    } else {
      // The TA's clock advances by the system time passed since it was set: set to 5000 at system
      // time 1000000, it reads 65000 at 1060000, which is 65 s. A sum below ta_ref has wrapped 64
      // bits.
      const uint64_t ta = ta_ref + (sys - sys_ref);
      if (ta < ta_ref) {
        vesk_log(VESK_LOG_FATAL, "[%s] Time Overflow has occurred (millis): 0x%08X", __func__, TEE_ERROR_OVERFLOW);
        r = TEE_ERROR_OVERFLOW;
      } else if (ta / 1000 > UINT32_MAX) {
        vesk_log(VESK_LOG_FATAL, "[%s] Time Overflow has occurred (seconds): 0x%08X", __func__, TEE_ERROR_OVERFLOW);
        r = TEE_ERROR_OVERFLOW;
      }
      // Also runs after an overflow, storing the seconds cut to their low 32 bits beside the
      // error.
      time->seconds = (uint32_t)(ta / 1000);
      time->millis = (uint32_t)(ta % 1000);
    }
  }
  close_object(t);
  if (r == 0 || r == TEE_ERROR_TIME_NOT_SET || r == TEE_ERROR_TIME_NEEDS_RESET || r == TEE_ERROR_OUT_OF_MEMORY ||
      r == TEE_ERROR_OVERFLOW)
    return r;
  TEE_Panic(r);
}

TEE_Result GPTime_legacyWait(uint32_t timeout, uint32_t cancellation_id) {
  const bool legacy = cancellation_id != kNoCancellation;
  if (!legacy) {
    vesk_log(VESK_LOG_TRACE, "[%s] Not a legacy session", __func__);
    if (timeout == TEE_TIMEOUT_INFINITE) {
      vesk_log(VESK_LOG_FATAL, "[%s] Cancellation is masked when trying to wait forever", __func__);
      return TEE_ERROR_GENERIC;
    }
  }
  // A zero timeout becomes 100 ms when there is a cancellation id and stays 0 without one.
  const uint32_t ms = timeout ? timeout : legacy ? kLegacyDefaultMs : 0;
  uint8_t req[9], rsp[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  farrow_wr32(req, cancellation_id);
  farrow_wr32(req + 4, ms);
  req[8] = legacy ? 0 : 1;
  if (vesk_request_service(kCancelListener, req, sizeof req, rsp, sizeof rsp) != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] vesk_request_service() failed", __func__);
    return TEE_ERROR_GENERIC;
  }
  // The listener must echo the id it was sent; otherwise the reply belongs to some other request
  // and its status is not used.
  if (farrow_rd32(rsp) != cancellation_id) {
    vesk_log(VESK_LOG_FATAL, "[%s] GPREQCANCEL_SERVICE returned incorrect sessionID, 0x%08X vs 0x%08X", __func__,
             farrow_rd32(rsp), cancellation_id);
    return TEE_ERROR_GENERIC;
  }
  // Only the cancel status is told apart; every other status counts as a finished wait.
  return farrow_rd32(rsp + 4) == TEE_ERROR_CANCEL ? TEE_ERROR_CANCEL : TEE_SUCCESS;
}

TEE_Result TEE_Wait(uint32_t timeout) {
  const uint64_t start = vesk_get_uptime();
  GPOperation *op = gp_current_operation();
  // A wait object found here is released on each path before the result is examined or returned.
  BroltObject wait = ObjectList_find(&farrow_ctx()->received, TEE_OS_RECEIVER_KIND_WAIT);
  const bool have_wait = !brolt_is_null(wait);
  if (!op) {
    if (have_wait) {
      uint32_t events = 0;
      const int32_t r = iwait(wait, timeout, 0, 0, &events);
      brolt_release(&wait);
      if (r != 0) {
        vesk_log(VESK_LOG_FATAL, "[%s] Error in IWait_wait: %d", __func__, (int)r);
        TEE_Panic(TEE_ERROR_GENERIC);
      }
    } else {
      const TEE_Result r = GPTime_legacyWait(timeout, kNoCancellation);
      if (r != 0) {
        vesk_log(VESK_LOG_FATAL, "[%s] Error in gpLegacyWait: %d", __func__, (int)r);
        TEE_Panic(TEE_ERROR_GENERIC);
      }
    }
    enforce_timeout(start, timeout);
    return TEE_SUCCESS;
  }
  if (GPOperation_isCancelled(op, 0)) {
    brolt_release(&wait);
    vesk_log(VESK_LOG_TRACE, "[%s] Cancellation flag set", __func__);
    return TEE_ERROR_CANCEL;
  }
  uint32_t ms = timeout;
  // An unmasked operation waits no longer than its own deadline: with a limit of 1000 ms and 400
  // gone, a wait of 2000 is cut to 600, and an infinite one too. The deadline check at the end
  // then reports the cancellation.
  if (op->timeout_ms != kNoCancellation) {
    const uint64_t passed = vesk_get_uptime() - op->start_ms;
    if (passed >= op->timeout_ms && !op->cancellation_masked) {
      brolt_release(&wait);
      op->cancelled = 1;
      return TEE_ERROR_CANCEL;
    }
    const uint64_t left = passed >= op->timeout_ms ? 0 : op->timeout_ms - passed;
    if (timeout != TEE_TIMEOUT_INFINITE && left < timeout) ms = (uint32_t)left;
    if (timeout == TEE_TIMEOUT_INFINITE && !op->cancellation_masked) ms = (uint32_t)left;
  }
  if (have_wait) {
    uint32_t events = 0;
    const int32_t r = iwait(wait, ms, op->cancellation_id, op->cancellation_masked ? 0 : 1, &events);
    brolt_release(&wait);
    if (r != 0) {
      vesk_log(VESK_LOG_FATAL, "[%s] Failed to contact IWait service: %d", __func__, (int)r);
      TEE_Panic(TEE_ERROR_GENERIC);
    }
    vesk_log(VESK_LOG_TRACE, "[%s] IWait service events: 0x%08X", __func__, events);
    // Bit 0 of the event word reports a cancellation; it is recorded in the operation so that
    // later waits see it.
    if (events & 1) {
      op->cancelled = 1;
      return TEE_ERROR_CANCEL;
    }
  } else {
    const TEE_Result r = GPTime_legacyWait(ms, op->cancellation_masked ? kNoCancellation : op->cancellation_id);
    if (r == TEE_ERROR_CANCEL) {
      op->cancelled = 1;
      return r;
    }
    if (r != 0) {
      vesk_log(VESK_LOG_FATAL, "[%s] gpLegacyWait failed: %d", __func__, (int)r);
      TEE_Panic(TEE_ERROR_GENERIC);
    }
  }
  // Must come before enforce_timeout: a cancelled wait may rightly end early, and the check would
  // panic on it. That check uses ms, the time really asked for, not the caller's timeout.
  if (op->cancelled) return TEE_ERROR_CANCEL;
  enforce_timeout(start, ms);
  if (timeout_elapsed(op) && !op->cancellation_masked) {
    op->cancelled = 1;
    return TEE_ERROR_CANCEL;
  }
  return TEE_SUCCESS;
}
