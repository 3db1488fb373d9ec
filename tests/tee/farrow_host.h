// Farrow's logic in the test process: the library's sources compiled into
// the test, one TA's context block, and a trusted OS of the test's own
// behind the environment object and the supervisor-call gate. The TA's
// fatal stop (environment op 2) throws FarrowHost::Fatal, so a test sees
// where the library ended the TA; the library is left as it was then.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "farrow_internal.h"

namespace teetest {

class FarrowHost {
 public:
  struct Fatal {
    int32_t code;
  };
  // A listener request: the response's bytes, and the service's answer.
  using Listener = std::function<int32_t(uint32_t id, const uint8_t *req, size_t len, uint8_t *rsp, size_t cap)>;
  // A class of the test's own: its invocations (retain and release aside).
  using Class = std::function<int32_t(uint32_t op, BroltArg *args, uint32_t counts)>;

  // The newest host is the running TA's until it goes; the one before it
  // then runs again.
  FarrowHost() : previous_(current()), previous_register_(vesk_tpidruro) {
    current() = this;
    vesk_tpidruro = ctx_;
    vesk_svc_gate = gate;
    context()->env = BroltObject{env_invoke, this};
  }
  ~FarrowHost() {
    vesk_tpidruro = previous_register_;
    current() = previous_;
  }

  LibraryContext *context() { return reinterpret_cast<LibraryContext *>(ctx_); }
  BroltObject env() { return BroltObject{env_invoke, this}; }

  std::vector<std::string> log;       // environment op 1, one entry a line
  std::vector<uint32_t> opened;       // classes opened
  std::vector<std::vector<uint8_t>> requests;  // listener requests, id first (4 bytes)
  Listener listener = [](uint32_t, const uint8_t *, size_t, uint8_t *, size_t) { return 0; };
  uint64_t uptime_ms = 1000;
  uint8_t random_byte = 0x5A;
  std::string version_text = "1.2";  // what class 12 gives as a component's version
  std::map<uint32_t, Class> classes;  // these override the built-in ones
  std::vector<uint32_t> missing;       // classes that cannot be opened
  std::vector<tee_os_svc_regs> calls;  // supervisor calls but -243, as they came
  int32_t svc_answer = -1;             // their r0
  uint32_t ipc_kept = 0;               // r1 of call -243: the input objects the OS kept
  int live_services = 0;

