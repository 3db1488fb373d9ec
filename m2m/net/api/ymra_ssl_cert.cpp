// Certificate items of the secure sockets: CA chains, client certificates
// with their keys and pre-shared keys, named {type, name}, in one list in
// RAM, newest first.
//
// Each item carries its owner (the storing application's token, 0 for
// firmware); every look-up sees only the caller's items, so one
// application can neither read, use nor delete another's keys. The list
// lock is a leaf: it is held while an item is parsed into a library
// context (no I/O there) and never across a callback.
//
// Copies of keys and PSK texts are wiped before they are freed.
#include <cstring>

#include "ssl_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Set by ymra_ssl_cert_load, possibly before the context has its library object;
// ssl_cert_load_attached later passes over items without it.
constexpr uint32_t kMarkAttached = 1u << 0;
constexpr uint32_t kMarkLoaded = 1u << 1;

// A heap copy owned by one item. Null data means empty; assigning a Blob copies only the pointer,
// so two of them must not both be freed.
struct Blob {
  uint8_t *data;
  uint32_t len;
};

// Allocated zero-filled, without a constructor: the clean-up relies on unused blobs having null
// data, so new fields must be valid as all zeroes.
struct ymra_ssl_cert_item {
  uint8_t type;
  // Has no terminating NUL when the name fills the array, so it may be read only with a length
  // bound.
  char name[YMRA_SSL_CERT_NAME_MAX];
  uint32_t count;  // CA entries
  Blob ca[YMRA_SSL_CA_MAX];
  Blob cert, key, psk;
  uint32_t marks;
  uint32_t owner;
  // Only compared, never followed, so it may outlive the context it names.
  ymra_ssl_ctxt_handle attached_to;  // the context it was last attached for
  ymra_ssl_cert_item *next, *prev;
};

ymra_ssl_cert_item *g_head = nullptr;
ymra_ssl_cert_item *g_tail = nullptr;
// The items lived in the last boot's heap: each boot starts with none.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_head = g_tail = nullptr; });

zelt_mutex_t *list_lock() {
  static zelt_lazy_pimutex m;  // made again at each boot
  return m.get();
}

// The volatile writes keep the compiler from dropping the wipe as dead stores ahead of the free.
// Clearing the blob afterwards makes a second call harmless.
void wipe_free(Blob &b) {
  if (b.data == nullptr) return;
  volatile uint8_t *p = b.data;
  for (uint32_t i = 0; i < b.len; i++) p[i] = 0;
  ymra_os_free(b.data);
  b = {};
}

// Goes over the whole CA array instead of count, since a failed fill has set count before all its
// entries exist; the unused slots are null and skipped. A linked item must be taken out of the
// list first.
void free_item(ymra_ssl_cert_item *it) {
  for (uint32_t i = 0; i < YMRA_SSL_CA_MAX; i++) wipe_free(it->ca[i]);
  wipe_free(it->cert);
  wipe_free(it->key);
  wipe_free(it->psk);
  ymra_os_free(it);
}

// 0, or -8 when out of memory.
int32_t copy_blob(Blob &to, const void *data, uint32_t len) {
  // Overwrites the blob without freeing it, so the target must be empty. On failure it stays
  // empty, with null data and length 0.
  to.data = static_cast<uint8_t *>(ymra_os_malloc(len));
  if (to.data == nullptr) return YMRA_SSL_ERR_NOMEM;
  std::memcpy(to.data, data, len);
  to.len = len;
  return YMRA_SSL_OK;
}

// Names that agree in their first YMRA_SSL_CERT_NAME_MAX bytes count as equal, which matches the
// cut made when an item is stored.
bool same_name(const ymra_ssl_cert_item *it, const char *name) {
  return std::strncmp(it->name, name, YMRA_SSL_CERT_NAME_MAX) == 0;
}

// Call with the list lock held; the pointer is good only until the lock is released, as a delete
// may free the item.
ymra_ssl_cert_item *find(uint8_t type, const char *name, uint32_t owner) {
  for (ymra_ssl_cert_item *it = g_head; it; it = it->next)
    if (it->type == type && it->owner == owner && same_name(it, name)) return it;
  return nullptr;
}

// Searches by length because the blob has no terminating NUL. The marker may stand anywhere, so
// text ahead of the PEM block does no harm. With 4 bytes, 0 + 5 <= 4 fails at once and the answer
// is false.
bool contains_pem_marker(const Blob &b) {
  static constexpr char kMarker[] = "-----";
  constexpr size_t n = sizeof kMarker - 1;
  for (size_t i = 0; i + n <= b.len; i++)
    if (std::memcmp(b.data + i, kMarker, n) == 0) return true;
  return false;
}

int32_t refused(const char *what, int r) {
  char text[96];
  SSL_TRACE_ERR("%s Error: %s (%d)\n", what, ssl_lib::error_text(r, text, sizeof text), r);
  return ymra_ssl_translate_return_code(r);
}

