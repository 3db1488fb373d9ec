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

  FarrowHost() {
    current() = this;
    vesk_tpidruro = ctx_;
    vesk_svc_gate = gate;
    context()->env = BroltObject{env_invoke, this};
  }
  ~FarrowHost() {
    vesk_tpidruro = nullptr;
    current() = nullptr;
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
    switch (s->cls) {
      case TEE_OS_CLASS_RANDOM:
        std::memset(a[0].b.ptr, h->random_byte, a[0].b.size);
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
        if (cls != TEE_OS_CLASS_RANDOM && cls != TEE_OS_CLASS_CLOCK && cls != TEE_OS_CLASS_LISTENER &&
            cls != TEE_OS_CLASS_SHARED_BUFFER && cls != TEE_OS_CLASS_DEVICE_INFO)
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
    if (number == TEE_OS_SVC_UPTIME && current()) {
      r->r[0] = (uint32_t)current()->uptime_ms;
      r->r[1] = (uint32_t)(current()->uptime_ms >> 32);
      return;
    }
    r->r[0] = (uint32_t)-1;
  }

  alignas(16) uint8_t ctx_[TEE_OS_CONTEXT_BYTES] = {};
  std::deque<Service> services_;
};

}  // namespace teetest
