// Objects of the trusted OS stand-in: handles, the conversion of
// invocations between the trusted OS and a TA, loading and unloading, the
// normal world's invocation, and the services a TA opens by class
// (secure_tee_internal.h, tee_os.h).
//
// References: an Obj* handed out as an output carries one reference for
// the receiver; input objects are borrowed for the call. A handle (a TA's,
// the normal world's) holds one reference of its object. A TaLocal holds
// one reference of a TA's own object, taken back on the TA's thread when
// the wrapper goes (or, while the TA serves another session, when it is
// next idle).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "secure/host_sha256.h"
#include "secure_tee_internal.h"

namespace trusted_os {
namespace {

constexpr uint32_t kMaxArgs = 60;  // four fields of at most 15
constexpr uint32_t kCountsStart = 0x1200, kCountsModuleOpen = 0x1101, kCountsOpen = 0x1001;
constexpr uint32_t kCountsOneOutObj = 0x1000, kCountsReceiver = 0x101;
constexpr uint32_t kCountsGpOpen = 0x1456, kCountsGpServe = 0x1555;
constexpr uint32_t kLegacyLookupOp = 3;
constexpr uint32_t kModuleShutdownOp = 1;
constexpr uint32_t kGpLoginTrustedApp = 0xF0000000u;
constexpr uint32_t kTeeErrorCancel = 0xFFFF0002u;
constexpr uint32_t kWaitListener = 0x1100;
constexpr size_t kMetadataMax = 1024;

struct Counts {
  uint32_t bi, bo, oi, oo;
  explicit Counts(uint32_t c) : bi(BROLT_COUNTS_BI(c)), bo(BROLT_COUNTS_BO(c)), oi(BROLT_COUNTS_OI(c)), oo(BROLT_COUNTS_OO(c)) {}
  uint32_t total() const { return bi + bo + oi + oo; }
  uint32_t out(uint32_t i) const { return bi + i; }
  uint32_t oin(uint32_t i) const { return bi + bo + i; }
  uint32_t oout(uint32_t i) const { return bi + bo + oi + i; }
};

std::shared_ptr<Ta> shared(Ta *t) { return t ? t->shared_from_this() : nullptr; }

// ---- a TA's local object seen from outside --------------------------------------
class TaLocal final : public Obj {
 public:
  TaLocal(std::shared_ptr<Ta> ta, BroltObject o, bool owns = true) : ta_(std::move(ta)), o_(o), owns_(owns) {}
  int32_t invoke(const Caller &c, uint32_t op, Arg *args, uint32_t counts) override {
    Ta *t = ta_.get();
    if (t->dead) return TEE_OS_EDEFUNCT;
    t->invokes++;
    int32_t r = TEE_OS_EDEFUNCT;
    const int32_t rr = ta_run(t, c.session, [&] { r = ta_invoke_local(t, c, o_, op, args, counts); });
    return rr == TEE_OS_OK ? r : rr;
  }
  Ta *local_of() override { return ta_.get(); }
  BroltObject raw() const { return o_; }

 protected:
  void last_release(const Caller &c) override {
    if (owns_ && !ta_->dead) {
      std::shared_ptr<Ta> ta = ta_;
      const BroltObject o = o_;
      auto job = [ta, o] {
        if (!ta->dead) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
      };
      if (ta_run(ta.get(), c.session, job) == TEE_OS_EBUSY) worker_idle_job(ta->worker, job);
    }
    delete this;
  }

 private:
  std::shared_ptr<Ta> ta_;
  BroltObject o_;
  bool owns_;
};

BroltObject remote(uint32_t handle) { return BroltObject{state().farrow.ipc, reinterpret_cast<void *>((uintptr_t)handle)}; }

// A TA's output object to the trusted OS's form: the TA's reference moves.
Obj *from_ta(Ta *ta, BroltObject o, const Caller &c) {
  if (!o.invoke) return nullptr;
  if (o.invoke == state().farrow.ipc) return ta->handles.take((uint32_t)reinterpret_cast<uintptr_t>(o.context), c);
  return new TaLocal(shared(ta), o);
}

bool is_counts(uint32_t counts, uint32_t want) { return counts == want; }

// ---- small services -------------------------------------------------------------------
class Simple : public Obj {
 public:
  using Fn = std::function<int32_t(const Caller &, uint32_t, Arg *, uint32_t)>;
  explicit Simple(Fn fn) : fn_(std::move(fn)) {}
  int32_t invoke(const Caller &c, uint32_t op, Arg *a, uint32_t counts) override { return fn_(c, op, a, counts); }