// Parses the item into the library context once.
int32_t item_load(ymra_ssl_ctxt_handle ctxt, ymra_ssl_cert_item *it) {
  if (ctxt == nullptr || it == nullptr || ctxt->lib == nullptr) return YMRA_SSL_ERR_ARG;
  if (it->marks & kMarkLoaded) return YMRA_SSL_OK;
  it->marks |= kMarkLoaded;
  switch (it->type) {
    case YMRA_SSL_CERT_CA: {
      // Stays a failure until one CA has been taken, so an item stored with no entries does not
      // pass as loaded.
      int32_t rc = YMRA_SSL_ERR_FAILURE;
      for (uint32_t i = 0; i < it->count; i++) {
        const Blob &b = it->ca[i];
        if (b.data == nullptr) continue;
        const int r = ssl_lib::ctx_load_ca(ctxt->lib, b.data, b.len, contains_pem_marker(b));
        // Ends at the first refused entry; the CAs taken before it are not removed from the
        // context.
        if (r != ssl_lib::kSuccess) return refused("Load CA", r);
        rc = YMRA_SSL_OK;
      }
      return rc;
    }
    case YMRA_SSL_CERT_CLIENT:
      if (it->cert.data && it->cert.len) {
        const int r = ssl_lib::ctx_use_certificate_pem(ctxt->lib, it->cert.data, it->cert.len);
        if (r != ssl_lib::kSuccess) return refused("Use Cert", r);
      }
      if (it->key.data && it->key.len) {
        const int r = ssl_lib::ctx_use_key_pem(ctxt->lib, it->key.data, it->key.len);
        if (r != ssl_lib::kSuccess) return refused("Use Key", r);
      }
      return YMRA_SSL_OK;
    // Nothing goes into the context here: the client callback fetches the text through
    // ssl_cert_psk_text during the handshake.
    case YMRA_SSL_CERT_PSK: return YMRA_SSL_OK;
    default: SSL_TRACE_ERR("_ymra_ssl_cert_item_load: cmd unknown"); return YMRA_SSL_ERR_FAILURE;
  }
}

