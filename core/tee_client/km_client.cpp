// Key-master client over object invocation: the key-master service
// (class 121 of Morvane) opened through the client opener, key generation,
// and encryption or decryption through a cipher operation object. The
// parameter maps are CBOR (integer labels) in a 128-byte buffer.
#include "km_client.h"

#include "cbor_writer.h"

#include <cstdlib>
#include <cstring>

#include "lorn_invoke.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define KM_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)

constexpr uint32_t kParamsBytes = 128;
constexpr uint32_t kKeymasterClass = 121;
constexpr uint32_t kOpGenerate = 0, kOpBeginCipher = 5, kOpUpdate = 0, kOpFinish = 1;
// Labels and values of the service's parameter maps.
constexpr uint64_t kAlgorithm = 51, kKeySize = 52, kPurpose = 53, kPadding = 55, kBlockMode = 56, kNonce = 58,
                   kMacLength = 60, kCallerNonce = 62;
constexpr uint64_t kAes = 32, kGcm = 32, kPadNone = 1;
// The stores' files carry a whole 16-byte tag: anything shorter would
// weaken them.
constexpr uint64_t kTagBits = KM_TAG_BYTES * 8;

BroltObject g_opener{};   // the client opener, kept while the service is
BroltObject g_service{};  // the key-master service, empty until the first use
uint8_t g_params[kParamsBytes];
uint32_t g_params_len = 0;
zelt_mutex_t g_mutex;
bool g_mutex_made = false;

// The opener, the service and the mutex are the boot's (proxies in its heap,
// handles of its trusted OS): a later boot opens its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_opener = g_service = BroltObject{};
  g_mutex_made = false;
});

using Cbor = tee_client::CborWriter;

bool encode_generate() {
  std::memset(g_params, 0, sizeof g_params);
  Cbor c(g_params, sizeof g_params);
  c.map(7);
  c.uint(kAlgorithm), c.uint(kAes);
  c.uint(kPurpose), c.array({0, 1});
  c.uint(kKeySize), c.uint(256);
  c.uint(kPadding), c.array({kPadNone});
  c.uint(kBlockMode), c.array({kGcm});
  c.uint(kMacLength), c.uint(kTagBits);
  c.uint(kCallerNonce), c.yes();
  g_params_len = c.len;
  return c.ok;
}

bool encode_cipher(const uint8_t *nonce) {
  std::memset(g_params, 0, sizeof g_params);
  Cbor c(g_params, sizeof g_params);
  c.map(4);
  c.uint(kBlockMode), c.uint(kGcm);
  c.uint(kMacLength), c.uint(kTagBits);
  c.uint(kPadding), c.uint(kPadNone);
  c.uint(kNonce), c.bytes(nonce, KM_NONCE_BYTES);
  g_params_len = c.len;
  return c.ok;
}

void wipe(volatile uint8_t *p, uint32_t n) {
  while (n--) *p++ = 0;
}

void drop(BroltObject *o) {
  if (o->invoke) o->invoke(o->context, BROLT_OP_RELEASE, nullptr, 0);
  *o = BroltObject{};
}

// Kernel threads take the client's mutex; code that runs before the kernel
// has nobody to share the buffers with.
bool mutex_ready(bool threaded) {
  if (threaded && !g_mutex_made) g_mutex_made = zelt_pimutex_init(&g_mutex) == 0;
  return !threaded || g_mutex_made;
}

class Serial {
 public:
  Serial() : threaded_(rtos_thread_identify() != nullptr), ok_(mutex_ready(threaded_)), lock_(g_mutex, threaded_ && ok_) {}
  bool ok() const { return ok_; }

 private:
  bool threaded_, ok_;
  zelt_lock_guard<zelt_mutex_t> lock_;
};

int open_locked() {
  if (g_service.invoke) return 0;
  if (!g_opener.invoke) {
    const int rc = lorn_get_client_opener(&g_opener);
    if (rc != 0 || !g_opener.invoke) {
      KM_MSG("km: no client opener %d", rc);
      g_opener = BroltObject{};
      return rc ? rc : -1;
    }
  }
  g_service = IOpener_open(g_opener, kKeymasterClass);
  if (!g_service.invoke) {
    KM_MSG("km: cannot open the service");
    drop(&g_opener);
    return -1;
  }
  return 0;
}