 private:
  Fn fn_;
};

uint64_t uptime_ms() { return hw_clock_now() / HW_COUNTER_TICKS_PER_MS; }

void spin_us(uint32_t us) {
  const uint64_t ticks = (uint64_t)us * HW_COUNTER_TICKS_PER_MS / 1000u;
  if (hw_clock_is_virtual()) {
    hw_clock_advance_to(hw_clock_now() + ticks);
    return;
  }
  const uint64_t end = hw_clock_now() + ticks;
  while (hw_clock_now() < end) {
  }
}

void sha256(const void *data, size_t len, uint8_t out[32]) {
  host_sha256_of(data, len, out);
}

uint32_t in_u32(const Arg &a) { return rd32(static_cast<const uint8_t *>(a.ptr)); }
bool in_is(const Arg &a, size_t n) { return a.ptr && a.size == n; }
bool out_has(const Arg &a, size_t n) { return a.ptr && a.size >= n; }

Obj *listener_service() {
  return new Simple([](const Caller &c, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op == 0 && is_counts(counts, 0x12) && in_is(a[0], 4)) {
      size_t n = a[2].size;
      const int32_t r = session_listener_request(c.session, in_u32(a[0]), a[1].ptr, a[1].size, a[2].ptr, &n);
      a[2].size = n;
      return r;
    }
    if (op == 1 && is_counts(counts, 0x11) && in_is(a[0], 4) && out_has(a[1], 4)) {
      State &g = state();
      std::lock_guard<std::mutex> lk(g.mu);
      auto it = g.listeners.find(in_u32(a[0]));
      if (it == g.listeners.end()) return TEE_OS_ENOCLASS;
      wr32(static_cast<uint8_t *>(a[1].ptr), it->second.len);
      a[1].size = 4;
      return TEE_OS_OK;
    }
    return TEE_OS_EINVAL;
  });
}

Obj *kdf_service(std::shared_ptr<Ta> ta) {
  return new Simple([ta](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    auto b = [](const Arg &x) { return static_cast<const uint8_t *>(x.ptr); };
    if (op == 0 && is_counts(counts, 0x13)) return crypto_cmac(a);
    if (op == 1 && is_counts(counts, 0x13)) {
      if (a[3].size == 0 || a[3].size > TEE_OS_KDF_MAX_OUTPUT || !a[3].ptr) return TEE_OS_EINVAL;
      return kdf(*ta, b(a[0]), a[0].ptr ? a[0].size : 0, b(a[1]), a[1].size, b(a[2]), a[2].size,
                 static_cast<uint8_t *>(a[3].ptr), a[3].size)
                 ? TEE_OS_OK
                 : TEE_OS_ERROR;
    }
    if (op == 2 && is_counts(counts, 0x11)) {
      if (a[1].size == 0 || a[1].size > TEE_OS_KDF_MAX_OUTPUT || !a[1].ptr) return TEE_OS_EINVAL;
      return kdf(*ta, nullptr, 0, b(a[0]), a[0].size, nullptr, 0, static_cast<uint8_t *>(a[1].ptr), a[1].size)
                 ? TEE_OS_OK
                 : TEE_OS_ERROR;
    }
    return TEE_OS_EINVAL;
  });
}

Obj *device_info_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    State &g = state();
    if (op <= 2 && is_counts(counts, 0x10)) {
      uint8_t v[16] = {};
      size_t n = 4;
      if (op == 1) {
        std::lock_guard<std::mutex> lk(g.mu);
        wr32(v, g.serial);
        n = 8;
      } else if (op == 2) {
        uint8_t d[32];
        const char kWhat[] = "device identifier";
        uint8_t in[TEE_IMAGE_KEY_BYTES + sizeof kWhat];
        {
          std::lock_guard<std::mutex> lk(g.mu);
          std::memcpy(in, g.key, TEE_IMAGE_KEY_BYTES);
        }
        std::memcpy(in + TEE_IMAGE_KEY_BYTES, kWhat, sizeof kWhat);
        sha256(in, sizeof in, d);
        std::memcpy(v, d, 16);
        n = 16;
      }
      if (!out_has(a[0], op == 2 ? 1 : n)) return TEE_OS_EINVAL;
      if (a[0].size < n) n = a[0].size;
      std::memcpy(a[0].ptr, v, n);
      a[0].size = n;
      return TEE_OS_OK;
    }
    if (op == 3 && is_counts(counts, 0x11) && in_is(a[0], 4)) {
      const char kVersion[] = "1.0";
      size_t n = sizeof kVersion < a[1].size ? sizeof kVersion : a[1].size;
      if (!a[1].ptr) return TEE_OS_EINVAL;
      std::memcpy(a[1].ptr, kVersion, n);
      a[1].size = n;
      return TEE_OS_OK;
    }
    return TEE_OS_EINVAL;
  });
}

Obj *memory_ranges_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op == 0 && is_counts(counts, 0x1) && in_is(a[0], 20)) return TEE_OS_ERROR;  // no tagged areas
    if (op == 1 && is_counts(counts, 0x1) && in_is(a[0], 16)) {
      const uint8_t *p = static_cast<const uint8_t *>(a[0].ptr);
      const uint64_t at = rd64(p), len = rd64(p + 8);
      return len && at + len >= at ? TEE_OS_OK : TEE_OS_ERROR;
    }
    if (op == 2 && is_counts(counts, 0x11) && in_is(a[0], 4) && out_has(a[1], 4)) {
      wr32(static_cast<uint8_t *>(a[1].ptr), 0);
      a[1].size = 4;
      return TEE_OS_OK;
    }
    if (op == 3 && is_counts(counts, 0x1) && in_is(a[0], 20)) return TEE_OS_OK;
    return TEE_OS_EINVAL;
  });
}

Obj *random_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op != 0 || !is_counts(counts, 0x10) || (!a[0].ptr && a[0].size)) return TEE_OS_EINVAL;
    random_fill(static_cast<uint8_t *>(a[0].ptr), a[0].size);
    return TEE_OS_OK;
  });
}

Obj *clock_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op != 0 || !is_counts(counts, 0x10) || !out_has(a[0], 8)) return TEE_OS_EINVAL;
    wr64(static_cast<uint8_t *>(a[0].ptr), uptime_ms());
    a[0].size = 8;
    return TEE_OS_OK;
  });
}

// Data-cache maintenance and shared-buffer registration: this processor
// has nothing to maintain and shares all of its memory.
Obj *noop_service(uint32_t cls) {
  return new Simple([cls](const Caller &, uint32_t op, Arg *, uint32_t counts) -> int32_t {
    if (cls == TEE_OS_CLASS_DCACHE)
      return (op <= 1 && is_counts(counts, 0x10)) || (op == 2 && is_counts(counts, 0x1)) ? TEE_OS_OK : TEE_OS_EINVAL;
    return op <= 3 && is_counts(counts, 0x1) ? TEE_OS_OK : TEE_OS_EINVAL;
  });
}

Obj *fuses_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op == 0 && is_counts(counts, 0x11) && in_is(a[0], 8) && out_has(a[1], 12)) {
      std::memset(a[1].ptr, 0, 12);
      a[1].size = 12;
      return TEE_OS_OK;
    }
    if (op == 1) return TEE_OS_ERROR;  // read only
    return TEE_OS_EINVAL;
  });
}

Obj *spin_service() {
  return new Simple([](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op != 0 || !is_counts(counts, 0x1) || !in_is(a[0], 4)) return TEE_OS_EINVAL;
    spin_us(in_u32(a[0]));
    return TEE_OS_OK;
  });
}