// The copies of the caller's data into the new item: 0, -1 or -8.
int32_t fill(ymra_ssl_cert_item *it, uint8_t type, const YMRA_SSL_CERT_DATA &d) {
  // May return with some copies already made; ymra_ssl_cert_store frees them together with the
  // item.
  switch (type) {
    case YMRA_SSL_CERT_CA:
      // Must come before count is used, since count bounds the writes into the fixed CA array.
      if (d.ca.count > YMRA_SSL_CA_MAX) return YMRA_SSL_ERR_FAILURE;
      it->count = d.ca.count;
      for (uint32_t i = 0; i < d.ca.count; i++) {
        const YMRA_SSL_CA_ENTRY *e = d.ca.entries[i];
        if (e == nullptr || e->data == nullptr || e->len == 0) return YMRA_SSL_ERR_FAILURE;
        if (copy_blob(it->ca[i], e->data, e->len) != YMRA_SSL_OK) return YMRA_SSL_ERR_NOMEM;
      }
      return YMRA_SSL_OK;
    case YMRA_SSL_CERT_CLIENT:
      if (!d.client.cert || !d.client.cert_len || !d.client.key || !d.client.key_len) return YMRA_SSL_ERR_FAILURE;
      if (copy_blob(it->cert, d.client.cert, d.client.cert_len) != YMRA_SSL_OK ||
          copy_blob(it->key, d.client.key, d.client.key_len) != YMRA_SSL_OK)
        return YMRA_SSL_ERR_NOMEM;
      return YMRA_SSL_OK;
    case YMRA_SSL_CERT_PSK:
      if (!d.psk.len || !d.psk.text) return YMRA_SSL_ERR_FAILURE;
      // Checked before storing, so the client callback can later decode the digits without an
      // error path.
      if (!ssl_psk_text_valid(d.psk.text, d.psk.len)) return YMRA_SSL_ERR_ARG;
      return copy_blob(it->psk, d.psk.text, d.psk.len);
    default: return YMRA_SSL_ERR_FAILURE;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Accepts "identity:hexkey" or a bare hex key. For "dev:a1b2" the colon is at 3, key_at is 4 and
// the 4 digits make 2 key bytes. The first colon splits the text, and a second one fails the hex
// check. The text needs no terminating NUL.
bool ssl_psk_text_valid(const char *text, size_t len) {
  const void *colon = std::memchr(text, ':', len);
  size_t key_at = 0;
  if (colon != nullptr) {
    key_at = (size_t)(static_cast<const char *>(colon) - text) + 1;
    if (key_at == 1) return false;  // an empty identity
  }
  const size_t digits = len - key_at;
  // Two digits make one key byte, so "abc" is refused, as is "dev:" with no key behind it.
  if (digits == 0 || digits % 2 != 0) return false;
  for (size_t i = key_at; i < len; i++)
    if (!is_hex(text[i])) return false;
  return true;
}

// Needs ctxt->lib to exist already, or the first attached item ends it with YMRA_SSL_ERR_ARG. An
// owner with no attached items gets YMRA_SSL_OK.
int32_t ssl_cert_load_attached(ymra_ssl_ctxt_handle ctxt, uint32_t owner) {
  zelt_lock_guard g(*list_lock());
  for (ymra_ssl_cert_item *it = g_head; it; it = it->next) {
    if (it->owner != owner || !(it->marks & kMarkAttached)) continue;
    const int32_t rc = item_load(ctxt, it);
    if (rc != YMRA_SSL_OK) return rc;
  }
  return YMRA_SSL_OK;
}

// Attachment is not required here, in line with the fallback in ssl_cert_psk_text.
bool ssl_cert_has_psk(uint32_t owner) {
  zelt_lock_guard g(*list_lock());
  for (ymra_ssl_cert_item *it = g_head; it; it = it->next)
    if (it->type == YMRA_SSL_CERT_PSK && it->owner == owner && it->psk.data && it->psk.len) return true;
  return false;
}

// Prefers the owner's PSK attached for this context and otherwise takes the newest one. The text
// is copied out under the lock, so a later delete cannot pull it away from the caller, who has to
// wipe the copy.
size_t ssl_cert_psk_text(uint32_t owner, ymra_ssl_ctxt_handle ctxt, char *out, size_t size) {
  zelt_lock_guard g(*list_lock());
  const ymra_ssl_cert_item *pick = nullptr;
  for (const ymra_ssl_cert_item *it = g_head; it; it = it->next) {
    if (it->type != YMRA_SSL_CERT_PSK || it->owner != owner || !it->psk.data) continue;
    if (ctxt != nullptr && it->attached_to == ctxt && (it->marks & kMarkAttached)) {
      pick = it;
      break;
    }
    if (pick == nullptr) pick = it;
  }
  // A text that does not fit gives 0 and is not cut, since a shortened key would be a different
  // key.
  if (pick == nullptr || pick->psk.len > size) return 0;
  std::memcpy(out, pick->psk.data, pick->psk.len);
  return pick->psk.len;
}

extern "C" {

int32_t ymra_ssl_cert_store(uint8_t type, YMRA_SSL_CERT_DATA data, const char *name) {
  if (name == nullptr) return YMRA_SSL_ERR_ARG;
  const uint32_t owner = ssl_caller_owner();
  zelt_lock_guard g(*list_lock());
  // The check and the insertion share one hold of the lock, so two tasks cannot both store the
  // same name. The same name under another type or owner is no duplicate.
  if (find(type, name, owner) != nullptr) {
    SSL_TRACE_ERR("%s: item %.40s exists", __func__, name);
    return YMRA_SSL_ERR_ARG;
  }
  auto *it = static_cast<ymra_ssl_cert_item *>(ymra_os_calloc(sizeof(ymra_ssl_cert_item)));
  if (it == nullptr) return YMRA_SSL_ERR_NOMEM;
  it->type = type;
  std::memcpy(it->name, name, strnlen(name, YMRA_SSL_CERT_NAME_MAX));
  it->owner = owner;
  const int32_t rc = fill(it, type, data);
  if (rc != YMRA_SSL_OK) {
    SSL_TRACE_ERR("%s: item %.40s of type %u refused: %d", __func__, name, (unsigned)type, (int)rc);
    // The item is not in the list yet, so it can be freed without unlinking.
    free_item(it);
    return rc;
  }
  // Linked only once completely filled, so no look-up meets a half-made item.
  it->next = g_head;
  if (g_head) g_head->prev = it;
  g_head = it;
  if (g_tail == nullptr) g_tail = it;
  return YMRA_SSL_OK;
}

// Can be called before or after the library context exists. Without one it only marks the item,
// and ymra_ssl_secure_socket has it parsed later.
int32_t ymra_ssl_cert_load(ymra_ssl_ctxt_handle ctxt, uint8_t type, const char *name) {
  if (ctxt == nullptr || name == nullptr) return YMRA_SSL_ERR_ARG;
  const uint32_t owner = ssl_caller_owner();
  zelt_lock_guard g(*list_lock());
  ymra_ssl_cert_item *it = find(type, name, owner);
  if (it == nullptr) return YMRA_SSL_ERR_NO_ITEM;
  it->marks |= kMarkAttached;
  it->attached_to = ctxt;
  return ctxt->lib ? item_load(ctxt, it) : YMRA_SSL_OK;
}

int32_t ymra_ssl_cert_delete(uint8_t type, const char *name) {
  if (name == nullptr) return YMRA_SSL_ERR_FAILURE;
  const uint32_t owner = ssl_caller_owner();
  zelt_lock_guard g(*list_lock());
  ymra_ssl_cert_item *it = find(type, name, owner);
  if (it == nullptr) return YMRA_SSL_ERR_FAILURE;
  (it->prev ? it->prev->next : g_head) = it->next;
  (it->next ? it->next->prev : g_tail) = it->prev;
  // Both neighbours, or the head and tail in their place, already bypass the item, so nothing in
  // the list points to the freed memory.
  free_item(it);
  return YMRA_SSL_OK;
}

}  // extern "C"
