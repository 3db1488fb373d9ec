// What the files of the LWM2M AT module share: the module state, the
// command record a handler works on, the one-request-at-a-time exchange
// with the agent and the marker-file helpers.
//
// Threads. The engine calls every handler on the module's AT task; the
// handler hands the command to the module's worker task and returns, so
// the AT task never blocks on the agent. The worker runs one command at a
// time; a command that arrives (on any AT instance) while the worker is
// busy ends at once with +CME ERROR: 3 (atlwm2m_take_turn). The delegations (#LWM2MENA's
// answer, #LWM2MOBJSET's data) run on the AT task and never wait for the
// agent: #LWM2MOBJSET hands its payload to the worker in turn.
//
// One request. A handler installs its answer record as the pending one
// (under "myMtxAtCommands"), posts the request and waits on the module's
// event group. The API callback copies an answer into the record only
// when it is the answer the pending request expects (its event id, and
// the buffer the request named where the answer names one), under the
// leaf lock "myMtxInitEvents", and only then sets the event bits: an answer
// for a request no longer pending is dropped and sets nothing. A wait that
// times out, or an answer without data, fails the command (+CME ERROR: 3).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "atlwm2m.h"
#include "ymra_atp.h"
#include "ymra_lwm2m.h"
#include "ymra_os.h"
#include "ymra_trace.h"

