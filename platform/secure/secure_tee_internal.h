// The trusted OS stand-in's inner pieces, shared by its files:
//   secure_tee.cpp          monitor calls, settings, the log ring, listeners
//   secure_tee_exec.cpp     sessions, the secure world's threads, parking
//   secure_tee_objects.cpp  objects, handles, marshalling, loading, services
//   secure_tee_svc.cpp      the supervisor calls of Farrow
//
// Threads. A monitor call arrives on a kernel thread, which holds the
// simulated processor for the whole call (the controller). Work of the
// secure world never runs on it: an invocation runs on an executor thread
// and TA code only on its TA's thread (tee_os.h). The controller waits for
// the session's next event (finished, waiting on a listener, blocked on a
// busy listener) and returns it; a later monitor call (the listener's
// response, the continuation) resumes the parked session. No thread of the
// secure world calls the kernel.
//
// Locks, in this order: g.mu (sessions, listeners, the registry of TAs,
// the normal world's handles, settings), then a worker's mailbox lock, then
// a TA's handle-table lock; the log lock is a leaf. No lock is held while
// TA code runs or while a thread waits for another's work, except the
// session and mailbox waits themselves, which release theirs.
//
// Lifetime: the state record, the workers and the sessions are made on
// the heap and never destroyed at exit (threads may be parked in them
// when the process ends). A Ta lives while anything refers to it
// (shared_ptr); a TA that has ended answers TEE_OS_EDEFUNCT.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "secure/secure_tee.h"
#include "secure/tee_image.h"
#include "tee_os.h"

namespace trusted_os {

struct Ta;
struct Session;
struct Worker;
class Obj;

// ---- sessions ------------------------------------------------------------
struct Session {
  enum class St { kRunning, kListener, kBlocked, kDone };
  uint16_t id = 0;
  St st = St::kRunning;
  uint32_t listener = 0;  // kListener, kBlocked
  int32_t status = 0;     // the listener's answer
  bool resumed = false;
  bool aborted = false;   // the normal world gave up: listener requests fail at once
  uint32_t res[3] = {};   // kDone: the response record for the controller
  std::condition_variable cv;
};

// ---- the secure world's threads ---------------------------------------------
struct Work {
  std::function<void()> fn;
  Session *session = nullptr;
  Worker *waiter = nullptr;  // told when done (null: nobody waits)
  bool done = false;
};

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Work *> q;
  std::vector<Work *> running;          // the works in progress, outermost first
  Session *owner = nullptr;             // the session it is reserved for
  uint32_t owner_works = 0;             // works of the owner posted and not done
  std::vector<std::function<void()>> idle_jobs;  // run when no session owns it
  bool quit = false;
  bool stuck = false;                   // its TA ended inside a call: it never runs again
  std::weak_ptr<Ta> ta;                 // empty for executors
};

// The worker of the calling thread (null on other threads) and the session
// of the work it runs.
Worker *current_worker();
Session *current_session();

// Starts a worker thread (stack bytes; a TA's thread first sets the thread
// register to ctx and then runs init).
Worker *worker_start(size_t stack_bytes, std::shared_ptr<Ta> ta);
// Runs fn on w within session s and waits for it (the waiting worker runs
// work of the same session meanwhile). On w's own thread fn runs at once.
// false (fn not run) when w is reserved by another session, has ended, or
// is stuck.
bool worker_run(Worker *w, Session *s, const std::function<void()> &fn);
// Queues fn to run on w when no session owns it.
void worker_idle_job(Worker *w, std::function<void()> fn);
// Ends w's thread once its queue is empty.
void worker_quit(Worker *w);
// The calling worker's thread ends inside a call (its TA exited): every
// work in progress on it is given back as done, and the thread never
// returns from here.
[[noreturn]] void worker_abandon_current();

// Controller side (a monitor call's thread): runs work(session) for a new
// session on an executor and answers with its first event.
void session_begin(const std::function<void(Session &)> &work, uint32_t res[3]);
// The listener answered (status 0) or gave up: resumes the session waiting
// on it; res FAILURE when none waits.
void session_listener_response(uint32_t listener, int32_t status, uint32_t res[3]);
// A blocked session goes on.
void session_continue(uint16_t id, uint32_t res[3]);
// Worker side: forwards a request to listener id and parks until the
// normal world answered; the response is copied back (*resp_len: capacity
// in, bytes out). TEE_OS_OK, TEE_OS_ELISTENER when the normal world gave
// up or there is no session to park, TEE_OS_EINVAL when the request does
// not fit the listener's buffer.
int32_t session_listener_request(Session *s, uint32_t id, const void *req, size_t req_len, void *resp,
                                 size_t *resp_len);
