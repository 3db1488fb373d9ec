// A trusted application on Farrow in the test process, with the normal
// world's services it reaches as small fakes: the GP file listener 0x7000
// over an in-memory file system (".bak" copies as the real service makes
// them), the time listener 11, the wait listener 0x1100, a storage
// partition device behind listener 0x2001, and the trusted OS's TA-bound
// key derivation, application id and secure-state calls. Restarting a TA
// keeps the files: a new TaHost over the same Files.
#pragma once

#include <mbedtls/md.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "farrow_gp_storage.h"
#include "farrow_host.h"

namespace gptest {

using Bytes = std::vector<uint8_t>;

inline uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

inline Bytes hmac256(const Bytes &key, const Bytes &data) {
  Bytes out(32);
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), data.data(), data.size(),
                  out.data());
  return out;
}

// The fake trusted OS's derivation: HMAC-SHA256 under the device key over
// label, context and the calling TA's id, so two TAs never share a key.
inline Bytes derive(const Bytes &app_id, const void *label, size_t label_len, const void *context, size_t context_len) {
  Bytes msg(static_cast<const uint8_t *>(label), static_cast<const uint8_t *>(label) + label_len);
  msg.push_back(0);
  msg.insert(msg.end(), static_cast<const uint8_t *>(context), static_cast<const uint8_t *>(context) + context_len);
  msg.insert(msg.end(), app_id.begin(), app_id.end());
  return hmac256(Bytes(32, 0xC3), msg);
}

// The normal world's files, shared across restarts.
struct Files {
  std::map<std::string, Bytes> f;
  int writes = 0;     // write requests seen
  int cut_at = -1;    // the write request (counted from 1) at which the power goes
  // Bytes of the cut request that still reach the file. "vTable" is never
  // torn: its 593 bytes go in one request, which the flash file system
  // writes whole or not at all.
  size_t torn = 0;
  bool down = false;  // after the cut nothing is answered

  // The listener's answer to one request: the status word.
  int32_t serve(const uint8_t *req, size_t len, uint8_t *rsp, size_t cap) {
    const uint32_t cmd = rd32(req);
    auto path = [&](size_t at) { return std::string(reinterpret_cast<const char *>(req + at), strnlen(reinterpret_cast<const char *>(req + at), 256)); };
    std::memset(rsp, 0, cap);
    int32_t status = 0;
    uint32_t count = 0;
    if (cmd == 0) {
      auto it = f.find(path(4));
      const uint32_t off = rd32(req + 260), want = std::min<uint32_t>(rd32(req + 264), 8192);
      if (it == f.end()) {
        status = 2;
      } else if (off < it->second.size()) {
        count = std::min<uint32_t>(want, (uint32_t)(it->second.size() - off));
        count = std::min<uint32_t>(count, (uint32_t)(cap - 12));
        if (count) std::memcpy(rsp + 12, it->second.data() + off, count);
      }
    } else if (cmd == 1) {
      const std::string p = path(4);
      const uint32_t off = rd32(req + 260);
      uint32_t n = std::min<uint32_t>(rd32(req + 264), 8192);
      writes++;
      if (rd32(req + 268) && !f[p].empty()) f[p + ".bak"] = f[p];
      if (writes == cut_at) {
        down = true;
        const bool table = p.size() >= 6 && p.compare(p.size() - 6, 6, "vTable") == 0;
        n = table ? 0 : (uint32_t)std::min<size_t>(n, torn);
      }
      Bytes &dst = f[p];
      if (dst.size() < off + n) dst.resize(off + n);
      if (n) std::memcpy(dst.data() + off, req + 272, n);
      count = n;
      if (down) return -1;
      (void)len;
    } else if (cmd == 2) {
      status = f.erase(path(4)) ? 0 : 2;
    } else if (cmd == 3) {
      auto it = f.find(path(4));
      if (it == f.end()) {
        status = 2;
      } else {
        f[path(260)] = it->second;
        f.erase(path(4));
      }
    } else {
      status = -1;  // the path query and the other kinds are not served
    }
    wr32(rsp + 4, (uint32_t)status);
    if (cap >= 12) wr32(rsp + 8, count);
    return 0;
  }

