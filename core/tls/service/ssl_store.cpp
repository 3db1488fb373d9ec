// The certificate store: credential files on flash, each a fresh 12-byte
// nonce and the key-master encryption of the stored format under the store
// key (a key blob only the trusted environment can use).
//
// Stored formats (big-endian lengths):
//  type 1: 'C' '1', certificate count u16, per certificate u32 length and
//          DER, key u32 length and DER, 0xFF padding to a multiple of 8;
//  type 5: 'R' '1', public key u32 length and DER, key u32 length and DER,
//          0xFF padding to a multiple of 8;
//  type 2: 0xAD 0x01, count u16, per certificate u32 length and DER;
//  type 3: 0xB7 0x00, count u16, per entry identity u16 length and bytes,
//          key u16 length and bytes;
//  type 4: the caller's bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "efs.h"
#include "hosted.h"
#include "km_client.h"
#include "net_port.h"
#include "ssl_internal.h"
#include "tee_random.h"
#include "tls_kit.h"
#include "zelt_boot.h"

namespace plix_ssl {
namespace {

// Encrypts credential and session files under one store key, which ssl_cert_key_init loads or
// makes on first use and which then stays in memory. The exported calls turn a type and a name
// into a path inside the calling module's own folder. SSL_cert_convert_and_store parses the input,
// builds the stored bytes and hands them to SSL_cert_store, which writes them through
// ssl_cert_file_write; ssl_cert_file_read is the way back. Deleting a credential, or storing a
// converted one, also removes the session files named after it. Encryption, decryption and the
// making of a new key run under kLockSsl.
constexpr uint32_t kDirMode = 0700, kFileMode = 0600;
constexpr const char *kTypeDirs[] = {nullptr,
                                     "/datatx/private/ssl/certs/",
                                     "/datatx/private/ssl/ca_lists/",
                                     "/datatx/private/ssl/psk_table/",
                                     "/datatx/private/ssl/di_certs/",
                                     "/datatx/private/ssl/rpk_certs/"};
// Parents come before their children, because store_dirs_create makes the folders in this order
// and stops at the first failure.
constexpr const char *kDirs[] = {"/datatx/",
                                 "/datatx/private/",
                                 "/datatx/private/ssl/",
                                 "/datatx/private/ssl/certs/",
                                 "/datatx/private/ssl/ca_lists/",
                                 "/datatx/private/ssl/di_certs/",
                                 "/datatx/private/ssl/rpk_certs/",
                                 "/datatx/private/ssl/psk_table/",
                                 "/datatx/private/ssl/keyblob/"};

// The store key, in memory from its first use until a replacement.
uint8_t *g_blob = nullptr;
uint32_t g_blob_len = 0;
// Loaded and written together with the blob, and the key counts as ready when both are there.
// Files are encrypted under nonces of their own, not under this one.
uint8_t g_nonce[KM_NONCE_BYTES];
bool g_nonce_ok = false;
uint32_t g_rejections = 0;
void forget_key();
// The key is read again from each boot's flash, and the one replacement
// is counted per start-up.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  forget_key();
  g_rejections = 0;
});

