// Key-master client over secure monitor calls. The parameter maps are CBOR
// (integer keys), encoded into a 128-byte buffer; the map, the input chunk,
// the output chunk and the key blob travel in one uncached page, since the
// secure world reads and writes physical memory.
#include "km_client.h"

#include "cbor_writer.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "msg.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "secure/secure_km.h"
#include "zelt.h"
#include "zelt_mem.h"

namespace {

#define KM_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)

constexpr uint32_t kParamsBytes = SECURE_KM_MAX_PARAMS;
constexpr uint32_t kParamsAt = 0, kInAt = 128, kOutAt = 640, kBlobAt = 2048;
static_assert(kInAt >= kParamsAt + kParamsBytes && kOutAt >= kInAt + KM_CHUNK_BYTES &&
              kBlobAt >= kOutAt + KM_CHUNK_BYTES && kBlobAt + KM_BLOB_MAX <= ZELT_MEM_PAGE_SIZE);

struct Page {
  uint8_t *va = nullptr;
  uint32_t pa = 0;
};
Page g_page;  // the open service: its transfer page
uint32_t g_params_len = 0;  // encoded length of the last map
zelt_mutex_t g_mutex;
bool g_mutex_made = false;

using Cbor = tee_client::CborWriter;

bool encode_generate() {
  std::memset(g_page.va + kParamsAt, 0, kParamsBytes);
  Cbor c(g_page.va + kParamsAt, kParamsBytes);
  c.map(7);
  c.uint(51), c.uint(32);
  c.uint(53), c.array({0, 1});
  c.uint(52), c.uint(256);
  c.uint(55), c.array({1});
  c.uint(56), c.array({32});
  c.uint(60), c.uint(64);
  c.uint(62), c.yes();
  g_params_len = c.len;
  return c.ok;
}

bool encode_cipher(const uint8_t *nonce) {
  std::memset(g_page.va + kParamsAt, 0, kParamsBytes);
  Cbor c(g_page.va + kParamsAt, kParamsBytes);
  c.map(4);
  c.uint(56), c.uint(32);
  c.uint(60), c.uint(64);
  c.uint(55), c.uint(1);
  c.uint(SECURE_KM_PARAM_NONCE), c.bytes(nonce, KM_NONCE_BYTES);
  g_params_len = c.len;
  return c.ok;
}

// One call to the service; its answer, results in res.
int call(uint32_t fn, std::initializer_list<uint32_t> args, uint32_t res[2] = nullptr) {
  scm_desc d{};
  d.arginfo = static_cast<uint32_t>(args.size());
  uint32_t i = 0;
  for (uint32_t a : args) d.args[i++] = a;
  const int rc = scm_call2_retry(fn, &d);
  if (res) {
    res[0] = static_cast<uint32_t>(d.ret[0]);
    res[1] = static_cast<uint32_t>(d.ret[1]);
  }
  return rc;
}

uint32_t pa_of(uint32_t at) { return g_page.pa + at; }

void wipe(volatile uint8_t *p, uint32_t n) {
  while (n--) *p++ = 0;
}

// Kernel threads take the client's mutex; code that runs before the kernel
// (host tools, start-up) has nobody to share the page with.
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
  if (g_page.va) return 0;
  zelt_mem_region_t r = nullptr;
  zelt_mem_region_attr_t got;
  if (zelt_mem_region_create_uncached(&r, ZELT_MEM_PAGE_SIZE, &got) != 0) {
    KM_MSG("km: cannot open the service");
    return -1;
  }
  g_page.va = reinterpret_cast<uint8_t *>(got.virtaddr);
  g_page.pa = got.physaddr;
  return 0;
}

int cipher_locked(const uint8_t *blob, uint32_t blob_len, const uint8_t *nonce, const uint8_t *in,
                  uint32_t in_len, uint8_t **out, uint32_t *out_len, int mode) {
  if (!encode_cipher(nonce)) return -1;
  const uint32_t cap = in_len + KM_TAG_BYTES;
  auto *buf = static_cast<uint8_t *>(std::malloc(cap));
  if (!buf) return -1;
  std::memcpy(g_page.va + kBlobAt, blob, blob_len);
  uint32_t res[2];
  int rc = call(SECURE_FN_KM_BEGIN,
                {static_cast<uint32_t>(mode), pa_of(kBlobAt), blob_len, pa_of(kParamsAt), g_params_len}, res);
  wipe(g_page.va + kBlobAt, blob_len);
  if (rc != 0) {
    KM_MSG("km: begin failed %d", rc);
    std::free(buf);
    return rc;
  }
  const uint32_t op = res[0];
  std::memset(buf, 0, cap);
  uint32_t pos = 0, done = 0;
  // Each step is offered only the room left in the output buffer.
  auto room = [&] { return cap - pos < KM_CHUNK_BYTES ? cap - pos : KM_CHUNK_BYTES; };
  auto take = [&](uint32_t produced) {
    if (produced > room()) return false;
    std::memcpy(buf + pos, g_page.va + kOutAt, produced);
    wipe(g_page.va + kOutAt, produced);
    pos += produced;
    return true;
  };
  while (done < in_len) {
    const uint32_t n = in_len - done < KM_CHUNK_BYTES ? in_len - done : KM_CHUNK_BYTES;
    std::memcpy(g_page.va + kInAt, in + done, n);
    rc = call(SECURE_FN_KM_UPDATE, {op, pa_of(kInAt), n, pa_of(kOutAt), room(), pa_of(kParamsAt), g_params_len},
              res);
    wipe(g_page.va + kInAt, n);
    if (rc == 0 && (res[1] == 0 || res[1] > n || !take(res[0]))) rc = -1;  // no progress, or too much
    if (rc != 0) {
      KM_MSG("km: update failed %d at %d", rc, done);
      call(SECURE_FN_KM_ABORT, {op});
      wipe(buf, cap);
      std::free(buf);
      return rc;
    }
    done += res[1];
  }
  rc = call(SECURE_FN_KM_FINISH, {op, pa_of(kOutAt), room(), pa_of(kParamsAt), g_params_len}, res);
  if (rc == 0 && !take(res[0])) rc = -1;
  if (rc != 0) {
    KM_MSG("km: finish failed %d", rc);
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

int km_generate_key_blob(uint8_t **blob, uint32_t *blob_len) {
  if (!blob || !blob_len) return -1;
  Serial s;
  if (!s.ok() || open_locked() != 0 || !encode_generate()) return -1;
  auto *buf = static_cast<uint8_t *>(std::calloc(1, KM_BLOB_MAX));
  if (!buf) return -1;
  std::memset(g_page.va + kBlobAt, 0, KM_BLOB_MAX);
  uint32_t res[2];
  const int rc = call(SECURE_FN_KM_GENERATE, {pa_of(kParamsAt), g_params_len, pa_of(kBlobAt), KM_BLOB_MAX}, res);
  if (rc != 0 || res[0] > KM_BLOB_MAX) {
    KM_MSG("km: generate failed %d", rc);
    std::free(buf);
    return -1;
  }
  std::memcpy(buf, g_page.va + kBlobAt, res[0]);
  wipe(g_page.va + kBlobAt, res[0]);
  *blob = buf;
  if (res[0]) *blob_len = res[0];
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