int cipher_locked(const uint8_t *blob, uint32_t blob_len, const uint8_t *nonce, const uint8_t *in,
                  uint32_t in_len, uint8_t **out, uint32_t *out_len, int mode) {
  if (!encode_cipher(nonce)) return -1;
  const uint32_t cap = in_len + KM_TAG_BYTES;
  auto *buf = static_cast<uint8_t *>(std::calloc(1, cap));
  if (!buf) return -1;
  uint32_t mode_word = (uint32_t)mode;
  // Each step is offered only the room left in the output buffer.
  uint32_t pos = 0, done = 0;
  auto room = [&] { return cap - pos < KM_CHUNK_BYTES ? cap - pos : KM_CHUNK_BYTES; };
  BroltArg a[5] = {};
  a[0].b = BroltBuf{&mode_word, 4};
  a[1].b = BroltBuf{const_cast<uint8_t *>(blob), blob_len};
  a[2].b = BroltBuf{g_params, g_params_len};
  a[3].b = BroltBuf{buf, room()};
  int rc = g_service.invoke(g_service.context, kOpBeginCipher, a, BROLT_COUNTS(3, 1, 0, 1));
  BroltObject op = rc == 0 ? a[4].o : BroltObject{};
  if (rc != 0 || !op.invoke) {
    KM_MSG("km: begin failed %d", rc);
    drop(&op);
    wipe(buf, cap);
    std::free(buf);
    return rc ? rc : -1;
  }
  std::memset(buf, 0, cap);  // the begin's answer (the nonce) is not output
  while (rc == 0 && done < in_len) {
    const uint32_t n = in_len - done < KM_CHUNK_BYTES ? in_len - done : KM_CHUNK_BYTES;
    uint32_t consumed = 0;
    BroltArg u[4] = {};
    u[0].b = BroltBuf{const_cast<uint8_t *>(in + done), n};
    u[1].b = BroltBuf{g_params, g_params_len};
    u[2].b = BroltBuf{buf + pos, room()};
    u[3].b = BroltBuf{&consumed, 4};
    const uint32_t offered = room();
    rc = op.invoke(op.context, kOpUpdate, u, BROLT_COUNTS(2, 2, 0, 0));
    // No progress, or more than was offered, is the service's fault.
    if (rc == 0 && (consumed == 0 || consumed > n || u[2].b.size > offered)) rc = -1;
    if (rc == 0) {
      pos += (uint32_t)u[2].b.size;
      done += consumed;
    }
  }
  if (rc == 0) {
    BroltArg f[3] = {};
    f[0].b = BroltBuf{nullptr, 0};
    f[1].b = BroltBuf{g_params, g_params_len};
    f[2].b = BroltBuf{buf + pos, room()};
    const uint32_t offered = room();
    rc = op.invoke(op.context, kOpFinish, f, BROLT_COUNTS(2, 1, 0, 0));
    if (rc == 0 && f[2].b.size > offered) rc = -1;
    if (rc == 0) pos += (uint32_t)f[2].b.size;
  }
  drop(&op);
  if (rc != 0) {
    // A failed finish may leave plaintext that never verified: none of it
    // reaches the caller.
    KM_MSG("km: operation failed %d at %d", rc, done);
    wipe(buf, cap);
    std::free(buf);
    return rc;
  }
  *out = buf;
  if (pos) *out_len = pos;
  return 0;
}

}  // namespace

extern "C" {

int km_client_open(void) {
  Serial s;
  if (!s.ok()) return -1;
  return open_locked();
}

void km_object_assign(BroltObject *slot, BroltObject obj) {
  if (!slot) return;
  if (obj.invoke) obj.invoke(obj.context, BROLT_OP_RETAIN, nullptr, 0);
  drop(slot);
  *slot = obj;
}

int km_generate_key_blob(uint8_t **blob, uint32_t *blob_len) {
  if (!blob || !blob_len) return -1;
  Serial s;
  if (!s.ok() || open_locked() != 0 || !encode_generate()) return -1;
  auto *buf = static_cast<uint8_t *>(std::calloc(1, KM_BLOB_MAX));
  if (!buf) return -1;
  BroltArg a[2] = {};
  a[0].b = BroltBuf{g_params, g_params_len};
  a[1].b = BroltBuf{buf, KM_BLOB_MAX};
  const int rc = g_service.invoke(g_service.context, kOpGenerate, a, BROLT_COUNTS(1, 1, 0, 0));
  if (rc != 0 || a[1].b.size > KM_BLOB_MAX) {
    KM_MSG("km: generate failed %d", rc);
    std::free(buf);
    return -1;
  }
  *blob = buf;
  if (a[1].b.size) *blob_len = (uint32_t)a[1].b.size;
  return 0;
}

int km_cipher_with_blob(const uint8_t *blob, uint32_t blob_len, const uint8_t nonce[KM_NONCE_BYTES],
                        const uint8_t *in, uint32_t in_len, uint8_t **out, uint32_t *out_len, int mode) {
  if (!blob || !blob_len || !nonce || !in || !in_len || !out || !out_len) return -1;
  if (blob_len > KM_BLOB_MAX || in_len > UINT32_MAX - KM_TAG_BYTES) return -1;
  Serial s;
  if (!s.ok() || open_locked() != 0) return -1;
  if (mode != KM_MODE_ENCRYPT && mode != KM_MODE_DECRYPT) return -1;
  return cipher_locked(blob, blob_len, nonce, in, in_len, out, out_len, mode);
}

}  // extern "C"