// Every parked session of an earlier boot is woken as given up.
void sessions_abort_all();
uint32_t sessions_blocked();

// ---- objects -----------------------------------------------------------------
struct Arg {
  void *ptr = nullptr;
  size_t size = 0;
  Obj *obj = nullptr;  // input: borrowed; output: one reference for the caller
};

struct Caller {
  Session *session = nullptr;
  std::shared_ptr<Ta> ta;  // null: the normal world
};

class Obj {
 public:
  virtual ~Obj() = default;
  // op is never retain or release here.
  virtual int32_t invoke(const Caller &c, uint32_t op, Arg *args, uint32_t counts) = 0;
  // The TA whose local object this is (null: the trusted OS's own).
  virtual Ta *local_of() { return nullptr; }
  void retain() { refs_.fetch_add(1); }
  void release(const Caller &c) {
    if (refs_.fetch_sub(1) == 1) last_release(c);
  }
  uint32_t refs() const { return refs_.load(); }

 protected:
  virtual void last_release(const Caller &) { delete this; }

 private:
  std::atomic<uint32_t> refs_{1};
};

// A TA's handles of the objects the trusted OS gave it.
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable &) = delete;
  HandleTable &operator=(const HandleTable &) = delete;
  ~HandleTable() { clear(Caller{}); }
  uint32_t add(Obj *o);  // takes o's reference
  Obj *get(uint32_t h);  // retained for the caller; null when unknown
  // The TA gives its reference of h away: o with one reference for the
  // caller; null when unknown.
  Obj *take(uint32_t h, const Caller &c);
  bool retain(uint32_t h);
  bool release(uint32_t h, const Caller &c);
  void clear(const Caller &c);
  uint32_t size();

 private:
  struct Entry {
    Obj *obj;
    uint32_t count;
  };
  std::mutex mu_;
  std::unordered_map<uint32_t, Entry> map_;
  uint32_t next_ = 2;
};

// ---- TAs -----------------------------------------------------------------------
struct Ta : std::enable_shared_from_this<Ta> {
  std::string name;
  std::string metadata;
  uint32_t id = 0;
  uint32_t cls = 0;  // 0: none
  bool has_uuid = false;
  uint8_t uuid[16] = {};
  uint8_t app_id[TEE_OS_APP_ID_BYTES] = {};  // SHA-256 of the metadata
  void *dl = nullptr;
  int dl_fd = -1;  // the sealed memory file behind dl
  BroltObject module{};
  std::unique_ptr<uint8_t[]> context;
  Worker *worker = nullptr;
  HandleTable handles;
  std::atomic<bool> dead{false};
  uint32_t loaders = 0;  // g.mu: app-start loads and live controllers
  std::atomic<uint32_t> invokes{0};
  std::vector<Obj *> pending_drops;  // on its thread: wrappers dropped at the next entry
};

// Runs fn on ta's thread for c.session (see worker_run): TEE_OS_OK,
// TEE_OS_EBUSY or TEE_OS_EDEFUNCT.
int32_t ta_run(Ta *ta, Session *s, const std::function<void()> &fn);
// Converts an invocation for a TA object: args of the trusted OS to the
// TA's slots and back. Runs on ta's thread.
int32_t ta_invoke_local(Ta *ta, const Caller &c, BroltObject target, uint32_t op, Arg *args, uint32_t counts);
// The object call (-243) of a TA, on its thread.
int32_t ta_object_call(Ta *ta, uintptr_t handle, uint32_t op, BroltArg *args, uint32_t counts);
// Wrappers the TA's thread dropped while its caller still needed the object.
void ta_flush_drops(Ta *ta);

// A TA local object seen from outside it.
Obj *ta_local_object(std::shared_ptr<Ta> ta, BroltObject o);