int read_whole(const char *path, std::vector<uint8_t> &out) {
  struct efs_stat st;
  if (efs_stat(path, &st) != 0) return -1;
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return -1;
  out.assign(st.st_size + 1, 0);
  uint32_t got = 0;
  while (got < st.st_size) {
    const int32_t n = efs_read(fd, out.data() + got, st.st_size - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (got != st.st_size) return -1;
  out.resize(got);
  return 0;
}

// Returns 0 when all bytes were written. The old content is cut at the open, so after -1 the path
// may hold an empty or partial file.
int write_whole(const char *path, const uint8_t *data, uint32_t len) {
  const int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, kFileMode);
  if (fd < 0) return -1;
  uint32_t put = 0;
  while (put < len) {
    const int32_t n = efs_write(fd, data + put, len - put);
    if (n <= 0) break;
    put += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  return put == len ? 0 : -1;
}

void forget_key() {
  wipe_free(g_blob, g_blob_len);
  g_blob = nullptr;
  g_blob_len = 0;
  std::memset(g_nonce, 0, sizeof g_nonce);
  g_nonce_ok = false;
}

// A new key blob and nonce, both files written. Under kLockSsl.
int new_key_locked() {
  uint8_t *blob = nullptr;
  uint32_t len = 0;
  if (km_generate_key_blob(&blob, &len) != 0) {
    SSL_MSG("store: no key blob");
    return -1;
  }
  uint8_t nonce[KM_NONCE_BYTES];
  if (vesk_prng_get_data(sizeof nonce, nonce) != 0 || write_whole(SSL_STORE_KEY_BLOB, blob, len) != 0 ||
      write_whole(SSL_STORE_KEY_NONCE, nonce, sizeof nonce) != 0) {
    SSL_MSG("store: key files not written");
    wipe_free(blob, KM_BLOB_MAX);
    // Both files go, since ssl_cert_key_init takes the blob file as the sign of a stored key: a
    // blob left without its nonce would make each later call end in -1.
    efs_unlink(SSL_STORE_KEY_BLOB);
    efs_unlink(SSL_STORE_KEY_NONCE);
    return -1;
  }
  // Takes over blob without freeing an earlier one, so g_blob must be empty on entry;
  // ssl_cert_file_write calls forget_key first for this reason.
  g_blob = blob;
  g_blob_len = len;
  std::memcpy(g_nonce, nonce, sizeof nonce);
  g_nonce_ok = true;
  return 0;
}

int ssl_cert_key_init() {
  if (g_blob && g_nonce_ok) return 0;
  struct efs_stat st;
  // The blob file decides between loading and making. If it is there but the pair cannot be read,
  // the answer is -1 and not a new key, which would leave the files under the old key unreadable.
  if (efs_stat(SSL_STORE_KEY_BLOB, &st) == 0) {
    std::vector<uint8_t> blob, nonce;
    if (read_whole(SSL_STORE_KEY_BLOB, blob) != 0 || blob.empty() || read_whole(SSL_STORE_KEY_NONCE, nonce) != 0 ||
        nonce.size() != KM_NONCE_BYTES)
      return -1;
    g_blob = static_cast<uint8_t *>(std::malloc(blob.size()));
    if (!g_blob) return -3;
    std::memcpy(g_blob, blob.data(), blob.size());
    g_blob_len = static_cast<uint32_t>(blob.size());
    std::memcpy(g_nonce, nonce.data(), KM_NONCE_BYTES);
    g_nonce_ok = true;
    return 0;
  }
  lock();
  // Tested again under the lock: another thread may have made the key since the first test, and a
  // second one would replace it on flash.
  const int rc = (g_blob && g_nonce_ok) ? 0 : new_key_locked();
  unlock();
  return rc;
}

// The name becomes the last part of a path, so a slash, "." and ".." are refused to keep it inside
// the module's folder. The limit counts the NUL, so SSL_cert_list can return a stored name whole.
bool plain_name(const char *name) {
  const size_t n = std::strlen(name);
  if (n == 0 || n >= SSL_CERT_NAME_MAX || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

void put16(std::vector<uint8_t> &v, size_t n) {
  v.push_back(uint8_t(n >> 8));
  v.push_back(uint8_t(n));
}
void put32(std::vector<uint8_t> &v, size_t n) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(n >> s));
}
void put_bytes(std::vector<uint8_t> &v, const uint8_t *p, size_t n) { v.insert(v.end(), p, p + n); }

// A chain's count (u16) and each certificate's u32 length and DER.
void put_chain(std::vector<uint8_t> &v, const kit_chain *c) {
  put16(v, kit_chain_count(c));
  for (size_t i = 0; i < kit_chain_count(c); i++) {
    const uint8_t *der;
    size_t n;
    kit_chain_der(c, i, &der, &n);
    put32(v, n);
    put_bytes(v, der, n);
  }
}

void wipe_vector(std::vector<uint8_t> &v) {
  volatile uint8_t *p = v.data();
  for (size_t i = 0; i < v.size(); i++) p[i] = 0;
  v.clear();
}

const char *conversion_text(int code) {
  static const char *const kTexts[] = {"Memory allocation",
                                       "Key parsing",
                                       "Wrong IV in key,",
                                       "Wrong key length",
                                       "Passphrase required,",
                                       "Unrecognized key format,",
                                       "Unsupported key format,",
                                       "Unsupported modulus length in key,",
                                       "Unsupported encryption type,",
                                       "Certificate and Key are not related,",
                                       "Unrecognized certificate format,",
                                       "Unsupported certificate format,",
                                       "Unsupported key version,"};
  return code >= 0 && code < 13 ? kTexts[code] : "Internal";
}

// Types 1 and 5 into their stored formats; 0 or a KIT_CONV_* code.
int convert_cert(const plix_ssl_cert_info &in, std::vector<uint8_t> &out) {
  const auto &c = in.u.cert;
  uint8_t pub[1024], key_pub[1024];
  size_t pub_len = 0, key_pub_len = 0;
  kit_chain *chain = nullptr;
  // Type 5 input may be a bare public key or a certificate. The bare form is tried first and
  // leaves chain null; failing that, the leaf certificate's public key is taken. Type 1 goes
  // straight to the chain, which put_chain needs below.
  if (in.type == SSL_CERT_TYPE_RPK && kit_public_key_der(c.cert, c.cert_len, pub, sizeof pub, &pub_len) == 0) {
    // a bare public key
  } else {
    chain = kit_chain_new();
    if (!chain) return KIT_CONV_MEMORY;
    if (kit_chain_add_list(chain, c.cert, c.cert_len) <= 0 ||
        kit_chain_leaf_public_der(chain, pub, sizeof pub, &pub_len) != 0) {
      kit_chain_free(chain);
      return KIT_CONV_UNRECOGNIZED_CERT;
    }
  }
  uint8_t *key = nullptr;
  size_t key_len = 0;
  int code = kit_key_convert(c.key, c.key_len, c.password, &key, &key_len, key_pub, sizeof key_pub, &key_pub_len);
  // The private key must belong to the certificate or public key, so the DER bytes of both public
  // keys are compared. The lengths come first, so that memcmp runs over equal sizes.
  if (code == 0 && (key_pub_len != pub_len || std::memcmp(key_pub, pub, pub_len) != 0)) code = KIT_CONV_NOT_RELATED;
  if (code == 0) {
    if (in.type == SSL_CERT_TYPE_CERT) {
      out = {'C', '1'};
      put_chain(out, chain);
    } else {
      out = {'R', '1'};
      put32(out, pub_len);
      put_bytes(out, pub, pub_len);
    }
    // The key carries its own length, so the 0xFF fill after it cannot be taken for key bytes. A
    // result of 1205 bytes gets three of them and ends at 1208.
    put32(out, key_len);
    put_bytes(out, key, key_len);
    while (out.size() % 8) out.push_back(0xFF);
  }
  if (key) wipe_free(key, key_len);
  kit_chain_free(chain);
  return code;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "identity:hexkey" lines into the PSK table format: 0, or -1.
int parse_psk(const char *text, uint32_t len, std::vector<uint8_t> &out) {
  // Bytes 2 and 3 hold the place of the count, filled in at the end. The text ab:0102 gives B7 00
  // 00 01, then 00 02 61 62 for the identity and 00 02 01 02 for the key.
  out = {0xB7, 0x00, 0, 0};
  uint32_t count = 0;
  uint32_t i = 0;
  while (i < len) {
    while (i < len && (text[i] == '\r' || text[i] == '\n')) i++;
    if (i >= len) break;
    std::string id;
    bool quoted = false, closed = false;
    while (i < len && text[i] != '\r' && text[i] != '\n') {
      const char ch = text[i];
      // A '|' opens quoting just at the start of an identity, and inside the quotes ':' is plain
      // text: |a:b|:0f gives the identity a:b and the key byte 0F. Later in an unquoted identity a
      // '|' is kept as a character.
      if (ch == '|' && !quoted && !closed && id.empty()) {
        quoted = true;
      } else if (ch == '|' && quoted) {
        quoted = false;
        closed = true;
      } else if (ch == ':' && !quoted) {
        break;
      } else if (closed) {
        return -1;  // a closed identity must be followed by ':'
      } else {
        id.push_back(ch);
      }
      i++;
    }
    if (i >= len || text[i] != ':' || quoted || id.empty() || id.size() > 65535) return -1;
    i++;
    std::vector<uint8_t> key;
    int hi = -1;
    while (i < len && text[i] != '\r' && text[i] != '\n') {
      const int v = hex_digit(text[i++]);
      if (v < 0) return -1;
      // hi holds the first digit of a pair and is -1 between pairs, since 0 is itself a digit: 0f
      // sets hi to 0, then pushes 15.
      if (hi < 0) {
        hi = v;
      } else {
        key.push_back(uint8_t(hi << 4 | v));
        hi = -1;
      }
    }
    // A digit without its partner, an empty key or one above 256 bytes (512 digits) refuses the
    // whole text, not just this line.
    if (hi >= 0 || key.empty() || key.size() > 256) return -1;
    put16(out, id.size());
    put_bytes(out, reinterpret_cast<const uint8_t *>(id.data()), id.size());
    put16(out, key.size());
    put_bytes(out, key.data(), key.size());
    wipe_vector(key);
    count++;
  }
  if (count == 0 || count > 0xFFFF) return -1;
  out[2] = uint8_t(count >> 8);
  out[3] = uint8_t(count);
  return 0;
}

bool dir_has_files(const char *dir) {
  EFSDIR *d = efs_opendir(dir);
  if (!d) return false;
  bool any = false;
  while (struct efs_dirent *e = efs_readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) any = true;
  efs_closedir(d);
  return any;
}

// Deletes the session files of a credential: "<name>_...session".
void drop_sessions(uint32_t type, const char *name) {
  char dir[SSL_CERT_PATH_MAX];
  if (!type_dir(type, dir)) return;
  EFSDIR *d = efs_opendir(dir);
  if (!d) return;
  char prefix[SSL_CERT_NAME_MAX + 2];
  std::snprintf(prefix, sizeof prefix, "%s_", name);
  std::vector<std::string> doomed;
  const size_t nlen = std::strlen(name), plen = std::strlen(prefix), slen = std::strlen(".session");
  while (struct efs_dirent *e = efs_readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    // The 9 is the '_' plus the eight characters of ".session". Testing the length first keeps the
    // suffix pointer inside the name and stops prefix and suffix from overlapping. For the name
    // dev, dev_x.session matches and dev_session does not.
    if (n >= nlen + 9 && std::strncmp(e->d_name, prefix, plen) == 0 &&
        std::strcmp(e->d_name + n - slen, ".session") == 0)
      doomed.emplace_back(std::string(dir) + e->d_name);
  }
  efs_closedir(d);
  for (const std::string &p : doomed) efs_unlink(p.c_str());
}

}  // namespace

void wipe_free(void *p, size_t n) {
  if (!p) return;
  volatile auto *v = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
  std::free(p);
}

uint32_t key_rejections() { return g_rejections; }

int store_dirs_create() {
  for (const char *d : kDirs) {
    if (efs_mkdir(d, kDirMode) != 0 && efs_errno != EFS_EEXIST) {
      SSL_LOG("Unable to create folder[%s]. efs_errno: %d", d, (int)efs_errno);
      return -1;
    }
  }
  // No application module reaches the private folder through the file API.
  SSL_private_dir_protect();
  return 0;
}

bool type_dir(uint32_t type, char out[SSL_CERT_PATH_MAX]) {
  if (type < 1 || type > 5) return false;
  // The caller's id in eight hex digits names its folder: id 0x1a2b with type 1 gives
  // /datatx/private/ssl/certs/00001a2b/. A path that does not fit is refused, not used cut short.
  const int n = std::snprintf(out, SSL_CERT_PATH_MAX, "%s%08x/", kTypeDirs[type], (unsigned)caller_id());
  return n > 0 && n < (int)SSL_CERT_PATH_MAX;
}

bool file_path(uint32_t type, const char *name, char out[SSL_CERT_PATH_MAX]) {
  char dir[SSL_CERT_PATH_MAX];
  if (!name || !plain_name(name) || !type_dir(type, dir)) return false;
  const int n = std::snprintf(out, SSL_CERT_PATH_MAX, "%s%s", dir, name);
  return n > 0 && n < (int)SSL_CERT_PATH_MAX;
}

int ssl_cert_file_write(const char *path, const uint8_t *data, uint32_t len) {
  // Empty data is refused. The key is set up before lock() below, because ssl_cert_key_init may
  // take the lock itself.
  if (!path || !data || !len || ssl_cert_key_init() != 0) return -1;
  // A fresh nonce for every file: one nonce under one key for every file
  // would reuse an AEAD nonce. It is the file's first 12 bytes.
  uint8_t nonce[KM_NONCE_BYTES];
  if (vesk_prng_get_data(sizeof nonce, nonce) != 0) return -1;
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  lock();
  int rc = km_cipher_with_blob(g_blob, g_blob_len, nonce, data, len, &out, &out_len, KM_MODE_ENCRYPT);
  // The && makes the count go up for this error alone. A second rejection after the same start-up
  // skips the block, and the write fails with the key left in place.
  if (rc == KM_E_INVALID_KEY_BLOB && ++g_rejections == 1) {
    // The trusted environment no longer takes the key: once per start-up
    // make a new one (files under the old key cannot be read any more).
    SSL_MSG("store: key rejected, replacing it");
    forget_key();
    efs_unlink(SSL_STORE_KEY_BLOB);
    efs_unlink(SSL_STORE_KEY_NONCE);
    // Nothing has been encrypted under the new key yet, so using the same nonce again does not
    // repeat a pair of key and nonce.
    rc = new_key_locked() == 0
             ? km_cipher_with_blob(g_blob, g_blob_len, nonce, data, len, &out, &out_len, KM_MODE_ENCRYPT)
             : -1;
  }
  unlock();
  if (rc != 0) {
    SSL_MSG("store: encryption failed %d", rc);
    return -1;
  }
  std::vector<uint8_t> file(nonce, nonce + sizeof nonce);
  file.insert(file.end(), out, out + out_len);
  wipe_free(out, out_len);
  rc = write_whole(path, file.data(), static_cast<uint32_t>(file.size()));
  return rc;
}

// On 0 the caller owns *data and frees it with wipe_free. A rejected key is not replaced here as
// it is in a write: a new key could not open this file anyway.
int ssl_cert_file_read(const char *path, uint8_t **data, uint32_t *len) {
  if (ssl_cert_key_init() != 0) return -1;
  std::vector<uint8_t> file;
  if (read_whole(path, file) != 0) {
    SSL_LOG("SSL_cert_store: Reading EFS file[%s] failed", path);
    return -1;
  }
  if (file.size() <= KM_NONCE_BYTES + KM_TAG_BYTES) return -1;
  lock();
  const int rc = km_cipher_with_blob(g_blob, g_blob_len, file.data(), file.data() + KM_NONCE_BYTES,
                                     static_cast<uint32_t>(file.size() - KM_NONCE_BYTES), data, len, KM_MODE_DECRYPT);
  unlock();
  if (rc != 0) SSL_MSG("store: decryption failed %d", rc);
  return rc == 0 ? 0 : -1;
}

}  // namespace plix_ssl

using namespace plix_ssl;

extern "C" {

// With data this writes the file; with null data or a length of 0 it deletes it, and returns 0
// even if there was no such file. The bytes are taken as given: building the stored formats is the
// work of SSL_cert_convert_and_store.
int32_t SSL_cert_store(const char *name, uint32_t type, const uint8_t *data, uint32_t len) {
  if (!name || type < 1 || type > 5) {
    SSL_MSG("SSL_cert_store: bad name or type %d", type);
    return -2;
  }
  char path[SSL_CERT_PATH_MAX], dir[SSL_CERT_PATH_MAX];
  if (!file_path(type, name, path) || !type_dir(type, dir)) {
    SSL_LOG("SSL_cert_store: Invalid abs path for the file name:%s type:%d", name, (int)type);
    return -1;
  }
  if (data && len) {
    if (efs_mkdir(dir, kDirMode) != 0 && efs_errno != EFS_EEXIST) {
      SSL_MSG("SSL_cert_store: module folder not made %d", (int)efs_errno);
      return -1;
    }
    return ssl_cert_file_write(path, data, len) == 0 ? 0 : -1;
  }
  if (efs_is_directory(dir) == 1) {
    efs_unlink(path);
    drop_sessions(type, name);
    if (!dir_has_files(dir)) efs_rmdir(dir);
  }
  return 0;
}

int32_t SSL_cert_convert_and_store(const plix_ssl_cert_info *info, const char *name) {
  if (!info || !name) return -2;
  std::vector<uint8_t> out;
  switch (info->type) {
    case SSL_CERT_TYPE_CERT:
    case SSL_CERT_TYPE_RPK: {
      if (!info->u.cert.cert || !info->u.cert.cert_len || !info->u.cert.key || !info->u.cert.key_len) return -2;
      const int code = convert_cert(*info, out);
      if (code != 0) {
        SSL_LOG("CertType[%d], Converting client certificate failed - %s", (int)info->type, conversion_text(code));
        return code == KIT_CONV_MEMORY ? -3 : -1;
      }
      break;
    }
    case SSL_CERT_TYPE_CA: {
      const auto &ca = info->u.ca;
      if (ca.count < 1 || ca.count > SSL_CERT_CA_MAX || !ca.certs) return -2;
      kit_chain *list = kit_chain_new();
      if (!list) return -3;
      for (uint32_t i = 0; i < ca.count; i++) {
        // One entry that does not parse ends the call before anything is stored, so no list with
        // certificates left out reaches flash.
        if (!ca.certs[i] || kit_chain_add_list(list, ca.certs[i]->data, ca.certs[i]->len) <= 0) {
          kit_chain_free(list);
          SSL_MSG("SSL_cert_convert_and_store: CA certificate %d does not parse", i);
          return -1;
        }
      }
      out = {0xAD, 0x01};
      put_chain(out, list);
      kit_chain_free(list);
      break;
    }
    case SSL_CERT_TYPE_PSK:
      if (!info->u.psk.text || !info->u.psk.len || parse_psk(info->u.psk.text, info->u.psk.len, out) != 0) {
        SSL_MSG("SSL_cert_convert_and_store: PSK text refused");
        return -1;
      }
      break;
    case SSL_CERT_TYPE_DI:
      if (!info->u.di.data || !info->u.di.len) return -2;
      // Kept as given, with no parsing here; a chain that does not parse shows up when
      // SSL_cert_load_get_identifier loads it.
      out.assign(info->u.di.data, info->u.di.data + info->u.di.len);
      break;
    default:
      SSL_MSG("SSL_cert_convert_and_store: bad type %d", info->type);
      return -8;
  }
  // Each case above leaves out non-empty, which matters because a length of 0 would make
  // SSL_cert_store delete the file.
  const int32_t rc = SSL_cert_store(name, info->type, out.data(), static_cast<uint32_t>(out.size()));
  wipe_vector(out);
  // Sessions made with the earlier credential must not be resumed beside the new one. They go
  // after the store succeeds, so a failed one leaves them.
  if (rc == 0) drop_sessions(info->type, name);
  return rc;
}

int32_t Is_SSL_cert_file_exist(const char *name, uint32_t type) {
  if (!name || type < 1 || type > 5) {
    SSL_MSG("Is_SSL_cert_file_exist: bad arguments");
    return -2;
  }
  char path[SSL_CERT_PATH_MAX];
  if (!file_path(type, name, path)) {
    SSL_LOG("Is_SSL_cert_file_exist: Error reading File :%s", name);
    return -1;
  }
  struct efs_stat st;
  if (efs_stat(path, &st) != 0) {
    SSL_LOG("Is_SSL_cert_file_exist: File :%s is not exist", name);
    return -1;
  }
  return 0;
}

// Returns the number of names, 0 when the folder cannot be opened, -1 when an entry cannot be
// examined and -2 for bad arguments. After -1, names may already have some rows filled. At
// SSL_CERT_LIST_MAX names it stops, with no sign of whether more exist.
int32_t SSL_cert_list(uint32_t type, char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX]) {
  char dir[SSL_CERT_PATH_MAX];
  if (!names || !type_dir(type, dir)) {
    SSL_MSG("SSL_cert_list: bad arguments");
    return -2;
  }
  EFSDIR *d = efs_opendir(dir);
  if (!d) return 0;
  int32_t count = 0;
  while (count < (int32_t)SSL_CERT_LIST_MAX) {
    struct efs_dirent *e = efs_readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char path[SSL_CERT_PATH_MAX * 2];
    std::snprintf(path, sizeof path, "%s%s", dir, e->d_name);
    struct efs_stat st;
    if (efs_stat(path, &st) != 0) {
      count = -1;
      break;
    }
    // The top four bits of the 16-bit mode give the kind of entry. Kinds other than these two are
    // passed over and use up no row of names.
    const uint32_t kind = st.st_mode & 0xF000u;
    if (kind != 0x8000u && kind != 0xE000u) continue;
    const size_t n = strnlen(e->d_name, SSL_CERT_NAME_MAX - 1);
    std::memcpy(names[count], e->d_name, n);
    names[count][n] = '\0';
    SSL_MSG("SSL_cert_list: entry %d", count);
    count++;
  }
  efs_closedir(d);
  return count;
}

}  // extern "C"