Obj *selftest_service(std::string name) {
  return new Simple([name](const Caller &, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    State &g = state();
    std::lock_guard<std::mutex> lk(g.mu);
    if (op == 0 && is_counts(counts, 0x1) && in_is(a[0], 4)) {
      g.selftest[name] = in_u32(a[0]);
      selftest_save_locked();
      return TEE_OS_OK;
    }
    if ((op == 1 || op == 2) && is_counts(counts, 0x10) && out_has(a[0], 4)) {
      auto it = g.selftest.find(name);
      wr32(static_cast<uint8_t *>(a[0].ptr), op == 2 ? g.fips : it == g.selftest.end() ? 0 : it->second);
      a[0].size = 4;
      return TEE_OS_OK;
    }
    return TEE_OS_EINVAL;
  });
}

Obj *wait_service() {
  return new Simple([](const Caller &c, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op != 0 || !is_counts(counts, 0x11) || !in_is(a[0], 12) || !out_has(a[1], 4)) return TEE_OS_EINVAL;
    const uint8_t *in = static_cast<const uint8_t *>(a[0].ptr);
    uint8_t req[9];
    wr32(req, rd32(in + 4));  // the cancellation id
    wr32(req + 4, rd32(in));  // milliseconds
    req[8] = 1;
    uint8_t resp[8] = {};
    size_t n = sizeof resp;
    const int32_t r = session_listener_request(c.session, kWaitListener, req, sizeof req, resp, &n);
    if (r != TEE_OS_OK) return r;
    wr32(static_cast<uint8_t *>(a[1].ptr), n >= 8 && rd32(resp + 4) == kTeeErrorCancel ? 1u : 0u);
    a[1].size = 4;
    return TEE_OS_OK;
  });
}

// GP sessions with another TA (class 32): routed to the object the target
// registered with its entry points under number 5.
Obj *gp_internal_service(std::shared_ptr<Ta> caller);

// ---- the credentials of a caller --------------------------------------------------------
class Credentials final : public Obj {
 public:
  explicit Credentials(std::string identity, const uint8_t *uuid = nullptr) : identity_(std::move(identity)) {
    if (uuid) uuid_.assign(uuid, uuid + 16);
  }
  int32_t invoke(const Caller &, uint32_t op, Arg *a, uint32_t counts) override {
    if (op != 1 || !is_counts(counts, 0x11) || !a[0].ptr) return TEE_OS_EINVAL;
    // "u": a calling TA's 16-byte identifier (its metadata's u=).
    if (a[0].size == 1 && *static_cast<const char *>(a[0].ptr) == 'u' && !uuid_.empty()) {
      if (!a[1].ptr || a[1].size < 16) return TEE_OS_EINVAL;
      std::memcpy(a[1].ptr, uuid_.data(), 16);
      a[1].size = 16;
      return TEE_OS_OK;
    }
    if (a[0].size != 4 || std::memcmp(a[0].ptr, "ccrd", 4) != 0) return TEE_OS_ENOCLASS;
    // {0: byte string}: the map of one pair.
    std::vector<uint8_t> v = {0xA1, 0x00};
    const size_t n = identity_.size();
    if (n < 24) {
      v.push_back((uint8_t)(0x40 | n));
    } else if (n < 256) {
      v.push_back(0x58);
      v.push_back((uint8_t)n);
    } else {
      v.push_back(0x59);
      v.push_back((uint8_t)(n >> 8));
      v.push_back((uint8_t)n);
    }
    v.insert(v.end(), identity_.begin(), identity_.end());
    if (!a[1].ptr || a[1].size < v.size()) return TEE_OS_EINVAL;
    std::memcpy(a[1].ptr, v.data(), v.size());
    a[1].size = v.size();
    return TEE_OS_OK;
  }

 private:
  std::string identity_;
  std::vector<uint8_t> uuid_;
};

// ---- the environment of a TA ---------------------------------------------------------------
class Env final : public Obj {
 public:
  explicit Env(std::weak_ptr<Ta> ta) : ta_(std::move(ta)) {}
  int32_t invoke(const Caller &c, uint32_t op, Arg *a, uint32_t counts) override {
    std::shared_ptr<Ta> ta = ta_.lock();
    if (!ta) return TEE_OS_EDEFUNCT;
    if (op == TEE_OS_ENV_OPEN && is_counts(counts, kCountsOpen) && in_is(a[0], 4)) {
      int32_t r = TEE_OS_ENOCLASS;
      a[1].obj = open_class(c, in_u32(a[0]), ta->name, true, &r);
      return a[1].obj ? TEE_OS_OK : r;
    }
    if (op == TEE_OS_ENV_LOG && is_counts(counts, 0x1) && (a[0].ptr || !a[0].size)) {
      if (a[0].size > TEE_OS_LOG_MAX_TEXT) return TEE_OS_EINVAL;
      log_text(static_cast<const char *>(a[0].ptr), a[0].size);
      return TEE_OS_OK;
    }
    if (op == TEE_OS_ENV_EXIT && is_counts(counts, 0x1) && in_is(a[0], 4)) {
      const int32_t code = (int32_t)in_u32(a[0]);
      ta->dead = true;
      {
        State &g = state();
        std::lock_guard<std::mutex> lk(g.mu);
        std::erase(g.apps, ta);
      }
      log_line("[tee] " + ta->name + " exited (" + std::to_string(code) + ")");
      if (current_worker() == ta->worker) {
        ta.reset();
        worker_abandon_current();
      }
      return TEE_OS_OK;
    }
    return TEE_OS_EINVAL;
  }

 private:
  std::weak_ptr<Ta> ta_;
};

// ---- the normal world's entry objects ---------------------------------------------------------
// A minimal CBOR reader for the credentials map {1: client value, 2: the
// module's name, 6: time}: the caller's identity.
bool cbor_head(const uint8_t *&p, const uint8_t *end, uint8_t *major, uint64_t *v) {
  if (p >= end) return false;
  const uint8_t b = *p++;
  *major = b >> 5;
  const uint8_t info = b & 0x1F;
  if (info < 24) {
    *v = info;
    return true;
  }
  const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
  if (!n || end - p < n) return false;
  uint64_t x = 0;
  for (int i = 0; i < n; i++) x = x << 8 | *p++;
  *v = x;
  return true;
}