  bool logged(const std::string &text) const {
    for (const std::string &l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Service {
    FarrowHost *host;
    uint32_t cls;
    int refs;
  };

  static FarrowHost *&current() {
    static FarrowHost *h = nullptr;
    return h;
  }

  static int32_t service_invoke(void *c, uint32_t op, BroltArg *a, uint32_t counts) {
    auto *s = static_cast<Service *>(c);
    FarrowHost *h = s->host;
    op &= BROLT_OP_MASK;
    if (op == BROLT_OP_RETAIN) return ++s->refs, 0;
    if (op == BROLT_OP_RELEASE) {
      if (--s->refs == 0) h->live_services--;
      return 0;
    }
    if (auto it = h->classes.find(s->cls); it != h->classes.end()) return it->second(op, a, counts);
    switch (s->cls) {
      case TEE_OS_CLASS_RANDOM:  // a different byte each time, so that no two magics agree
        for (size_t i = 0; i < a[0].b.size; i++) static_cast<uint8_t *>(a[0].b.ptr)[i] = h->random_byte += 0x3B;
        return 0;
      case TEE_OS_CLASS_CLOCK:
        for (int i = 0; i < 8; i++) static_cast<uint8_t *>(a[0].b.ptr)[i] = (uint8_t)(h->uptime_ms >> (8 * i));
        return 0;
      case TEE_OS_CLASS_LISTENER: {
        if (op != 0 || counts != BROLT_COUNTS(2, 1, 0, 0)) return TEE_OS_EINVAL;
        uint32_t id;
        std::memcpy(&id, a[0].b.ptr, 4);
        const auto *req = static_cast<const uint8_t *>(a[1].b.ptr);
        std::vector<uint8_t> rec(static_cast<const uint8_t *>(a[0].b.ptr), static_cast<const uint8_t *>(a[0].b.ptr) + 4);
        rec.insert(rec.end(), req, req + a[1].b.size);
        h->requests.push_back(rec);
        return h->listener(id, req, a[1].b.size, static_cast<uint8_t *>(a[2].b.ptr), a[2].b.size);
      }
      case TEE_OS_CLASS_SHARED_BUFFER:
        return 0;
      case TEE_OS_CLASS_DEVICE_INFO:
        if (op == 2) {  // the device identifier
          std::memset(a[0].b.ptr, 0x11, a[0].b.size < 16 ? a[0].b.size : 16);
          a[0].b.size = 16;
          return 0;
        }
        if (op == 3 && a[1].b.size >= h->version_text.size() + 1) {  // a component's version text
          std::memcpy(a[1].b.ptr, h->version_text.c_str(), h->version_text.size() + 1);
          a[1].b.size = h->version_text.size() + 1;
          return 0;
        }
        return TEE_OS_EINVAL;
      default:
        return TEE_OS_EINVAL;
    }
  }

  static int32_t env_invoke(void *c, uint32_t op, BroltArg *a, uint32_t counts) {
    auto *h = static_cast<FarrowHost *>(c);
    switch (op & BROLT_OP_MASK) {
      case BROLT_OP_RETAIN:
      case BROLT_OP_RELEASE: return 0;
      case TEE_OS_ENV_OPEN: {
        uint32_t cls;
        std::memcpy(&cls, a[0].b.ptr, 4);
        h->opened.push_back(cls);
        for (uint32_t m : h->missing)
          if (m == cls) return TEE_OS_ENOCLASS;
        if (cls != TEE_OS_CLASS_RANDOM && cls != TEE_OS_CLASS_CLOCK && cls != TEE_OS_CLASS_LISTENER &&
            cls != TEE_OS_CLASS_SHARED_BUFFER && cls != TEE_OS_CLASS_DEVICE_INFO && !h->classes.count(cls))
          return TEE_OS_ENOCLASS;
        h->services_.push_back(Service{h, cls, 1});
        h->live_services++;
        a[1].o = BroltObject{service_invoke, &h->services_.back()};
        return 0;
      }
      case TEE_OS_ENV_LOG:
        h->log.emplace_back(static_cast<const char *>(a[0].b.ptr), a[0].b.size);
        return 0;
      case TEE_OS_ENV_EXIT: {
        int32_t code;
        std::memcpy(&code, a[0].b.ptr, 4);
        (void)counts;
        throw Fatal{code};
      }
      default: return TEE_OS_EINVAL;
    }
  }

  static void gate(uint32_t, tee_os_svc_regs *r) {
    const int32_t number = (int32_t)(uint32_t)r->r[0];
    if (current()) current()->calls.push_back(*r);
    if (number == TEE_OS_SVC_BROLT_IPC && current()) {
      r->r[0] = 0;
      r->r[1] = current()->ipc_kept;
      return;
    }
    if (number == TEE_OS_SVC_UPTIME && current()) {
      r->r[0] = (uint32_t)current()->uptime_ms;
      r->r[1] = (uint32_t)(current()->uptime_ms >> 32);
      return;
    }
    r->r[0] = current() ? (uint32_t)current()->svc_answer : (uint32_t)-1;
  }

  FarrowHost *previous_;
  void *previous_register_;
  alignas(16) uint8_t ctx_[TEE_OS_CONTEXT_BYTES] = {};
  std::deque<Service> services_;
};

// An object that counts its references and records the ids registered
// with it (op 3), as the framework's entry-point object does.
struct RecordingObject {
  static int32_t invoke(void *c, uint32_t op, BroltArg *a, uint32_t counts) {
    auto *f = static_cast<RecordingObject *>(c);
    op &= BROLT_OP_MASK;
    if (op == BROLT_OP_RETAIN) return ++f->refs, 0;
    if (op == BROLT_OP_RELEASE) return --f->refs, 0;
    if (op == 3 && counts == BROLT_COUNTS(1, 0, 1, 0)) f->registered.push_back(farrow_rd32(a[0].b.ptr));
    return 0;
  }
  BroltObject object() { return BroltObject{invoke, this}; }
  int refs = 1;
  std::vector<uint32_t> registered;
};

// What the framework hands Farrow_init: a heap of 32 KiB and a recording
// framework object.
struct FarrowInit {
  explicit FarrowInit(FarrowHost &host) {
    info.env = host.env();
    slots.canaries = canaries;
    slots.free_slots = free_slots;
    info.version = FARROW_INIT_VERSION_2_1;
    info.heap = &control;
    info.heap_slots = &slots;
    info.framework = framework.object();
    info.props.heap_addr = reinterpret_cast<uintptr_t>(region.data());
    info.props.heap_size = (uint32_t)region.size();
    info.props.min_exec_timeout_ms = 7;
    info.props.min_wait_timeout_ms = 9;
  }
  FarrowInitInfo info{};
  FarrowHeap control{};
  uint32_t canaries[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint16_t free_slots[5] = {0, 1, 2, 3, 4};
  FarrowHeapSlots slots{};
  std::vector<uint8_t> region = std::vector<uint8_t>(32768);
  RecordingObject framework;
};

}  // namespace teetest