  // The files of one folder under "/persist/data/".
  std::map<std::string, Bytes> folder(const std::string &dir) const {
    std::map<std::string, Bytes> out;
    const std::string pre = "/persist/data/" + dir + "/";
    for (const auto &[k, v] : f)
      if (k.compare(0, pre.size(), pre) == 0) out[k.substr(pre.size())] = v;
    return out;
  }
};

// A partition device behind listener 0x2001 (512-byte sectors).
struct Device {
  Bytes data = Bytes(64 * 512, 0);
  uint32_t versions_served = 2;  // a device answering -5 to version 2 has 1
  std::vector<uint32_t> versions_asked;
  std::vector<std::pair<uint32_t, uint32_t>> listed;  // partitions the listener lists

  int32_t serve(const uint8_t *req, size_t, uint8_t *rsp, size_t cap) {
    std::memset(rsp, 0, cap);
    const uint32_t cmd = rd32(req);
    wr32(rsp, cmd);
    if (cmd == 0x401) {
      const uint32_t v = rd32(req + 4);
      versions_asked.push_back(v);
      wr32(rsp + 4, v);
      if (v > versions_served) {
        wr32(rsp + 8, (uint32_t)-5);
        return 0;
      }
      wr32(rsp + 12, (uint32_t)(data.size() / 512));
      wr32(rsp + 16, 4096 + 24);
      wr32(rsp + 20, 77);
      wr32(rsp + 24, 512);
    } else if (cmd == 0x402) {
      const uint32_t first = rd32(req + 8), n = rd32(req + 12);
      if ((first + n) * 512 > data.size() || 20 + n * 512 > cap) {
        wr32(rsp + 8, (uint32_t)-3);
        return 0;
      }
      wr32(rsp + 12, n * 512);
      wr32(rsp + 16, 20);
      std::memcpy(rsp + 20, data.data() + first * 512, n * 512);
    } else if (cmd == 0x403) {
      const uint32_t first = rd32(req + 8), n = rd32(req + 12);
      if ((first + n) * 512 > data.size()) {
        wr32(rsp + 8, (uint32_t)-3);
        return 0;
      }
      std::memcpy(data.data() + first * 512, req + rd32(req + 20), n * 512);
    } else if (cmd == 0x404) {
      wr32(rsp + 8, (uint32_t)listed.size());
      wr32(rsp + 12, 16);
      for (size_t i = 0; i < listed.size(); i++) {
        wr32(rsp + 16 + 40 * i + 32, listed[i].first);
        wr32(rsp + 16 + 40 * i + 36, listed[i].second);
      }
    }
    return 0;
  }
};

// One TA instance: Farrow started and the GP layer up, until the host goes.
class TaHost {
 public:
  TaHost(Files &files, Bytes app_id, Device *device = nullptr)
      : files_(files), app_id_(std::move(app_id)), device_(device) {
    init_.region.assign(1 << 20, 0);
    init_.info.props.heap_addr = reinterpret_cast<uintptr_t>(init_.region.data());
    init_.info.props.heap_size = (uint32_t)init_.region.size();
    init_.info.props.max_storage_files = 60;
    host_.classes[TEE_OS_CLASS_LISTENER] = [this](uint32_t op, BroltArg *a, uint32_t) -> int32_t {
      if (op == 1) {
        wr32(static_cast<uint8_t *>(a[1].b.ptr), listener_size);
        return 0;
      }
      const uint32_t id = rd32(static_cast<const uint8_t *>(a[0].b.ptr));
      const auto *req = static_cast<const uint8_t *>(a[1].b.ptr);
      auto *rsp = static_cast<uint8_t *>(a[2].b.ptr);
      requests.push_back({id, Bytes(req, req + a[1].b.size)});
      if (id == 0x7000) return files_.down ? TEE_OS_EINVAL : files_.serve(req, a[1].b.size, rsp, a[2].b.size);
      if (id == 0x2001 && device_) return device_->serve(req, a[1].b.size, rsp, a[2].b.size);
      if (id == 11 && rd32(req) == 0x302) {
        wr32(rsp + 4, ree_seconds);
        wr32(rsp + 8, ree_millis);
        wr32(rsp + 12, 0);
        return 0;
      }
      if (id == 0x1100) {
        host_.uptime_ms += rd32(req + 4);
        std::memcpy(rsp, req, 4);
        wr32(rsp + 4, wait_answer);
        return 0;
      }
      return other ? other(id, req, a[1].b.size, rsp, a[2].b.size) : TEE_OS_EINVAL;
    };
    host_.classes[TEE_OS_CLASS_CRYPTO_DEVICE] = [this](uint32_t op, BroltArg *a, uint32_t) -> int32_t {
      if (op != 1 || a[0].b.size != 0) return TEE_OS_EINVAL;
      const Bytes k = derive(app_id_, a[1].b.ptr, a[1].b.size, a[2].b.ptr, a[2].b.size);
      std::memcpy(a[3].b.ptr, k.data(), std::min<size_t>(32, a[3].b.size));
      return 0;
    };
    previous_gate_ = vesk_svc_gate;
    current() = this;
    vesk_svc_gate = gate;
    ok = Farrow_init(&init_.info) == 0 && GPAppLib_init() == 0;
  }
  ~TaHost() {
    if (ok) {
      GPAppLib_appShutdown();
      Farrow_release();
    }
    vesk_svc_gate = previous_gate_;
    current() = nullptr;
  }