bool identity_of(const uint8_t *p, size_t len, std::string *identity) {
  const uint8_t *end = p + len;
  uint8_t major;
  uint64_t pairs;
  if (!cbor_head(p, end, &major, &pairs) || major != 5 || pairs > 16) return false;
  uint64_t client = 0;
  std::string name;
  for (uint64_t i = 0; i < pairs; i++) {
    uint64_t key, v;
    if (!cbor_head(p, end, &major, &key) || major != 0) return false;
    if (!cbor_head(p, end, &major, &v)) return false;
    if (major == 2 || major == 3) {
      if ((uint64_t)(end - p) < v) return false;
      if (key == 2) name.assign(reinterpret_cast<const char *>(p), (size_t)v);
      p += v;
    } else if (major == 0) {
      if (key == 1) client = v;
    } else {
      return false;
    }
  }
  *identity = !name.empty() ? name : client == 0 ? "kernel" : "module";
  return true;
}

class AppLoader final : public Obj {
 public:
  int32_t invoke(const Caller &c, uint32_t op, Arg *a, uint32_t counts) override {
    if (op != 0 || !is_counts(counts, kCountsOpen) || !a[0].ptr || !c.session) return TEE_OS_EINVAL;
    std::string why;
    std::shared_ptr<Ta> ta = ta_load(*c.session, static_cast<const uint8_t *>(a[0].ptr), a[0].size, nullptr, &why);
    if (!ta) return TEE_OS_ERROR;
    a[1].obj = controller_object(ta);
    return TEE_OS_OK;
  }
};

class Opener final : public Obj {
 public:
  explicit Opener(std::string identity) : identity_(std::move(identity)) {}
  int32_t invoke(const Caller &c, uint32_t op, Arg *a, uint32_t counts) override {
    if (op != 0 || !is_counts(counts, kCountsOpen) || !in_is(a[0], 4)) return TEE_OS_EINVAL;
    const uint32_t cls = in_u32(a[0]);
    if (cls == TEE_OS_CLASS_APP_LOADER) {
      a[1].obj = new AppLoader;
      return TEE_OS_OK;
    }
    int32_t r = TEE_OS_ENOCLASS;
    a[1].obj = open_class(c, cls, identity_, false, &r);
    return a[1].obj ? TEE_OS_OK : r;
  }

 private:
  std::string identity_;
};

class Root final : public Obj {
 public:
  int32_t invoke(const Caller &, uint32_t op, Arg *a, uint32_t counts) override {
    std::string identity;
    if (op != 1 || !is_counts(counts, kCountsOpen) || !a[0].ptr ||
        !identity_of(static_cast<const uint8_t *>(a[0].ptr), a[0].size, &identity))
      return TEE_OS_EINVAL;
    a[1].obj = new Opener(identity);
    return TEE_OS_OK;
  }
};

class Controller final : public Obj {
 public:
  explicit Controller(std::shared_ptr<Ta> ta) : ta_(std::move(ta)) {
    std::lock_guard<std::mutex> lk(state().mu);
    ta_->loaders++;
  }
  int32_t invoke(const Caller &c, uint32_t op, Arg *a, uint32_t counts) override {
    if (op != 0 || !is_counts(counts, kCountsOneOutObj)) return TEE_OS_EINVAL;
    if (ta_->dead) return TEE_OS_EDEFUNCT;
    const BroltObject m = ta_->module;
    const int32_t r = ta_run(ta_.get(), c.session, [m] { m.invoke(m.context, BROLT_OP_RETAIN, nullptr, 0); });
    if (r != TEE_OS_OK) return r;
    a[0].obj = new TaLocal(ta_, m);
    return TEE_OS_OK;
  }

 protected:
  void last_release(const Caller &c) override {
    bool last;
    {
      std::lock_guard<std::mutex> lk(state().mu);
      last = --ta_->loaders == 0;
    }
    if (last) ta_unload(ta_, c.session);
    delete this;
  }

 private:
  std::shared_ptr<Ta> ta_;
};

// ---- the normal world's handles ------------------------------------------------------------------
HandleTable &nw_table() {
  static auto *t = new HandleTable;
  return *t;
}

// The metadata's fields.
std::string meta_field(const std::string &meta, const char *key) {
  const std::string k = std::string(key) + "=";
  size_t at = 0;
  while (at < meta.size()) {
    size_t end = meta.find(';', at);
    if (end == std::string::npos) end = meta.size();
    if (meta.compare(at, k.size(), k) == 0) return meta.substr(at + k.size(), end - at - k.size());
    at = end + 1;
  }
  return {};
}

bool parse_hex(const std::string &s, uint8_t *out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned v;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = (uint8_t)v;
  }
  return true;
}

}  // namespace

// Writes the ELF into a sealed memory file and opens it: what dlopen reads
// is what was checked, and nothing can change it afterwards. The file stays
// open as long as the library is loaded (*fd_out; the caller closes it
// after dlclose): the loader knows a library by its path, and a path
// "/proc/self/fd/N" must not name two libraries at once.
void *open_sealed(const std::string &name, const uint8_t *elf, size_t len, int flags, int *fd_out, std::string *why) {
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *why = "no memory file";
    return nullptr;
  }
  for (size_t done = 0; done < len;) {
    const ssize_t n = ::write(fd, elf + done, len - done);
    if (n <= 0) {
      ::close(fd);
      *why = "memory file write failed";
      return nullptr;
    }
    done += (size_t)n;
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  void *dl = dlopen(path, flags);
  if (!dl) {
    const char *e = dlerror();
    *why = e ? e : "dlopen failed";
    ::close(fd);
    return nullptr;
  }
  *fd_out = fd;
  return dl;
}