// Loading: checks, loads and starts the image (on the new TA's thread,
// within s); expected, when given, is the name the loader asked for. The
// new TA, or null with why set.
std::shared_ptr<Ta> ta_load(Session &s, const uint8_t *image, size_t len, const char *expected, std::string *why);
// Writes elf into a sealed memory file and dlopens it with flags.
// *fd is the memory file, to be closed after dlclose.
void *open_sealed(const std::string &name, const uint8_t *elf, size_t len, int flags, int *fd, std::string *why);
// Shuts the TA down and unloads it (within s).
void ta_unload(const std::shared_ptr<Ta> &ta, Session *s);
// A new controller of ta, as the app loader hands it out.
Obj *controller_object(std::shared_ptr<Ta> ta);
// The objects of the normal world's root (handle 1) and of the environment.
Obj *root_object();
Obj *env_object(std::shared_ptr<Ta> ta);
Obj *memspace_object();
Obj *credentials_object(std::string identity);
// The crypto-engine classes 35-47, 60 and 61 (secure_tee_crypto.cpp); null for
// any other class. crypto_cmac serves op 0 of class 11: {algorithm}, {data},
// {key} in, {mac} out.
Obj *crypto_engine_service(uint32_t cls);
int32_t crypto_cmac(Arg *args);
// Opens class cls for a caller whose credentials say identity: a service
// of the trusted OS (callers in the secure world only), a TA's class, or
// null with *result set.
Obj *open_class(const Caller &c, uint32_t cls, const std::string &identity, bool services, int32_t *result);

// The normal world's invocation (0x32000600) within s: message at msg, of
// size bytes; the response record goes into s.res.
void nw_invoke(Session &s, uint8_t *msg, uint32_t size);
void nw_handles_clear();
// Ends the refusals still pending from an earlier boot (secure_km_reject).
void km_gate_reset();
uint32_t nw_handles_count();

// ---- services of secure_tee.cpp -------------------------------------------------
struct Listener {
  uint32_t id = 0;
  uint32_t pa = 0;
  uint32_t len = 0;
  uint8_t *buf = nullptr;
  Session *in_use = nullptr;
  uint32_t served = 0;
};

struct Farrow {
  void *dl = nullptr;
  BroltInvoke ipc = nullptr;
  uint8_t digest[32] = {};
};

struct State {
  std::mutex mu;
  std::string state_dir;
  uint32_t version = SECURE_TEE_DEFAULT_VERSION;
  uint32_t next_version = SECURE_TEE_DEFAULT_VERSION;  // without a state folder
  uint32_t fips = 0;
  uint8_t key[TEE_IMAGE_KEY_BYTES] = {};
  bool key_ok = false;
  uint32_t serial = 0;
  Farrow farrow;
  bool farrow_loaded = false;
  std::vector<std::shared_ptr<Ta>> apps;
  uint32_t next_app_id = 1;
  std::map<uint32_t, Listener> listeners;
  std::map<uint16_t, Session *> sessions;
  uint16_t next_session = 1;
  uint32_t app_region_addr = 0, app_region_size = 0;
  uint32_t refused = 0;
  std::map<std::string, uint32_t> selftest;  // per TA name
  std::map<std::string, uint32_t> config;     // ta_config.ini
  std::map<uint32_t, bool> sw_fuses;
  struct Post {
    std::string category, sender, message;
  };
  std::vector<Post> board;
};
State &state();

// The log ring (a leaf lock of its own): one line, '\n' appended.
void log_line(const std::string &text);
void log_text(const char *text, size_t len);
// Random bytes of the monitor's generator.
void random_fill(uint8_t *out, size_t len);
// Persists the self-test states.
void selftest_save_locked();
// The supervisor-call entry Farrow's gate leads to.
void svc_entry(uint32_t immediate, tee_os_svc_regs *regs);
// Key derivation for a TA (class 11).
bool kdf(const Ta &ta, const uint8_t *key, size_t key_len, const uint8_t *label, size_t label_len,
         const uint8_t *context, size_t context_len, uint8_t *out, size_t out_len);

// ---- small helpers ----------------------------------------------------------------
inline uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t rd64(const uint8_t *p) { return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32; }
inline void wr64(uint8_t *p, uint64_t v) {
  wr32(p, (uint32_t)v);
  wr32(p + 4, (uint32_t)(v >> 32));
}

}  // namespace trusted_os