  teetest::FarrowHost host_;
  bool ok = false;
  uint32_t listener_size = 12288;
  uint32_t ree_seconds = 1700000000, ree_millis = 250;
  uint32_t wait_answer = 0;
  uint32_t secure_state = 0x20;
  Bytes dev11 = Bytes(16 * 512, 0);
  std::vector<std::pair<uint32_t, Bytes>> requests;
  // Any other listener: its answer, or the service's refusal when unset.
  std::function<int32_t(uint32_t id, const uint8_t *req, size_t len, uint8_t *rsp, size_t cap)> other;

 private:
  static TaHost *&current() {
    static TaHost *t = nullptr;
    return t;
  }
  static void gate(uint32_t how, tee_os_svc_regs *r) {
    TaHost *t = current();
    const int32_t n = (int32_t)(uint32_t)r->r[0];
    auto *p = reinterpret_cast<uint8_t *>(r->r[4]);
    switch (n) {
      case TEE_OS_SVC_APP_ID:
        std::memcpy(p, t->app_id_.data(), std::min<size_t>(r->r[5], t->app_id_.size()));
        r->r[0] = 0;
        return;
      case TEE_OS_SVC_SECURE_STATE:
        wr32(p, t->secure_state);
        wr32(p + 4, 0);
        r->r[0] = 0;
        return;
      case TEE_OS_SVC_CFG_PROPVAL:
        r->r[0] = (uint32_t)-1;  // no such property: storage asks for replay-protected memory
        return;
      case TEE_OS_SVC_DEV11_INFO: {
        auto *rec = reinterpret_cast<uint8_t *>(r->r[5]);
        wr32(rec + 20, 512);
        wr32(rec + 24, (uint32_t)(t->dev11.size() / 512));
        r->r[0] = 0;
        return;
      }
      case TEE_OS_SVC_DEV11_READ:
      case TEE_OS_SVC_DEV11_WRITE: {
        const uint32_t first = (uint32_t)r->r[5], count = (uint32_t)r->r[6];
        auto *buf = reinterpret_cast<uint8_t *>(r->r[7]);
        if ((first + count) * 512 > t->dev11.size()) {
          r->r[0] = (uint32_t)-3;
          return;
        }
        if (n == TEE_OS_SVC_DEV11_READ)
          std::memcpy(buf, t->dev11.data() + first * 512, count * 512);
        else
          std::memcpy(t->dev11.data() + first * 512, buf, count * 512);
        r->r[0] = 0;
        return;
      }
      default: t->previous_gate_(how, r);
    }
  }

  Files &files_;
  Bytes app_id_;
  Device *device_;
  teetest::FarrowInit init_{host_};
  tee_os_svc_fn previous_gate_ = nullptr;
};

}  // namespace gptest