namespace {

// Module op 0 of a TA with class 0: its legacy app object, on its thread.
BroltObject legacy_lookup(Ta *ta, uint32_t id) {
  BroltArg b[3] = {};
  uint8_t cls[4] = {};
  b[0].b = {cls, sizeof cls};
  const BroltObject m = ta->module;
  if (m.invoke(m.context, 0, b, kCountsModuleOpen) != 0 || !b[2].o.invoke) return {};
  const BroltObject legacy = b[2].o;
  BroltArg c[2] = {};
  uint8_t key[4];
  wr32(key, id);
  c[0].b = {key, sizeof key};
  BroltObject found{};
  if (legacy.invoke(legacy.context, kLegacyLookupOp, c, kCountsOpen) == 0) found = c[1].o;
  legacy.invoke(legacy.context, BROLT_OP_RELEASE, nullptr, 0);
  return found;
}

}  // namespace

// ---- handles -------------------------------------------------------------------------------
uint32_t HandleTable::add(Obj *o) {
  std::lock_guard<std::mutex> lk(mu_);
  uint32_t h;
  do {
    h = next_++;
    if (next_ == 0) next_ = 2;
  } while (h < 2 || map_.count(h));
  map_[h] = Entry{o, 1};
  return h;
}

Obj *HandleTable::get(uint32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(h);
  if (it == map_.end()) return nullptr;
  it->second.obj->retain();
  return it->second.obj;
}

Obj *HandleTable::take(uint32_t h, const Caller &) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(h);
  if (it == map_.end()) return nullptr;
  Obj *o = it->second.obj;
  if (--it->second.count == 0)
    map_.erase(it);  // the entry's reference goes to the caller
  else
    o->retain();
  return o;
}

bool HandleTable::retain(uint32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = map_.find(h);
  if (it == map_.end()) return false;
  it->second.count++;
  return true;
}

bool HandleTable::release(uint32_t h, const Caller &c) {
  Obj *drop = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(h);
    if (it == map_.end()) return false;
    if (--it->second.count == 0) {
      drop = it->second.obj;
      map_.erase(it);
    }
  }
  if (drop) drop->release(c);
  return true;
}

void HandleTable::clear(const Caller &c) {
  std::unordered_map<uint32_t, Entry> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    all.swap(map_);
  }
  for (auto &[h, e] : all) e.obj->release(c);
}

uint32_t HandleTable::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return (uint32_t)map_.size();
}

// ---- running TA code -----------------------------------------------------------------------
int32_t ta_run(Ta *ta, Session *s, const std::function<void()> &fn) {
  if (!ta || ta->dead) return TEE_OS_EDEFUNCT;
  if (worker_run(ta->worker, s, fn)) return TEE_OS_OK;
  return ta->dead ? TEE_OS_EDEFUNCT : TEE_OS_EBUSY;
}

Obj *ta_local_object(std::shared_ptr<Ta> ta, BroltObject o) { return new TaLocal(std::move(ta), o); }

void ta_flush_drops(Ta *ta) {
  if (ta->pending_drops.empty()) return;
  std::vector<Obj *> drops;
  drops.swap(ta->pending_drops);
  const Caller c{current_session(), shared(ta)};
  for (Obj *o : drops) o->release(c);
}

int32_t ta_invoke_local(Ta *ta, const Caller &c, BroltObject target, uint32_t op, Arg *args, uint32_t counts) {
  ta_flush_drops(ta);
  const Counts n(counts);
  if (n.total() > kMaxArgs) return TEE_OS_EINVAL;
  BroltArg b[kMaxArgs] = {};
  std::vector<uint32_t> temps;
  for (uint32_t i = 0; i < n.bi + n.bo; i++) b[i].b = {args[i].ptr, args[i].size};
  for (uint32_t i = 0; i < n.oi; i++) {
    Obj *o = args[n.oin(i)].obj;
    if (!o) continue;
    if (o->local_of() == ta) {
      b[n.oin(i)].o = static_cast<TaLocal *>(o)->raw();
      continue;
    }
    o->retain();
    const uint32_t h = ta->handles.add(o);
    temps.push_back(h);
    b[n.oin(i)].o = remote(h);
  }
  const int32_t r = target.invoke(target.context, op, b, counts);
  for (uint32_t i = 0; i < n.bo; i++) {
    const size_t cap = args[n.out(i)].size;
    args[n.out(i)].size = b[n.out(i)].b.size < cap ? b[n.out(i)].b.size : cap;
  }
  for (uint32_t i = 0; i < n.oo; i++)
    args[n.oout(i)].obj = r == 0 ? from_ta(ta, b[n.oout(i)].o, c) : nullptr;
  for (uint32_t h : temps) ta->handles.release(h, c);
  return r;
}

int32_t ta_object_call(Ta *ta, uintptr_t handle, uint32_t op, BroltArg *b, uint32_t counts) {
  ta_flush_drops(ta);
  const Caller c{current_session(), shared(ta)};
  const uint32_t h = (uint32_t)handle;
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN) return ta->handles.retain(h) ? TEE_OS_OK : TEE_OS_EINVAL;
  if (op == BROLT_OP_RELEASE) return ta->handles.release(h, c) ? TEE_OS_OK : TEE_OS_EINVAL;
  const Counts n(counts);
  if (n.total() > kMaxArgs || (n.total() && !b)) return TEE_OS_EINVAL;
  Obj *target = ta->handles.get(h);
  if (!target) return TEE_OS_ENOCLASS;
  Arg a[kMaxArgs];
  std::vector<Obj *> borrowed;
  for (uint32_t i = 0; i < n.bi + n.bo; i++) a[i] = Arg{b[i].b.ptr, b[i].b.size, nullptr};
  for (uint32_t i = 0; i < n.oi; i++) {
    const BroltObject o = b[n.oin(i)].o;
    Obj *x = nullptr;
    if (o.invoke == state().farrow.ipc) {
      x = ta->handles.get((uint32_t)reinterpret_cast<uintptr_t>(o.context));
    } else if (o.invoke) {
      o.invoke(o.context, BROLT_OP_RETAIN, nullptr, 0);
      x = new TaLocal(shared(ta), o);
    }
    a[n.oin(i)].obj = x;
    if (x) borrowed.push_back(x);
  }
  const int32_t r = target->invoke(c, op, a, counts);
  for (uint32_t i = 0; i < n.bo; i++) {
    const size_t cap = b[n.out(i)].b.size;
    b[n.out(i)].b.size = a[n.out(i)].size < cap ? a[n.out(i)].size : cap;
  }
  for (uint32_t i = 0; i < n.oo; i++) {
    Obj *o = a[n.oout(i)].obj;
    BroltObject &slot = b[n.oout(i)].o;
    slot = BroltObject{};
    if (!o) continue;
    if (r != 0) {
      o->release(c);
      continue;
    }
    if (o->local_of() == ta) {
      // Farrow takes its own reference of a local object that comes back;
      // the wrapper's goes at the TA's next entry, after that.
      slot = static_cast<TaLocal *>(o)->raw();
      ta->pending_drops.push_back(o);
    } else {
      slot = remote(ta->handles.add(o));
    }
  }
  for (Obj *x : borrowed) x->release(c);
  target->release(c);
  return r;
}

