// The supervisor calls the trusted OS serves Farrow (tee_os.h: the
// numbers and their words) and the key derivation of class 11. Calls run
// on the calling TA's thread; the TA is the worker's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/md.h>

#include <cstring>

#include "hw/hw.h"
#include "secure/secure_hwkey.h"
#include "secure_tee_internal.h"

namespace trusted_os {
namespace {

constexpr const char *kDev11File = "secure/dev11.img";
constexpr uint32_t kPropertyKindInteger = 1, kPropertyValueBytes = 4, kPropertyRecordBytes = 12;
constexpr uint32_t kMaxPosts = 32;

// Device 11: sectors in "<state>/secure/dev11.img", or in memory without a
// state folder. Caller holds g.mu.
std::vector<uint8_t> &dev11_memory() {
  static auto *v = new std::vector<uint8_t>(SECURE_TEE_DEV11_SECTORS * TEE_OS_DEV11_SECTOR_BYTES);
  return *v;
}

int dev11_open_locked(State &g, uint32_t *sectors) {
  if (g.state_dir.empty()) {
    *sectors = (uint32_t)(dev11_memory().size() / TEE_OS_DEV11_SECTOR_BYTES);
    return -2;  // in memory
  }
  const std::string path = g.state_dir + "/" + kDev11File;
  ::mkdir((g.state_dir + "/secure").c_str(), 0700);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  if (st.st_size == 0 && ::ftruncate(fd, SECURE_TEE_DEV11_SECTORS * TEE_OS_DEV11_SECTOR_BYTES) != 0) {
    ::close(fd);
    return -1;
  }
  if (st.st_size == 0) st.st_size = SECURE_TEE_DEV11_SECTORS * TEE_OS_DEV11_SECTOR_BYTES;
  *sectors = (uint32_t)(st.st_size / TEE_OS_DEV11_SECTOR_BYTES);
  return fd;
}

int32_t dev11(int32_t call, uintptr_t first, uintptr_t count, uintptr_t data, uintptr_t record) {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  uint32_t sectors = 0;
  const int fd = dev11_open_locked(g, &sectors);
  if (fd == -1) return -1;
  int32_t r = 0;
  if (call == TEE_OS_SVC_DEV11_INFO) {
    auto *rec = reinterpret_cast<uint8_t *>(record);
    if (!rec) {
      r = -1;
    } else {
      wr32(rec + 20, TEE_OS_DEV11_SECTOR_BYTES);
      wr32(rec + 24, sectors);
    }
  } else if (!data || count == 0 || first >= sectors || count > sectors - first) {
    r = -1;
  } else {
    const size_t at = first * TEE_OS_DEV11_SECTOR_BYTES, n = count * TEE_OS_DEV11_SECTOR_BYTES;
    auto *p = reinterpret_cast<uint8_t *>(data);
    if (fd == -2) {
      uint8_t *mem = dev11_memory().data() + at;
      if (call == TEE_OS_SVC_DEV11_READ)
        std::memcpy(p, mem, n);
      else
        std::memcpy(mem, p, n);
    } else {
      const ssize_t done = call == TEE_OS_SVC_DEV11_READ ? ::pread(fd, p, n, (off_t)at) : ::pwrite(fd, p, n, (off_t)at);
      if (done != (ssize_t)n) r = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return r;
}

int32_t cfg_propval(const char *name, uintptr_t name_size, uint8_t *rec, uintptr_t rec_size, uint32_t *detail) {
  if (!name || !name_size || !rec || rec_size < kPropertyRecordBytes) return -1;
  const std::string n(name, strnlen(name, name_size));
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.config.find(n);
  if (it == g.config.end()) {
    if (detail) *detail = 1;
    return -1;
  }
  wr32(rec, kPropertyKindInteger);
  wr32(rec + 4, kPropertyValueBytes);
  wr32(rec + 8, it->second);
  if (detail) *detail = 0;
  return 0;
}

int32_t board_post(const Ta &ta, const char *msg, uintptr_t len, const char *cat, uintptr_t cat_len) {
  if (!msg || !len || !cat || cat_len != TEE_OS_BB_CATEGORY_BYTES) return -1;
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.board.size() >= kMaxPosts) g.board.erase(g.board.begin());
  g.board.push_back(State::Post{std::string(cat, strnlen(cat, cat_len)), ta.name, std::string(msg, len)});
  return 0;
}

int32_t board_read(char *msg, uint32_t *len, const char *cat, uintptr_t cat_len, char *sender, uintptr_t sender_len) {
  if (!msg || !len || !cat || cat_len != TEE_OS_BB_CATEGORY_BYTES || !sender || sender_len < TEE_OS_BB_SENDER_BYTES)
    return -1;
  const std::string c(cat, strnlen(cat, cat_len));
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  for (auto it = g.board.rbegin(); it != g.board.rend(); ++it) {
    if (it->category != c) continue;
    const size_t n = it->message.size() < *len ? it->message.size() : *len;
    std::memcpy(msg, it->message.data(), n);
    *len = (uint32_t)n;
    std::snprintf(sender, TEE_OS_BB_SENDER_BYTES, "%s", it->sender.c_str());
    return 0;
  }
  return -1;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

}  // namespace

// Counter-mode HMAC-SHA-256 (NIST SP 800-108): block i is HMAC(K, [i] ||
// label || 0 || context || the TA's name || 0 || its identifier || [L]),
// so two TAs never derive each other's keys, whatever label they give.
bool kdf(const Ta &ta, const uint8_t *key, size_t key_len, const uint8_t *label, size_t label_len,
         const uint8_t *context, size_t context_len, uint8_t *out, size_t out_len) {
  uint8_t hw[32];
  if (!key || key_len == 0) {
    if (secure_hwkey_get(hw) != 0) return false;
    key = hw;
    key_len = sizeof hw;
  }
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  bool ok = mbedtls_md_setup(&ctx, md, 1) == 0;
  const uint8_t zero = 0;
  uint8_t bits[4];
  put_be32(bits, (uint32_t)(out_len * 8));
  for (uint32_t i = 1, done = 0; ok && done < out_len; i++) {
    uint8_t counter[4], block[32];
    put_be32(counter, i);
    ok = mbedtls_md_hmac_starts(&ctx, key, key_len) == 0 && mbedtls_md_hmac_update(&ctx, counter, 4) == 0 &&
         (!label_len || mbedtls_md_hmac_update(&ctx, label, label_len) == 0) &&
         mbedtls_md_hmac_update(&ctx, &zero, 1) == 0 &&
         (!context_len || mbedtls_md_hmac_update(&ctx, context, context_len) == 0) &&
         mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t *>(ta.name.data()), ta.name.size()) == 0 &&
         mbedtls_md_hmac_update(&ctx, &zero, 1) == 0 &&
         mbedtls_md_hmac_update(&ctx, ta.app_id, sizeof ta.app_id) == 0 &&
         mbedtls_md_hmac_update(&ctx, bits, 4) == 0 && mbedtls_md_hmac_finish(&ctx, block) == 0;
    const size_t n = out_len - done < sizeof block ? out_len - done : sizeof block;
    if (ok) std::memcpy(out + done, block, n);
    done += (uint32_t)n;
    std::memset(block, 0, sizeof block);
  }
  mbedtls_md_free(&ctx);
  std::memset(hw, 0, sizeof hw);
  return ok;
}

void svc_entry(uint32_t, tee_os_svc_regs *regs) {
  Worker *w = current_worker();
  std::shared_ptr<Ta> ta = w ? w->ta.lock() : nullptr;
  auto word = [&](int k) { return regs->r[3 + k]; };  // w1 is r4
  auto ret = [&](int32_t r, uint32_t high = 0) {
    regs->r[0] = (uintptr_t)(uint32_t)r;
    regs->r[1] = high;
  };
  if (!ta) return ret(-1);
  ta_flush_drops(ta.get());
  const int32_t n = (int32_t)(uint32_t)regs->r[0];
  switch (n) {
    case TEE_OS_SVC_UPTIME: {
      const uint64_t ms = hw_clock_now() / HW_COUNTER_TICKS_PER_MS;
      return ret((int32_t)(uint32_t)ms, (uint32_t)(ms >> 32));
    }
    case TEE_OS_SVC_FUSE_QUERY: {
      auto *blown = reinterpret_cast<uint8_t *>(word(2));
      if (!blown || word(3) < 1) return ret(-1);
      std::lock_guard<std::mutex> lk(state().mu);
      *blown = state().sw_fuses.count((uint32_t)word(1)) ? 1 : 0;
      return ret(0);
    }
    case TEE_OS_SVC_FUSE_BLOW: {
      std::lock_guard<std::mutex> lk(state().mu);
      state().sw_fuses[(uint32_t)word(1)] = true;
      return ret(0);
    }
    case TEE_OS_SVC_QUESTION:
      return ret(0);
    case TEE_OS_SVC_DEV11_INFO:
      return ret(dev11(n, 0, 0, 0, word(2)));
    case TEE_OS_SVC_DEV11_READ:
    case TEE_OS_SVC_DEV11_WRITE:
      return ret(dev11(n, word(2), word(3), word(4), word(5)));
    case TEE_OS_SVC_SECURE_STATE: {
      auto *rec = reinterpret_cast<uint8_t *>(word(1));
      if (!rec) return ret(-1);
      wr32(rec, TEE_OS_SECURE_STATE_BIT5);
      wr32(rec + 4, 0);
      return ret(0);
    }
    case TEE_OS_SVC_CFG_PROPVAL:
      return ret(cfg_propval(reinterpret_cast<const char *>(word(1)), word(2), reinterpret_cast<uint8_t *>(word(4)),
                             word(5), reinterpret_cast<uint32_t *>(word(6))));
    case TEE_OS_SVC_APP_ID: {
      auto *buf = reinterpret_cast<uint8_t *>(word(1));
      if (!buf || !word(2)) return ret(-1);
      const size_t len = word(2) < sizeof ta->app_id ? word(2) : sizeof ta->app_id;
      std::memcpy(buf, ta->app_id, len);
      return ret(0);
    }
    case TEE_OS_SVC_BB_POST:
      return ret(board_post(*ta, reinterpret_cast<const char *>(word(1)), word(2),
                            reinterpret_cast<const char *>(word(3)), word(4)));
    case TEE_OS_SVC_BB_READ:
      return ret(board_read(reinterpret_cast<char *>(word(1)), reinterpret_cast<uint32_t *>(word(2)),
                            reinterpret_cast<const char *>(word(3)), word(4), reinterpret_cast<char *>(word(5)),
                            word(6)));
    case TEE_OS_SVC_RPMB_ENABLEMENT: {
      auto *out = reinterpret_cast<uint8_t *>(word(1));
      if (!out) return ret(-1);
      wr32(out, 0);  // no replay-protected memory on this board
      return ret(0);
    }
    case TEE_OS_SVC_BROLT_IPC:
      return ret(ta_object_call(ta.get(), word(1), (uint32_t)word(2), reinterpret_cast<BroltArg *>(word(3)),
                                (uint32_t)word(4)),
                 0);
    case TEE_OS_SVC_SET_BANDWIDTH:
      // A crypto-engine bandwidth vote: taken (the simulated engine runs
      // at one speed) when it names its client.
      return ret(word(1) && word(2) > 0 && word(2) <= 32 ? 0 : -1);
    default:
      // Image decryption, the ioctl and the key-manager calls are not
      // served on this board, as any unknown number.
      return ret(-1);
  }
}

}  // namespace trusted_os
