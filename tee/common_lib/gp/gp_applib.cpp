/*
 * The GP application library: the entry-point model of the GP internal
 * API. Whatever reaches the TA (a legacy request from the framework, a
 * session from another TA or from a client of the application object)
 * becomes one GPSession, whose operations run the TA's entry points
 * through its entry-point object (the framework object of Farrow_init).
 *
 * Legacy requests (GPAppLib_handleRequest) carry little-endian words at
 * any alignment. Open session (command 5, at least 92 bytes): connection
 * method at 16, paramTypes at 24, four 16-byte parameter records at 28.
 * Close (6, 4 bytes): the session id at 0. Invoke (7, 76 bytes): session
 * id at 0, command id at 4, paramTypes at 8, records at 12. The response
 * (at least 16 bytes) gets the new session id at 4, the result at 8 and
 * the origin at 12. A legacy session id is the instance's random unique
 * id (low 6 bits clear) ORed with its slot in the 63-slot session table.
 *
 * State: GPAppLibState hangs off the context block from GPAppLib_init to
 * GPAppLib_appShutdown. The state's current session and the session's
 * current operation are set while an entry point runs; the memory check
 * and cancellation read them. One request at a time: no locks.
 */
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace {

// Both sizes follow from the layout: the four 16-byte records start at 28 for open (28 + 64 = 92)
// and at 12 for invoke (12 + 64 = 76). Moving a field means changing these too, since the handlers
// read at fixed offsets without further length checks.
constexpr uint32_t kOpenRequestBytes = 92, kCloseRequestBytes = 4, kInvokeRequestBytes = 76;
constexpr uint32_t kResponseBytes = 16;
constexpr uint32_t kCmdOpen = 5, kCmdClose = 6, kCmdInvoke = 7;
// Splits a legacy id into instance and slot. With unique id 0x12345640 and slot 5 the id is
// 0x12345645; masking with 0x3F gives back 5, and masking with the complement gives back the
// unique id.
constexpr uint32_t kSessionIdMask = 0x3F;
constexpr uint32_t kSessionRecordBytes = sizeof(GPSession); /* 40 bytes with 32-bit pointers */
// Serves as "none" for two different fields: a cancellation id that nobody can signal, and a
// timeout that never elapses.
constexpr uint32_t kNoCancellation = 0xFFFFFFFFu;
constexpr uint32_t kSessionClosedAlready = 10;

/* Entry-point object ops (the framework's CGPEntryPoints). */
constexpr uint32_t kEntryOpenSession = 0, kEntryCreate = 1, kEntryDestroy = 2;
/* Entry session ops. */
constexpr uint32_t kEntrySessionClose = 0, kEntrySessionInvoke = 1;

#define GP_ERR(...) vesk_log(VESK_LOG_FATAL, __VA_ARGS__)

LibraryContext *ctx() { return farrow_ctx(); }

// Writes bytes 8 to 15 of the response and leaves the session id at 4 alone, so it can be called
// again to replace an earlier result.
void put_result(uint8_t *rsp, uint32_t result, uint32_t origin) {
  farrow_wr32(rsp + 8, result);
  farrow_wr32(rsp + 12, origin);
}

void session_destroy(GPSession *s);

// Runs the TA's close entry point at most once per opened session, since closed is set afterwards
// and tested first. The record itself stays allocated until its last reference goes. Both callers
// ignore the "closed already" code, so closing twice is harmless to them.
uint32_t session_close(GPSession *s) {
  if (s->closed) return kSessionClosedAlready;
  GPAppLibState *st = gp_state();
  // Publishes the session for the duration of the entry point. No operation is set here, as
  // closing has no parameters, no timeout and no cancellation id.
  if (st) st->current = s;
  (void)brolt_invoke(s->entry_session, kEntrySessionClose, nullptr, 0);
  if (st) st->current = nullptr;
  s->closed = 1;
  return 0;
}

// Reached when the last reference is released, or directly from GPFarrow_openSession when an open
// fails. An open session is closed first, because the entry session needed for that is released on
// the next step.
void session_destroy(GPSession *s) {
  if (!s->closed) session_close(s);
  brolt_release(&s->entry_session);
  vesk_free(s);
  // The count follows the lifetime of the record, not its closed flag: a closed session that is
  // still referenced keeps counting against a single-session TA. The zero test stops the unsigned
  // count from wrapping.
  if (GPAppLibState *st = gp_state(); st && st->open_sessions) st->open_sessions--;
}

// Returns a record with one reference, which belongs to the caller, or null when memory runs out.
// The open count is raised last, so a failed allocation leaves it untouched.
GPSession *session_ctor(BroltObject credentials) {
  GPSession *s = (GPSession *)vesk_malloc(kSessionRecordBytes);
  if (!s) {
    GP_ERR("[%s] Out of memory: %u B", "GPSession_ctor", kSessionRecordBytes);
    return nullptr;
  }
  // Asks the credentials object for a 16-byte identity. If the call fails or the reply has another
  // length, the session is still created and client_id and client_login are simply not set from
  // it.
  if (!brolt_is_null(credentials)) {
    const char name = 'u';
    uint8_t id[16] = {};
    BroltArg a[2];
    brolt_in(&a[0], &name, 1);
    brolt_out(&a[1], id, sizeof id);
    if (brolt_invoke(credentials, 1, a, BROLT_COUNTS(1, 1, 0, 0)) == 0 && a[1].b.size == 16) {
      memcpy(s->client_id, id, 16);
      s->client_login = TEE_LOGIN_TRUSTED_APP;
    }
  }
  s->refs = 1;
  // Starts closed, and session_run clears the flag only after a successful open. A session whose
  // open fails can then be destroyed without running the close entry point.
  s->closed = 1;
  if (GPAppLibState *st = gp_state()) st->open_sessions++;
  return s;
}

/* Runs one operation on the session: the open-session entry point (kind
 * 0) or the invoke-command entry point (kind 1). The result, and the
 * origin through *origin. */
uint32_t session_run(GPSession *s, GPOperation *op, uint32_t *origin) {
  GPAppLibState *st = gp_state();
  GPParams *p = op->params;
  // The operation lives on the caller's stack, so this pointer is valid only until session_run
  // returns; it is cleared right after the entry point comes back.
  s->current = op;
  if (st) st->current = s;
  uint8_t head[12] = {}, result[8] = {};
  int32_t r;
  if (op->kind == 0) {
    /* in 0 {0, paramTypes}, in 1 empty, in 2-5 the parameters; out 0
     * {result, second word}, out 1-4; no input object; the entry session. */
    farrow_wr32(head + 4, op->param_types);
    // The 13 arguments are ordered inputs 0-5, outputs 6-10, input object 11, output object 12,
    // which is why the entry session is read from a[12]. The header's buffer has 12 bytes for the
    // invoke case, but just 8 are sent here.
    BroltArg a[13] = {};
    brolt_in(&a[0], head, 8);
    for (unsigned i = 0; i < 4; i++) brolt_in(&a[2 + i], p->inputs[i].ptr, p->inputs[i].size);
    brolt_out(&a[6], result, sizeof result);
    for (unsigned i = 0; i < 4; i++) brolt_out(&a[7 + i], p->outputs[i].ptr, p->outputs[i].size);
    r = brolt_invoke(ctx()->framework, kEntryOpenSession, a, BROLT_COUNTS(6, 5, 1, 1));
    if (r == 0) {
      // The output sizes after the call are what the TA produced. They go back through size_slot,
      // which is null for parameters that have no size to report.
      for (unsigned i = 0; i < 4; i++)
        if (p->outputs[i].size_slot) *p->outputs[i].size_slot = (uint32_t)a[7 + i].b.size;
      s->entry_session = a[12].o;
      // Two conditions must hold before the session counts as open: the object call worked and the
      // TA's own result is 0. If the TA refuses, the entry session is kept for session_destroy to
      // release, but it is never closed.
      if (farrow_rd32(result) == 0) s->closed = 0;
    }
  } else {
    farrow_wr32(head, op->command_id);
    farrow_wr32(head + 8, op->param_types);
    // Same scheme as for open with no objects: inputs 0-4, outputs 5-9, so parameter i is input 1
    // + i and output 6 + i. The middle word of the header stays 0.
    BroltArg a[10] = {};
    brolt_in(&a[0], head, 12);
    for (unsigned i = 0; i < 4; i++) brolt_in(&a[1 + i], p->inputs[i].ptr, p->inputs[i].size);
    brolt_out(&a[5], result, sizeof result);
    for (unsigned i = 0; i < 4; i++) brolt_out(&a[6 + i], p->outputs[i].ptr, p->outputs[i].size);
    r = brolt_invoke(s->entry_session, kEntrySessionInvoke, a, BROLT_COUNTS(5, 5, 0, 0));
    if (r == 0)
      for (unsigned i = 0; i < 4; i++)
        if (p->outputs[i].size_slot) *p->outputs[i].size_slot = (uint32_t)a[6 + i].b.size;
  }
  s->current = nullptr;
  if (st) st->current = nullptr;
  uint32_t res;
  // Separates a failed call from a TA that answered with an error. In the first case the result
  // buffer means nothing, so a generic error with the TEE as origin is reported; in the second the
  // TA's code is passed on with the TA as origin.
  if (r != 0) {
    GP_ERR("[%s] Error calling applib: %d", "GPSession_runOperation", (int)r);
    res = TEE_ERROR_GENERIC;
    *origin = TEE_ORIGIN_TEE;
  } else {
    res = farrow_rd32(result);
    *origin = TEE_ORIGIN_TRUSTED_APP;
    GPParams_fixSizes(p);
  }
  // Runs after success and failure alike, so the memory objects held by the parameter set are
  // given up once the entry point is done. The set itself remains the caller's to free.
  GPParams_releaseMemoryObjects(p);
  return res;
}

// Fills an operation that borrows params without owning it. The timeout is counted from this
// moment, not from the entry point's start. The memset clears fields that are not passed in, such
// as command_id, so those must be set afterwards.
void operation_init(GPOperation *op, uint32_t kind, uint32_t cancellation_id, uint32_t timeout, uint32_t types,
                    GPParams *params) {
  memset(op, 0, sizeof *op);
  op->kind = kind;
  op->cancellation_id = cancellation_id;
  op->cancellation_masked = 1;
  op->timeout_ms = timeout;
  op->start_ms = vesk_get_uptime();
  op->param_types = types;
  op->params = params;
}

/* The legacy session id's slot, or -1 after logging why there is none. */
int legacy_slot(GPAppLibState *st, uint32_t id, const char *who) {
  // The upper 26 bits must be this instance's, which turns away ids handed out by another
  // instance.
  if ((id & ~kSessionIdMask) != st->unique_id) {
    GP_ERR("[%s] sessionId not matching TA unique ID: 0x%08X - 0x%08X", who, (unsigned)id, (unsigned)st->unique_id);
    return -1;
  }
  const uint32_t slot = id & kSessionIdMask;
  // Six bits can express 63 while the table has slots 0 to 62, so the range test must come before
  // the array access. An empty slot means that the session was closed or never opened.
  if (slot >= st->table.capacity || brolt_is_null(st->table.objects[slot])) {
    GP_ERR("[%s] Failed to recover sessionId 0x%08X", who, (unsigned)id);
    return -1;
  }
  return (int)slot;
}

/* Parameters of a legacy request, from registration to the parameter set;
 * undone by legacy_params_done in every case after registration. */
struct LegacyParams {
  uint32_t types = 0;
  uint8_t *records = nullptr;
  TEE_Param internal[4] = {};
  GPParams *set = nullptr;
  bool registered = false;
};

// Works in three steps: register the shared buffers, convert the records to TEE_Param, build the
// parameter set. On any error the caller skips the TA call but still runs legacy_params_done,
// which uses the registered flag to see whether there is something to undo.
uint32_t legacy_params_begin(LegacyParams *lp, const char *who) {
  uint32_t r = GPUtils_registerAndPrepareSharedBufferForTA(lp->types, lp->records);
  if (r != 0) {
    GP_ERR("[%s] GPUtils_registerAndPrepareSharedBufferForTA(): 0x%08X", who, (unsigned)r);
    return r;
  }
  // Set before the conversion, so that a failure in either later step still leads to
  // deregistration.
  lp->registered = true;
  r = GPUtils_convert_internal_params(lp->types, lp->records, lp->internal);
  if (r != 0) {
    GP_ERR("[%s] GPUtils_convert_internal_params(): 0x%08X", who, (unsigned)r);
    return r;
  }
  lp->set = GPParams_newFromCA(lp->types, lp->internal);
  return lp->set ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

// Must follow copy_returned_sizes: the conversion back hands lp->internal to the client's records,
// and sizes stored later would not reach them.
void legacy_params_done(LegacyParams *lp) {
  if (!lp->registered) return;
  GPUtils_deregisterSharedBufferForTA(lp->types, lp->records);
  GPUtils_convert_back_params(lp->types, lp->records, lp->internal);
  GPParams_free(lp->set);
  lp->set = nullptr;
}

/* Copies the sizes the TA asked for (when its buffer was too small) into
 * the client's parameters. */
void copy_returned_sizes(LegacyParams *lp, const uint32_t sizes[4]) {
  // A zero means that the TA asked for nothing, and the size already there stands. For example,
  // {0, 256, 0, 0} changes parameter 1 alone, to 256.
  for (unsigned i = 0; i < 4; i++)
    if (sizes[i]) lp->internal[i].memref.size = sizes[i];
}

// Opens through GPFarrow_openSession, as other callers do, then puts the session object in the
// table so that later requests can name it by number. There are no credentials and no timeout, and
// cancellation id 0 means it cannot be cancelled by request.
void legacy_open(uint8_t *req, uint8_t *rsp) {
  GPAppLibState *st = gp_state();
  uint32_t result, origin = TEE_ORIGIN_TEE;
  LegacyParams lp;
  lp.types = farrow_rd32(req + 24);
  lp.records = req + 28;
  const uint32_t method = farrow_rd32(req + 16);
  result = legacy_params_begin(&lp, "GPAppLib_openSession");
  if (result == 0) {
    BroltObject session = {};
    if (GPFarrow_openSession(0, kNoCancellation, method, lp.types, lp.set, BroltObject{}, &result, &origin,
                             &session) != 0) {
      GP_ERR("[%s] GPFarrow_openSession() failed: %d", "GPAppLib_openSession", -1);
      result = TEE_ERROR_GENERIC;
      origin = TEE_ORIGIN_TEE;
    }
    // Done whatever the result, because the size the TA needs is of use to the client precisely
    // when the open failed for a short buffer.
    copy_returned_sizes(&lp, lp.set->own_returned_sizes);
    uint32_t slot = 0;
    if (result == 0) {
      GPSessionTable *t = &st->table;
      int free_slot = -1, found = -1;
      uint32_t passed = 0;
      // One pass looks for both the first free slot and an entry that already holds this same
      // object, compared by invoke function and context.
      for (uint32_t i = 0; i < t->capacity; i++) {
        if (brolt_is_null(t->objects[i])) {
          if (free_slot < 0) free_slot = (int)i;
        } else {
          passed++;
          if (t->objects[i].invoke == session.invoke && t->objects[i].context == session.context) {
            found = (int)i;
            break;
          }
        }
        // Once a free slot is known and all used entries have been passed, no duplicate can
        // follow. With slots 0 and 2 taken and used at 2, the loop notes slot 1 as free, counts
        // slot 2 as the second entry and stops there.
        if (free_slot >= 0 && passed >= t->used) break;
      }
      if (found >= 0) {
        t->counts[found]++;
        slot = (uint32_t)found;
      } else if (free_slot >= 0) {
        t->objects[free_slot] = session;
        // The table needs its own reference, because the local one is released below. A new
        // session thus goes from one reference to two and back to one.
        brolt_retain(session);
        t->counts[free_slot] = 1;
        t->used++;
        slot = (uint32_t)free_slot;
      } else {
        (void)brolt_invoke(session, 0, nullptr, 0);
        result = TEE_ERROR_OUT_OF_MEMORY;
        origin = TEE_ORIGIN_TEE;
      }
    }
    // The id must be stored whole, since legacy_slot later compares its upper bits and takes the
    // slot from the lower six.
    farrow_wr32(rsp + 4, st->unique_id | slot);
    // Drops the reference from GPFarrow_openSession. When the table was full this is the last one,
    // so the session just closed is also destroyed here.
    brolt_release(&session);
  }
  legacy_params_done(&lp);
  put_result(rsp, result, origin);
}

void legacy_close(uint8_t *req, uint8_t *rsp) {
  GPAppLibState *st = gp_state();
  // Gives the response a definite error before the TA's code runs; the paths below overwrite it
  // with the real outcome.
  put_result(rsp, TEE_ERROR_TARGET_DEAD, TEE_ORIGIN_TEE);
  const int slot = legacy_slot(st, farrow_rd32(req), "GPAppLib_closeSession");
  if (slot < 0) {
    put_result(rsp, TEE_ERROR_VESKCOM_BAD_SESSION, TEE_ORIGIN_TEE);
    return;
  }
  BroltObject o = st->table.objects[slot];
  // Holds the session while its close entry point runs, independently of the table's reference.
  brolt_retain(o);
  (void)brolt_invoke(o, 0, nullptr, 0);
  brolt_release(&o);
  // Drops the table's reference, after which the session goes away unless someone else holds it.
  // The slot, its count and the used total change together, as the early stop of the search in
  // legacy_open depends on used matching the occupied slots.
  brolt_release(&st->table.objects[slot]);
  st->table.counts[slot] = 0;
  st->table.used--;
  put_result(rsp, TEE_SUCCESS, TEE_ORIGIN_TRUSTED_APP);
}

// Calls the session through its object interface instead of GPSession_invokeCommand, so the
// arguments built here must match what GPSession_invoke checks: a 20-byte header, a 24-byte reply
// and counts of 5, 5, 4 and 0.
void legacy_invoke(uint8_t *req, uint8_t *rsp) {
  GPAppLibState *st = gp_state();
  put_result(rsp, TEE_ERROR_TARGET_DEAD, TEE_ORIGIN_TEE);
  const int slot = legacy_slot(st, farrow_rd32(req), "GPAppLib_invokeCommand");
  if (slot < 0) {
    put_result(rsp, TEE_ERROR_VESKCOM_BAD_SESSION, TEE_ORIGIN_TEE);
    return;
  }
  BroltObject o = st->table.objects[slot];
  brolt_retain(o);
  uint32_t result, origin = TEE_ORIGIN_TEE;
  LegacyParams lp;
  lp.types = farrow_rd32(req + 8);
  lp.records = req + 12;
  result = legacy_params_begin(&lp, "GPAppLib_invokeCommand");
  if (result == 0) {
    uint32_t cancellation = kNoCancellation;
    // The cancellation id of a legacy call is the session id itself: for slot 5 it is the unique
    // id ORed with 5. If no counted slot matches, the call runs without one.
    for (uint32_t i = 0; i < st->table.capacity; i++)
      if (st->table.objects[i].context == o.context && st->table.counts[i]) {
        cancellation = st->unique_id | i;
        break;
      }
    /* The session object's op 1, as every other caller invokes it. */
    uint8_t head[20], out0[24] = {};
    farrow_wr32(head, farrow_rd32(req + 4));
    farrow_wr32(head + 4, cancellation);
    farrow_wr32(head + 8, kNoCancellation);
    farrow_wr32(head + 12, lp.types);
    farrow_wr32(head + 16, 0);
    // Zeroed so that the four object arguments at 10 to 13 are null; legacy parameters travel as
    // plain buffers.
    BroltArg a[14] = {};
    brolt_in(&a[0], head, sizeof head);
    for (unsigned i = 0; i < 4; i++) brolt_in(&a[1 + i], lp.set->inputs[i].ptr, lp.set->inputs[i].size);
    brolt_out(&a[5], out0, sizeof out0);
    for (unsigned i = 0; i < 4; i++) brolt_out(&a[6 + i], lp.set->outputs[i].ptr, lp.set->outputs[i].size);
    const int32_t r = brolt_invoke(o, 1, a, BROLT_COUNTS(5, 5, 4, 0));
    if (r != 0) {
      GP_ERR("[%s] IGPSession_invokeCommand failed: %d", "GPAppLib_invokeCommand", (int)r);
      result = TEE_ERROR_GENERIC;
      origin = TEE_ORIGIN_TEE;
    } else {
      uint32_t sizes[4];
      // The reply holds four sizes at 0 to 15, the result at 16 and the origin at 20. Output sizes
      // are taken for memory references only, as a value parameter has no size. Sizes the TA asked
      // for are applied after them and so take precedence.
      for (unsigned i = 0; i < 4; i++) {
        sizes[i] = farrow_rd32(out0 + 4 * i);
        if (lp.set->outputs[i].size_slot && gp_param_is_memref(gp_param_type(lp.types, i)))
          *lp.set->outputs[i].size_slot = (uint32_t)a[6 + i].b.size;
      }
      copy_returned_sizes(&lp, sizes);
      result = farrow_rd32(out0 + 16);
      origin = farrow_rd32(out0 + 20);
    }
  }
  legacy_params_done(&lp);
  put_result(rsp, result, origin);
  brolt_release(&o);
}

// Takes the context instead of the state so that it can clear c->gp, after which gp_state returns
// null. It also serves a half-built state, which is why GPAppLib_init can call it from its error
// paths.
void state_free(LibraryContext *c) {
  GPAppLibState *st = c->gp;
  if (!st) return;
  vesk_free(st->table.objects);
  vesk_free(st->table.counts);
  vesk_free(st);
  c->gp = nullptr;
}

}  // namespace

// Null before GPAppLib_init and after GPAppLib_appShutdown, so code that may run outside that span
// has to test it.
GPAppLibState *gp_state(void) {
  LibraryContext *c = ctx();
  return c ? c->gp : nullptr;
}

// Null between entry points, and also while a close runs from an idle session, since then a
// session is set without an operation.
GPOperation *gp_current_operation(void) {
  GPAppLibState *st = gp_state();
  return st && st->current ? st->current->current : nullptr;
}

TEE_Result GPAppLib_init(void) {
  LibraryContext *c = ctx();
  GPAppLibState *st = (GPAppLibState *)vesk_malloc(sizeof *st);
  if (!st) return TEE_ERROR_OUT_OF_MEMORY;
  // Attached before the rest is filled in, because state_free finds the state through the context.
  c->gp = st;
  uint8_t id[4];
  if (vesk_prng_getdata(id, 4) != 4) {
    state_free(c);
    return TEE_ERROR_GENERIC;
  }
  st->unique_id = farrow_rd32(id) & ~kSessionIdMask;
  st->table.objects = (BroltObject *)vesk_malloc(GP_SESSION_SLOTS * sizeof(BroltObject));
  st->table.counts = (uint32_t *)vesk_malloc(GP_SESSION_SLOTS * sizeof(uint32_t));
  if (!st->table.objects || !st->table.counts) {
    state_free(c);
    return TEE_ERROR_GENERIC;
  }
  st->table.capacity = GP_SESSION_SLOTS;
  st->table.used = 0;
  /* Properties, then the time state; the trusted storage's context and the
   * partition client's state are made on their first use. */
  uint32_t r = GPProperty_init();
  if (r == 0) r = GPTime_init();
  // Either init failing leads to the full teardown, in the same order as in GPAppLib_appShutdown,
  // with the state freed last.
  if (r != 0) {
    GPTime_shutdown();
    gpCommon_Deinit();
    GPStor_release();
    GPProperty_shutdown();
    state_free(c);
  }
  return r;
}

// Runs the TA's create entry point and remembers the outcome instead of returning it. The failure
// surfaces later, when GPAppLib_handleRequest answers requests with the stored result and origin.
TEE_Result GPAppLib_appInit(void) {
  LibraryContext *c = ctx();
  uint8_t out[4] = {};
  BroltArg a[1];
  brolt_out(&a[0], out, sizeof out);
  if (brolt_invoke(c->framework, kEntryCreate, a, BROLT_COUNTS(0, 1, 0, 0)) != 0) {
    c->create_result = TEE_ERROR_GENERIC;
    c->create_origin = TEE_ORIGIN_TEE;
  } else {
    c->create_result = farrow_rd32(out);
    c->create_origin = TEE_ORIGIN_TRUSTED_APP;
  }
  return TEE_SUCCESS;
}

// The return value tells whether the request was well formed and dispatched; the TA's own result
// travels in the response. TEE_SUCCESS can therefore accompany a failed open or invoke.
TEE_Result GPAppLib_handleRequest(void *context, uint32_t command, uint64_t request, uint64_t request_len,
                                  uint64_t response, uint64_t response_len) {
  (void)context;
  LibraryContext *c = ctx();
  uint8_t *req = (uint8_t *)(uintptr_t)request, *rsp = (uint8_t *)(uintptr_t)response;
  // Comes first because the later errors are written into the response, which needs its full 16
  // bytes for that.
  if (response_len < kResponseBytes || !rsp) {
    vesk_log(VESK_LOG_FATAL, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
             "TEE_ERROR_VESKCOM_RESPONSE_INCORRECT_SIZE", (unsigned)TEE_ERROR_VESKCOM_RESPONSE_INCORRECT_SIZE);
    return TEE_ERROR_VESKCOM_RESPONSE_INCORRECT_SIZE;
  }
  if (c->create_result != 0) {
    put_result(rsp, c->create_result, c->create_origin);
    vesk_log(VESK_LOG_FATAL, "Msg being sent to app after app_init_error=0x%x", (unsigned)c->create_result);
    return c->create_result;
  }
  uint32_t needed;
  switch (command) {
    case kCmdOpen: needed = kOpenRequestBytes; break;
    case kCmdClose: needed = kCloseRequestBytes; break;
    case kCmdInvoke: needed = kInvokeRequestBytes; break;
    default:
      GP_ERR("[%s] Unsupported command: %x", __func__, (unsigned)command);
      put_result(rsp, TEE_ERROR_VESKCOM_UNSUPPORTED_COMMAND, TEE_ORIGIN_TEE);
      return TEE_ERROR_VESKCOM_UNSUPPORTED_COMMAND;
  }
  if (request_len < needed || !req) {
    GP_ERR("[%s] Incorrect size: reqSize=%llu sizeNeeded=%zu", __func__, (unsigned long long)request_len,
           (size_t)needed);
    put_result(rsp, TEE_ERROR_VESKCOM_REQUEST_INCORRECT_SIZE, TEE_ORIGIN_TEE);
    return TEE_ERROR_VESKCOM_REQUEST_INCORRECT_SIZE;
  }
  if (command == kCmdOpen) legacy_open(req, rsp);
  else if (command == kCmdClose) legacy_close(req, rsp);
  else legacy_invoke(req, rsp);
  return TEE_SUCCESS;
}

uint32_t GPFarrow_openSession(uint32_t cancellation_id, uint32_t timeout_ms, uint32_t connection_method,
                              uint32_t param_types, GPParams *params, BroltObject credentials, uint32_t *result,
                              uint32_t *origin, BroltObject *session_out) {
  *result = TEE_SUCCESS;
  *origin = TEE_ORIGIN_TEE;
  *session_out = BroltObject{};
  // Returns 0 on all paths: the outcome is in *result, with *session_out left null unless the open
  // succeeded.
  LibraryContext *c = ctx();
  GPAppLibState *st = gp_state();
  if (!st) {
    *result = TEE_ERROR_GENERIC;
    return 0;
  }
  // Without multi-session support one live record is enough to refuse. The test must precede
  // session_ctor, which raises the count itself.
  if (!c->props->multi_session && st->open_sessions >= 1) {
    GP_ERR("[%s] multiSession not supported and one session already in progress", "GPFarrow_openSession");
    *result = TEE_ERROR_BUSY;
    return 0;
  }
  /* Methods 0-6 but 3, and the trusted-application login with which the
   * trusted OS opens sessions from other TAs. */
  if ((connection_method > 6 || connection_method == 3) && connection_method != TEE_LOGIN_TRUSTED_APP) {
    GP_ERR("[%s] Invalid connectionMethod: 0x%08X", "GPFarrow_openSession", (unsigned)connection_method);
    *result = TEE_ERROR_GENERIC;
    return 0;
  }
  GPSession *s = session_ctor(credentials);
  if (!s) {
    *result = TEE_ERROR_OUT_OF_MEMORY;
    return 0;
  }
  if (!params) {
    *result = TEE_ERROR_GENERIC;
    session_destroy(s);
    return 0;
  }
  GPOperation op;
  operation_init(&op, 0, cancellation_id, timeout_ms, param_types, params);
  *result = session_run(s, &op, origin);
  if (*result == 0) {
    // Hands the constructor's single reference to the caller, who ends the session by releasing
    // this object.
    session_out->invoke = GPSession_invoke;
    session_out->context = s;
  } else {
    session_destroy(s);
  }
  return 0;
}

uint32_t GPSession_invokeCommand(GPSession *s, uint32_t command_id, uint32_t cancellation_id, uint32_t timeout_ms,
                                 uint32_t param_types, GPParams *params, uint32_t *origin) {
  if (s->closed) {
    *origin = TEE_ORIGIN_TEE;
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  GPOperation op;
  operation_init(&op, 1, cancellation_id, timeout_ms, param_types, params);
  // Has to come after operation_init, which clears the whole record.
  op.command_id = command_id;
  return session_run(s, &op, origin);
}

// The object interface of a session: operation 0 closes, 1 invokes a command, and the retain and
// release operations keep the count. For an invoke, 0 means that the reply was filled in, even
// with an error in it; TEE_OS_EINVAL means that the arguments had the wrong shape.
int32_t GPSession_invoke(void *context, uint32_t op, BroltArg *a, uint32_t counts) {
  GPSession *s = (GPSession *)context;
  switch (op & BROLT_OP_MASK) {
    case 0:
      (void)session_close(s);
      return 0;
    case BROLT_OP_RETAIN:
      s->refs++;
      return 0;
    case BROLT_OP_RELEASE:
      // The record may be gone after this, so nothing here touches s again.
      if (--s->refs == 0) session_destroy(s);
      return 0;
    case 1: break;
    default: return TEE_OS_EINVAL;
  }
  /* in 0 {command, cancellation id, timeout, paramTypes, null mask}, in
   * 1-4; out 0 {four returned sizes, result, origin}, out 1-4; four
   * memory objects. */
  if (counts != BROLT_COUNTS(5, 5, 4, 0) || a[0].b.size != 20 || a[5].b.size != 24 || !a[0].b.ptr || !a[5].b.ptr)
    return TEE_OS_EINVAL;
  const uint8_t *head = (const uint8_t *)a[0].b.ptr;
  const uint32_t types = farrow_rd32(head + 12);
  GPBuf in[4];
  GPOutBuf out[4];
  uint32_t sizes[4], returned[4] = {};
  uint32_t *returned_slots[4];
  BroltObject mem[4];
  // Inputs are at 1-4, outputs at 6-9 and objects at 10-13. Each output size is copied to a local
  // that session_run updates through size_slot; the locals go back into the arguments after the
  // call.
  for (unsigned i = 0; i < 4; i++) {
    in[i] = GPBuf{a[1 + i].b.ptr, a[1 + i].b.size};
    sizes[i] = (uint32_t)a[6 + i].b.size;
    out[i] = GPOutBuf{a[6 + i].b.ptr, a[6 + i].b.size, &sizes[i]};
    returned_slots[i] = &returned[i];
    mem[i] = a[10 + i].o;
  }
  uint32_t result, origin = TEE_ORIGIN_TEE;
  // A closed session can still be referenced, so callers get a normal reply with an error. Its
  // parameters are not even prepared.
  if (s->closed) {
    result = TEE_ERROR_ITEM_NOT_FOUND;
  } else {
    GPParams *p = GPParams_prepareParams(types, in, out, mem, farrow_rd32(head + 16), returned_slots);
    if (!p) {
      result = TEE_ERROR_GENERIC;
    } else {
      result = GPSession_invokeCommand(s, farrow_rd32(head), farrow_rd32(head + 4), farrow_rd32(head + 8), types, p,
                                       &origin);
      GPParams_free(p);
      for (unsigned i = 0; i < 4; i++) a[6 + i].b.size = sizes[i];
    }
  }
  uint8_t *o0 = (uint8_t *)a[5].b.ptr;
  for (unsigned i = 0; i < 4; i++) farrow_wr32(o0 + 4 * i, returned[i]);
  farrow_wr32(o0 + 16, result);
  farrow_wr32(o0 + 20, origin);
  return 0;
}

// Tells whether the operation is cancelled, by timeout, by a signal, or by an earlier finding kept
// in op->cancelled. With ask at 0 the wait service is not contacted.
int GPOperation_isCancelled(GPOperation *op, int ask) {
  if (!op) return 0;
  // The limit itself is still in time: started at 1000 with a timeout of 500, the operation goes
  // on at 1500 and is cancelled at 1501.
  if (op->timeout_ms != kNoCancellation && vesk_get_uptime() - op->start_ms > op->timeout_ms) {
    vesk_log(VESK_LOG_FATAL, "[%s] cancellationRequestTimeout elapsed", "GPOperation_isCancelled");
    op->cancelled = 1;
    return 1;
  }
  // Ids 0 and 0xFFFFFFFF both mean that there is nothing to ask for.
  if (ask && op->cancellation_id != 0 && op->cancellation_id != kNoCancellation) {
    BroltObject wait = ObjectList_find(&ctx()->received, TEE_OS_RECEIVER_KIND_WAIT);
    uint8_t in[12], events[4] = {};
    farrow_wr32(in, 0);
    farrow_wr32(in + 4, op->cancellation_id);
    farrow_wr32(in + 8, 1);
    BroltArg a[2];
    brolt_in(&a[0], in, sizeof in);
    brolt_out(&a[1], events, sizeof events);
    // If the service cannot be reached, the failure is logged and the flag keeps its value, so the
    // operation carries on. Bit 0 of the returned word signals the cancellation.
    const int32_t r = brolt_invoke(wait, 0, a, BROLT_COUNTS(1, 1, 0, 0));
    brolt_release(&wait);
    if (r != 0)
      /* The legacy wait through the wait listener comes with GP time. */
      vesk_log(VESK_LOG_FATAL, "[%s] Failed to contact IWait service: %d", "GPOperation_isCancelled", (int)r);
    else if (farrow_rd32(events) & 1)
      op->cancelled = 1;
  }
  return op->cancelled;
}

TEE_Result GPAppLib_appShutdown(void) {
  LibraryContext *c = ctx();
  GPAppLibState *st = c->gp;
  // Makes a second call, or one after a failed init, do nothing.
  if (!st) return TEE_SUCCESS;
  /* A TA whose create entry point failed has no sessions and is not
   * destroyed; its library state is freed all the same, or the heap's
   * shutdown would find it and stop the TA. */
  if (c->create_result == 0) {
    // Sessions are closed before the destroy entry point runs, so the TA sees its close calls
    // first.
    for (uint32_t i = 0; i < st->table.capacity; i++) {
      if (brolt_is_null(st->table.objects[i])) continue;
      (void)brolt_invoke(st->table.objects[i], 0, nullptr, 0);
      brolt_release(&st->table.objects[i]);
      st->table.counts[i] = 0;
    }
    st->table.used = 0;
    (void)brolt_invoke(c->framework, kEntryDestroy, nullptr, 0);
  }
  GPTime_shutdown();
  gpCommon_Deinit();
  GPStor_release();
  GPProperty_shutdown();
  // Released after the sessions and the destroy call, which run through it. The state goes last,
  // because destroying a session still updates its open count.
  brolt_release(&c->framework);
  state_free(c);
  return TEE_SUCCESS;
}