// ---- objects by class -------------------------------------------------------------------------
Obj *root_object() {
  static Obj *r = new Root;
  return r;
}
Obj *env_object(std::shared_ptr<Ta> ta) { return new Env(ta); }
Obj *memspace_object() {
  return new Simple([](const Caller &, uint32_t op, Arg *, uint32_t) -> int32_t {
    return op == 0 ? TEE_OS_ENOCLASS : TEE_OS_EINVAL;  // no memory objects to map
  });
}
Obj *credentials_object(std::string identity) { return new Credentials(std::move(identity)); }
Obj *controller_object(std::shared_ptr<Ta> ta) { return new Controller(std::move(ta)); }

// The key-master service as the normal world holds it: the control
// command "secure km reject" makes the next begins answer -33 here, before
// the application sees them, as for a blob it cannot use.
std::atomic<uint32_t> g_km_reject{0}, g_km_rejected{0}, g_km_begins{0};

class KeymasterGate final : public Obj {
 public:
  explicit KeymasterGate(Obj *inner) : inner_(inner) {}
  int32_t invoke(const Caller &c, uint32_t op, Arg *args, uint32_t counts) override {
    if (op == kKmBeginSign || op == kKmBeginCipher) {
      g_km_begins++;
      uint32_t n = g_km_reject.load();
      while (n && !g_km_reject.compare_exchange_weak(n, n - 1)) {
      }
      if (n) {
        g_km_rejected++;
        log_line("[tee] key-master begin refused (secure km reject)");
        return kKmInvalidKeyBlob;
      }
    }
    return inner_->invoke(c, op, args, counts);
  }

 protected:
  void last_release(const Caller &c) override {
    inner_->release(c);
    delete this;
  }

 private:
  static constexpr uint32_t kKmBeginSign = 4, kKmBeginCipher = 5;
  static constexpr int32_t kKmInvalidKeyBlob = -33;
  Obj *inner_;
};

Obj *open_class(const Caller &c, uint32_t cls, const std::string &identity, bool services, int32_t *result) {
  *result = TEE_OS_ENOCLASS;
  if (services) {
    switch (cls) {
      case TEE_OS_CLASS_CRYPTO_DEVICE: return c.ta ? kdf_service(c.ta) : nullptr;
      case TEE_OS_CLASS_DEVICE_INFO: return device_info_service();
      case TEE_OS_CLASS_MEMORY_RANGES: return memory_ranges_service();
      case TEE_OS_CLASS_RANDOM: return random_service();
      case TEE_OS_CLASS_CLOCK: return clock_service();
      case TEE_OS_CLASS_DCACHE:
      case TEE_OS_CLASS_SHARED_BUFFER: return noop_service(cls);
      case TEE_OS_CLASS_FUSES: return fuses_service();
      case TEE_OS_CLASS_GP_INTERNAL: return c.ta ? gp_internal_service(c.ta) : nullptr;
      case TEE_OS_CLASS_LISTENER: return listener_service();
      case TEE_OS_CLASS_SPIN: return spin_service();
      case TEE_OS_CLASS_SELFTEST: return c.ta ? selftest_service(c.ta->name) : nullptr;
      default:
        if (Obj *o = c.ta ? crypto_engine_service(cls) : nullptr) return o;
        break;
    }
  }
  std::shared_ptr<Ta> ta;
  {
    State &g = state();
    std::lock_guard<std::mutex> lk(g.mu);
    for (auto &a : g.apps)
      if (a->cls == cls && cls != 0 && !a->dead) ta = a;
  }
  if (!ta) return nullptr;
  // The TA's module object opens it with the caller's credentials.
  TaLocal module(ta, ta->module, false);
  Credentials *creds = new Credentials(identity);
  uint8_t id[4];
  wr32(id, cls);
  Arg a[3];
  a[0] = Arg{id, sizeof id, nullptr};
  a[1].obj = creds;
  const int32_t r = module.invoke(c, 0, a, kCountsModuleOpen);
  creds->release(c);
  if (r != 0 || !a[2].obj) {
    if (a[2].obj) a[2].obj->release(c);
    *result = r ? r : TEE_OS_ERROR;
    return nullptr;
  }
  if (cls == SECURE_TEE_KEYMASTER_CLASS && !services) return new KeymasterGate(a[2].obj);
  return a[2].obj;
}