#define ATLWM2M_LOG(...) atlwm2m_log(__LINE__, __func__, __VA_ARGS__)
void atlwm2m_log(uint32_t line, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A command's check: when bad, why is logged (a printf form and its
// arguments; none given, nothing is logged) and the command ends with
// +CME ERROR: code; true then.
#define ATLWM2M_CHECK(c, bad, code, ...) ((bad) ? (__VA_OPT__(ATLWM2M_LOG(__VA_ARGS__), )(c).cme(code), true) : false)

constexpr uint32_t kAtlwm2mAgents = 5;
constexpr uint32_t kAtlwm2mOutBytes = 6145;
constexpr uint32_t kAtlwm2mWaitTicks = 200000;
constexpr uint32_t kAtlwm2mBitData = 4, kAtlwm2mBitNoData = 2;
constexpr uint32_t kAtlwm2mCoapAckDefault = 3;
// The agent code table of the commands (index = agent id).
extern const char *const kAtlwm2mAgentCodes[kAtlwm2mAgents];

// The module's turn (one command at a time): taken on the AT task for a
// command handed to the worker, given back just before that command's
// final result goes out, so that the host's next command, typed as soon
// as it reads the result, finds the module free. 0 when none was taken.
uint32_t atlwm2m_take_turn();
void atlwm2m_end_turn(uint32_t turn);

// One AT command being run.
struct AtCmd {
  ymra_atp_handle_t h = nullptr;
  uint8_t inst = 0;
  ymra_atp_request_t *req = nullptr;
  uint32_t turn = 0;          // the module's turn the command holds
  mutable bool hold = false;  // keep the turn past the final result (#LWM2MSKIP's restart)
  uint32_t count() const { return req ? req->count : 0; }
  uint8_t form() const { return req ? req->type : 0; }
  char *arg(uint32_t n) const;  // "" past the end
  void finish() const {
    if (!hold) atlwm2m_end_turn(turn);
  }
  void ok() const {
    finish();
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
  }
  void error() const {
    finish();
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
  }
  void cme(int32_t code, const char *text = nullptr) const {
    finish();
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, code, text);
  }
  void text(const char *t) const { ymra_atp_msgout(h, inst, t); }
  void line(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// The module state.
struct AtLwm2mCtx {
  uint8_t odisEnabled = 0;
  YMRA_OS_EV_HANDLE waitEv = nullptr;
  atptask_handle_t atpTask = nullptr;
  ymra_lwm2m_handle *general = nullptr;
  // The pending request (guarded by the leaf lock).
  void *pending = nullptr;
  uint32_t pendingSize = 0;
  uint32_t pendingEvent = 0;
  size_t pendingBufferAt = 0;  // offset of the answer's buffer word, SIZE_MAX none
  uintptr_t pendingBuffer = 0;
  uint8_t rebootNeeded[4] = {};
  char custom[4] = {};
  ymra_lwm2m_handle *instanceHandle[AT_INSTANCE_COUNT] = {};
  std::atomic<uint8_t> enaOpen[AT_INSTANCE_COUNT] = {};
  std::atomic<uint32_t> turn{0};
  uint32_t turns = 0;  // the last turn handed out (AT task only)
  uint32_t coapAck = kAtlwm2mCoapAckDefault;
  uint32_t waitTicks = kAtlwm2mWaitTicks;  // how long a request waits for its answer
};
AtLwm2mCtx &atlwm2m_ctx();

// The output buffer of long answers (6,145 bytes), used under the worker.
char *atlwm2m_out();

// The forms every command shares: the test form (testLine, when given, then
// OK), the read form (OK without text, when readOk) and the forms the
// command does not have (+CME ERROR: 4). true when it ended the command.
bool atlwm2m_common_forms(const AtCmd &c, const char *testLine, bool readOk = true);
// Ends a command on its request's outcome: OK when answered with result 0,
// +CME ERROR: 3 otherwise.
void atlwm2m_end(const AtCmd &c, int32_t outcome, uint8_t result);
// lo to hi parameters, else +CME ERROR: 4 (and false).
bool atlwm2m_count(const AtCmd &c, uint32_t lo, uint32_t hi);
// Any form but the set form ends with +CME ERROR: 4: true then.
bool atlwm2m_not_set(const AtCmd &c);

// Answer lines gathered in the output buffer, each ending CR LF; send()
// writes them without the last CR LF (nothing when there are none).
class AtLwm2mLines {
 public:
  AtLwm2mLines();
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void send(const AtCmd &c);

 private:
  size_t used_ = 0;
};

// ---- the exchange with the agent -------------------------------------------------------
// Holds "myMtxAtCommands" for a scope; ok() false when it could not be had.
class AtLwm2mLock {
 public:
  AtLwm2mLock();
  ~AtLwm2mLock();
  AtLwm2mLock(const AtLwm2mLock &) = delete;
  AtLwm2mLock &operator=(const AtLwm2mLock &) = delete;
  bool ok() const { return held_; }

 private:
  bool held_ = false;
};

// The command's turn at the agent: the lock held, the pending slot empty and
// the general handle bound to agent (none when agent < 0). On a failure the
// command ends (+CME ERROR: 3, or bindCme for a refused binding) and false
// comes back.
bool atlwm2m_begin(const AtCmd &c, const AtLwm2mLock &lock, int32_t agent, int32_t bindCme = 4);

// The general handle's callback (on the agent's task): an answer copied into
// the pending request's record when it is the one expected; the #LWM2MMON
// and #LWM2MNFYACK unsolicited codes.
void atlwm2m_event_cb(void *handle, uint32_t event, uint32_t size, void *record, uintptr_t user);

enum AtLwm2mOutcome { kAnswered = 1, kNotSent = 0, kBusy = -1, kNoAnswer = -2 };
typedef int32_t (*AtLwm2mSend)(void *arg);
// Runs one request under the held lock: installs record (size bytes,
// zeroed first) as the answer of event, with the buffer word at bufferAt
// (SIZE_MAX none) expected to name buffer; send(arg) posts it (1 posted).
// kBusy when a request is already pending.
int32_t atlwm2m_exchange(void *record, uint32_t size, uint32_t event, size_t bufferAt, const void *buffer,
                         AtLwm2mSend send, void *arg);
template <class F>
int32_t atlwm2m_request(void *record, uint32_t size, uint32_t event, F &&send, size_t bufferAt = SIZE_MAX,
                        const void *buffer = nullptr) {
  return atlwm2m_exchange(
      record, size, event, bufferAt, buffer, [](void *a) -> int32_t { return (*static_cast<F *>(a))(); }, &send);
}
// true when the pending slot is empty (else logs "Response struct busy").
bool atlwm2m_slot_free();
// A buffer handed to the agent: freed, or kept until the agent has retired
// the module's requests when an answer may still be written into it.
void atlwm2m_release_buffer(void *buffer);
// The answer to a list request: answered with result 0, and, when it holds
// entries, no more than max of them in the caller's list. Otherwise the
// list goes (atlwm2m_release_buffer), the command ends (+CME ERROR: 3, or 4
// for a list that is not the one given or too long) and false comes back.
bool atlwm2m_list_answer(const AtCmd &c, int32_t outcome, uint8_t result, uint32_t entries, uint32_t max,
                         uintptr_t named, void *list);
// Binds the general handle to the agent: true when bound (else logs
// "Wrong result in agent setting").
bool atlwm2m_bind(uint32_t agent);
// The reboot gate: true (and the log) while the agent waits for a restart.
bool atlwm2m_is_reboot_needed(uint32_t agent);
bool atlwm2m_reboot_gate(const AtCmd &c, uint32_t agent);
// Restarts the module after 2 s.
void atlwm2m_reboot_module();

// Data-type query of the resource: 1 and *type, else -1. Under the lock.
int32_t atlwm2m_get_res_type(const YMRA_LWM2M_RES_PATH *path, uint16_t *type);

// ---- parsing helpers -----------------------------------------------------------------
// One decimal digit.
bool atlwm2m_digit(const char *t, uint32_t *v);
// Decimal digits (kind 1) of at most maxLen after leading zeros -> value.
bool atlwm2m_number(char *t, uint32_t maxLen, uint32_t *v);
void atlwm2m_hex_encode(char *out, const uint8_t *data, uint32_t length);
// Hexadecimal digits (checked by the caller) -> value, the low 16 bits.
uint16_t atlwm2m_hex_to_u16(const char *text);
// Removes the trailing CR LF of the output text.
void atlwm2m_cut_crlf(char *text);
// "%.20f" then trailing zeros removed (one digit kept after the point).
void atlwm2m_format_float(char *out, size_t size, const char *prefix, double value);

// ---- marker files ----------------------------------------------------------------------
int32_t atlwm2m_utils_file_exists(const char *path, uint8_t *exists);
bool atlwm2m_utils_is_digits(const char *text, uint32_t length);
int32_t atlwm2m_utils_get_skip_mask(uint16_t *mask);
struct AtLwm2mSkipReq {
  uint16_t agent;
  uint8_t action;
};
int32_t atlwm2m_utils_set_skip(const AtLwm2mSkipReq *req, uint8_t *changed);
int32_t atlwm2m_updateSkipFile(AtLwm2mSkipReq *req, uint16_t mask, uint8_t *changed);
int32_t atlwm2m_utils_get_ext_urc(uint8_t *flag);
int32_t atlwm2m_utils_set_ext_urc(const uint8_t *value);

// ---- NV items of +ODIS --------------------------------------------------------------------
// The whole item into buffer (size bytes): true when read / written.
bool atlwm2m_nv_read(uint32_t item, uint8_t *buffer, uint32_t size, uint32_t *got);
bool atlwm2m_nv_write(uint32_t item, const uint8_t *buffer, uint32_t size);

// ---- the command handlers ------------------------------------------------------------------
#define ATLWM2M_HANDLER(name) void name(const AtCmd &c)
ATLWM2M_HANDLER(atlwm2mENACallback);
ATLWM2M_HANDLER(atlwm2mSTATCallback);
ATLWM2M_HANDLER(atlwm2mREGCallback);
ATLWM2M_HANDLER(atlwm2mSKIPCallback);
ATLWM2M_HANDLER(atlwm2mSTSCallback);
ATLWM2M_HANDLER(atlwm2mCFGCallback);
ATLWM2M_HANDLER(atlwm2mCUSTCallback);
ATLWM2M_HANDLER(atlwm2mODISCallback);
ATLWM2M_HANDLER(atlwm2mCIPHERENACallback);
ATLWM2M_HANDLER(atlwm2mINJKEYSCallback);
ATLWM2M_HANDLER(atlwm2mRCallback);
ATLWM2M_HANDLER(atlwm2mWCallback);
ATLWM2M_HANDLER(atlwm2mECallback);
ATLWM2M_HANDLER(atlwm2mSETCallback);
ATLWM2M_HANDLER(atlwm2mGETCallback);
ATLWM2M_HANDLER(atlwm2mNEWINSTCallback);
ATLWM2M_HANDLER(atlwm2mLISTCallback);
ATLWM2M_HANDLER(atlwm2mEXISTCallback);
ATLWM2M_HANDLER(atlwm2mOBJSETCallback);
ATLWM2M_HANDLER(atlwm2mOBJGETCallback);
ATLWM2M_HANDLER(atlwm2mMONCallback);
ATLWM2M_HANDLER(atlwm2mACKCallback);
ATLWM2M_HANDLER(atlwm2mCOAPACKCallback);
ATLWM2M_HANDLER(atlwm2mNFYACKENACallback);
ATLWM2M_HANDLER(atlwm2mNFYACKURICallback);
ATLWM2M_HANDLER(atlwm2mFOTACFGCallback);
ATLWM2M_HANDLER(atlwm2mFOTAACKCallback);
ATLWM2M_HANDLER(atlwm2mFOTASTATECallback);
ATLWM2M_HANDLER(atlwm2mFOTAURCCallback);

// Delegations (on the AT task).
void atlwm2mENADelegation(ymra_atp_handle_t h, uint8_t inst, uint8_t kind, void *message);
void atlwm2mOBJSETDelegation(ymra_atp_handle_t h, uint8_t inst, uint8_t kind, void *message);
// The per-instance API handle of an AT instance (#LWM2MENA), made on first
// use; null for a null parser handle or an instance of 5 or more.
ymra_lwm2m_handle *atlwm2m_get_instance_handle(ymra_atp_handle_t h, uint8_t inst);
// Runs fn(arg, turn) on the worker when the module is free, turn being the
// module's turn it holds (fn gives it back with atlwm2m_end_turn): true
// when handed over.
bool atlwm2m_worker_post(void (*fn)(void *, uint32_t), void *arg);