namespace {
Obj *gp_internal_service(std::shared_ptr<Ta> caller) {
  return new Simple([caller](const Caller &c, uint32_t op, Arg *a, uint32_t counts) -> int32_t {
    if (op != 1 || !is_counts(counts, kCountsGpOpen) || !in_is(a[0], 16) || !in_is(a[1], 16) || !out_has(a[6], 24))
      return TEE_OS_EINVAL;
    std::shared_ptr<Ta> dst;
    {
      State &g = state();
      std::lock_guard<std::mutex> lk(g.mu);
      for (auto &t : g.apps)
        if (t->has_uuid && !t->dead && std::memcmp(t->uuid, a[1].ptr, 16) == 0) dst = t;
    }
    if (!dst) return TEE_OS_ENOCLASS;
    BroltObject gpi{};
    const int32_t rr = ta_run(dst.get(), c.session, [&] { gpi = legacy_lookup(dst.get(), TEE_OS_GP_INTERNAL_ID); });
    if (rr != TEE_OS_OK) return rr;
    if (!gpi.invoke) return TEE_OS_ENOCLASS;
    Obj *svc = ta_local_object(dst, gpi);  // the lookup's reference, given back on the target's thread
    const Counts n(counts);
    const uint8_t *in0 = static_cast<const uint8_t *>(a[0].ptr);
    uint8_t head[24];
    wr32(head, rd32(in0));                 // cancellation id
    wr32(head + 4, rd32(in0 + 4));         // timeout
    wr32(head + 8, kGpLoginTrustedApp);    // connection method
    wr32(head + 12, 0);
    wr32(head + 16, rd32(in0 + 8));        // parameter types
    wr32(head + 20, rd32(in0 + 12));       // null-reference mask
    Arg s[16];
    s[0] = Arg{head, sizeof head, nullptr};
    for (uint32_t i = 0; i < 4; i++) s[1 + i] = a[2 + i];      // parameter inputs
    for (uint32_t i = 0; i < 5; i++) s[5 + i] = a[n.out(i)];   // out 0 and the parameter outputs
    Credentials *creds = new Credentials(caller->name, caller->has_uuid ? caller->uuid : nullptr);
    s[14].obj = creds;                                          // in objects 0-3 none, 4 the credentials
    const int32_t r = svc->invoke(c, 0, s, kCountsGpServe);
    creds->release(c);
    for (uint32_t i = 0; i < 5; i++) a[n.out(i)].size = s[5 + i].size;
    a[n.oout(0)].obj = r == 0 ? s[15].obj : nullptr;
    if (r != 0 && s[15].obj) s[15].obj->release(c);
    svc->release(c);
    return r;
  });
}
}  // namespace

// ---- loading -------------------------------------------------------------------------------------
std::shared_ptr<Ta> ta_load(Session &s, const uint8_t *image, size_t len, const char *expected, std::string *why) {
  State &g = state();
  tee_image_view v{};
  auto refuse = [&](const std::string &reason) -> std::shared_ptr<Ta> {
    *why = reason;
    {
      std::lock_guard<std::mutex> lk(g.mu);
      g.refused++;
    }
    log_line("[tee] image " + std::string(v.name[0] ? v.name : "?") + " refused: " + reason);
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.farrow_loaded) {
      g.refused++;
      *why = "Farrow is not loaded";
      log_line("[tee] image refused: Farrow is not loaded");
      return nullptr;
    }
    const int rc = g.key_ok ? tee_image_check(g.key, image, len, &v) : TEE_IMAGE_E_TAG;
    if (rc != TEE_IMAGE_OK) {
      g.refused++;
      *why = tee_image_error_text(rc);
      log_line(std::string("[tee] image refused: ") + *why);
      return nullptr;
    }
    for (auto &a : g.apps)
      if (a->name == v.name) {
        g.refused++;
        *why = "already loaded";
        log_line("[tee] image " + std::string(v.name) + " refused: already loaded");
        return nullptr;
      }
  }
  if (std::strcmp(v.name, TEE_OS_FARROW_NAME) == 0) return refuse("Farrow is not an application");
  if (expected && std::strcmp(v.name, expected) != 0) return refuse("it is not the application asked for");
  auto ta = std::make_shared<Ta>();
  ta->name = v.name;
  ta->context.reset(new uint8_t[TEE_OS_CONTEXT_BYTES]());
  ta->worker = worker_start(TEE_OS_TA_STACK_BYTES, ta);
  if (!ta->worker) return refuse("no thread");
  bool ok = false;
  std::string reason;
  const Caller c{&s, ta};
  const int32_t rr = ta_run(ta.get(), &s, [&] {
    int fd = -1;
    void *dl = open_sealed(ta->name, v.elf, v.elf_len, RTLD_NOW | RTLD_LOCAL, &fd, &reason);
    if (!dl) return;
    auto unload = [&] {
      dlclose(dl);
      ::close(fd);
    };
    const char *meta = static_cast<const char *>(dlsym(dl, TEE_OS_SYM_METADATA));
    auto entry = reinterpret_cast<BroltInvoke>(dlsym(dl, TEE_OS_SYM_ENTRY));
    if (!meta || !entry) {
      reason = "no " TEE_OS_SYM_METADATA " or " TEE_OS_SYM_ENTRY;
      unload();
      return;
    }
    ta->metadata.assign(meta, strnlen(meta, kMetadataMax));
    if (meta_field(ta->metadata, "n") != ta->name) {
      reason = "its metadata names another application";
      unload();
      return;
    }
    const std::string cls = meta_field(ta->metadata, "s");
    ta->cls = cls.empty() ? 0 : (uint32_t)std::strtoul(cls.c_str(), nullptr, 16);
    ta->has_uuid = parse_hex(meta_field(ta->metadata, "u"), ta->uuid, sizeof ta->uuid);
    sha256(ta->metadata.data(), ta->metadata.size(), ta->app_id);
    ta->dl = dl;
    ta->dl_fd = fd;
    BroltArg b[3] = {};
    b[0].o = remote(ta->handles.add(env_object(ta)));
    b[1].o = remote(ta->handles.add(memspace_object()));
    const int32_t r = entry(nullptr, 0, b, kCountsStart);
    if (r != 0 || !b[2].o.invoke) {
      reason = "its start failed (" + std::to_string(r) + ")";
      ta->handles.clear(c);
      ta->dl = nullptr;
      unload();
      return;
    }
    ta->module = b[2].o;
    // The wait service reaches the TA through its receiver (best effort:
    // a TA without one waits through the wait listener itself).
    const BroltObject rx = legacy_lookup(ta.get(), TEE_OS_RECEIVER_ID);
    if (rx.invoke) {
      BroltArg w[2] = {};
      uint8_t kind[4];
      wr32(kind, TEE_OS_RECEIVER_KIND_WAIT);
      w[0].b = {kind, sizeof kind};
      const uint32_t h = ta->handles.add(wait_service());
      w[1].o = remote(h);
      rx.invoke(rx.context, 0, w, kCountsReceiver);
      ta->handles.release(h, c);
      rx.invoke(rx.context, BROLT_OP_RELEASE, nullptr, 0);
    }
    ok = true;
  });
  if (rr != TEE_OS_OK || !ok) {
    ta->dead = true;
    worker_quit(ta->worker);
    return refuse(rr != TEE_OS_OK ? "its thread is not running" : reason);
  }
  {
    std::lock_guard<std::mutex> lk(g.mu);
    ta->id = g.next_app_id++;
    g.apps.push_back(ta);
  }
  log_line("[tee] " + ta->name + " loaded, id " + std::to_string(ta->id));
  return ta;
}

void ta_unload(const std::shared_ptr<Ta> &ta, Session *s) {
  if (ta->dead) return;
  const Caller c{s, ta};
  auto job = [ta, c] {
    if (ta->dead) return;
    const BroltObject m = ta->module;
    m.invoke(m.context, kModuleShutdownOp, nullptr, 0);
    m.invoke(m.context, BROLT_OP_RELEASE, nullptr, 0);
    ta->handles.clear(c);
    ta_flush_drops(ta.get());
    ta->dead = true;
    if (ta->dl) {
      dlclose(ta->dl);
      ::close(ta->dl_fd);
    }
    ta->dl = nullptr;
    worker_quit(ta->worker);
  };
  if (ta_run(ta.get(), s, job) == TEE_OS_EBUSY) worker_idle_job(ta->worker, job);
  {
    State &g = state();
    std::lock_guard<std::mutex> lk(g.mu);
    std::erase(g.apps, ta);
  }
  log_line("[tee] " + ta->name + " unloaded");
}

// ---- the normal world's invocation ----------------------------------------------------------------
void nw_invoke(Session &s, uint8_t *msg, uint32_t size) {
  const Caller c{&s, nullptr};
  auto answer = [&](int32_t r) {
    s.res[0] = SECURE_TEE_RESULT_SUCCESS;
    s.res[1] = (uint32_t)r;
    s.res[2] = 0;
  };
  if (size < SECURE_TEE_INVOKE_HEADER_BYTES) return answer(TEE_OS_EINVAL);
  const uint32_t h = rd32(msg), op = rd32(msg + 4) & BROLT_OP_MASK, counts = rd32(msg + 8);
  const Counts n(counts);
  if ((uint64_t)SECURE_TEE_INVOKE_HEADER_BYTES + 8ull * n.total() > size) return answer(TEE_OS_EINVAL);
  if (op == BROLT_OP_RELEASE) {
    if (h == SECURE_TEE_ROOT_HANDLE) return answer(TEE_OS_OK);
    return answer(nw_table().release(h, c) ? TEE_OS_OK : TEE_OS_ENOCLASS);
  }
  if (op == BROLT_OP_RETAIN) return answer(TEE_OS_OK);
  Obj *target = h == SECURE_TEE_ROOT_HANDLE ? root_object() : nw_table().get(h);
  if (!target) return answer(TEE_OS_ENOCLASS);
  Arg a[kMaxArgs];
  std::vector<Obj *> borrowed;
  int32_t bad = TEE_OS_OK;
  uint8_t *entries = msg + SECURE_TEE_INVOKE_HEADER_BYTES;
  for (uint32_t i = 0; i < n.bi + n.bo && bad == TEE_OS_OK; i++) {
    const uint32_t off = rd32(entries + 8 * i), len = rd32(entries + 8 * i + 4);
    if ((uint64_t)off + len > size || (len && off < SECURE_TEE_INVOKE_HEADER_BYTES + 8 * n.total())) {
      bad = TEE_OS_EINVAL;
      break;
    }
    a[i] = Arg{len ? msg + off : nullptr, len, nullptr};
  }
  for (uint32_t i = 0; i < n.oi && bad == TEE_OS_OK; i++) {
    const uint32_t oh = rd32(entries + 8 * n.oin(i));
    if (oh == SECURE_TEE_ROOT_HANDLE || oh == 0) continue;  // no object
    Obj *x = nw_table().get(oh);
    if (!x) {
      bad = TEE_OS_ENOCLASS;
      break;
    }
    a[n.oin(i)].obj = x;
    borrowed.push_back(x);
  }
  int32_t r = bad;
  if (bad == TEE_OS_OK) r = target->invoke(c, op, a, counts);
  if (r == TEE_OS_OK) {
    for (uint32_t i = 0; i < n.bo; i++) {
      const uint32_t cap = rd32(entries + 8 * n.out(i) + 4);
      wr32(entries + 8 * n.out(i) + 4, a[n.out(i)].size < cap ? (uint32_t)a[n.out(i)].size : cap);
    }
    for (uint32_t i = 0; i < n.oo; i++) {
      Obj *o = a[n.oout(i)].obj;
      wr32(entries + 8 * n.oout(i), o ? nw_table().add(o) : 0);
      wr32(entries + 8 * n.oout(i) + 4, 0);
    }
  } else {
    for (uint32_t i = 0; i < n.oo; i++)
      if (Obj *o = a[n.oout(i)].obj) o->release(c);
  }
  for (Obj *x : borrowed) x->release(c);
  if (target != root_object()) target->release(c);
  answer(r);
}

void nw_handles_clear() { nw_table().clear(Caller{}); }
uint32_t nw_handles_count() { return nw_table().size(); }
void km_gate_reset() { g_km_reject = 0; }

}  // namespace trusted_os

extern "C" void secure_km_reject(uint32_t count) { trusted_os::g_km_reject += count; }
extern "C" void secure_km_stats_get(secure_km_stats *out) {
  if (!out) return;
  out->begins = trusted_os::g_km_begins;
  out->rejected = trusted_os::g_km_rejected;
  out->pending = trusted_os::g_km_reject;
}
