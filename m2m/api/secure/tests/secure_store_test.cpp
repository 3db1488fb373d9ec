// The secure item store's item handles and the encrypted application files
// read through it, in the booted image with the build's Quillon: marks of
// readers and writers, the errors of open and close, and a module image
// encrypted by libcrypto (AES-256-CBC from a zero chaining value) under a
// key held as a restricted staged item.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "at_services.h"
#include "efs.h"
#include "file_seam.h"
#include "in_process_image.h"
#include "secure_store.h"
#include "tiny_module.h"
#include "ymra_appmng.h"
#include "zelt_txm.h"

namespace {

using Bytes = std::vector<uint8_t>;

void boot(const std::function<void()> &scenario) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = QUILLON_TEE_IMAGES_DIR;
  ASSERT_EQ(0, testsupport::run_in_process_image(scenario, opt));
}

// Opens and answers the last error (0 when it opened; the handle to *h).
uint32_t open_err(ymra_secure_ms_item **h, int32_t selector, uint16_t id, uint16_t flags) {
  secure_ms_last_error();
  return ymra_secure_ms_open(h, selector, id, flags) == 1 ? 0 : secure_ms_last_error();
}

TEST(SecureStore, ItemHandlesMarkReadersAndWriters) {
  boot([] {
    ASSERT_EQ(1, ymra_secure_ms_prepare());
    const uint8_t v1[] = {1, 2, 3}, v2[] = {9, 8, 7, 6};
    ymra_secure_ms_item *w = nullptr, *w2 = nullptr, *r = nullptr, *r2 = nullptr;
    // Two creators of one new item: the second is a second writer.
    ASSERT_EQ(0u, open_err(&w, SECURE_MS_STAGED, 10, SECURE_MS_CREATE));
    EXPECT_EQ(SECURE_MS_E_BUSY, open_err(&w2, SECURE_MS_STAGED, 10, SECURE_MS_CREATE));
    EXPECT_EQ(nullptr, w2);
    ASSERT_EQ(1, ymra_secure_ms_item_write(w, v1, sizeof v1, nullptr));
    EXPECT_EQ(SECURE_MS_E_NOT_FOUND, open_err(&r, SECURE_MS_STAGED, 10, 0)) << "not filed before the close";
    ASSERT_EQ(1, ymra_secure_ms_close(w));

    // A writer keeps out a second writer and every reader, with or without
    // the restricted flag; readers share, and keep writers out.
    ASSERT_EQ(0u, open_err(&w, SECURE_MS_STAGED, 10, SECURE_MS_WRITE));
    const struct {
      const char *what;
      uint16_t flags;
      uint32_t err;
    } refused[] = {{"second writer", SECURE_MS_WRITE, SECURE_MS_E_BUSY},
                   {"reader", 0, SECURE_MS_E_BUSY},
                   {"reader with flag 4", SECURE_MS_RESTRICTED, SECURE_MS_E_BUSY},
                   {"create of an existing item", SECURE_MS_CREATE, SECURE_MS_E_EXISTS}};
    for (const auto &c : refused) EXPECT_EQ(c.err, open_err(&w2, SECURE_MS_STAGED, 10, c.flags)) << c.what;
    ASSERT_EQ(1, ymra_secure_ms_item_write(w, v2, sizeof v2, nullptr));
    ASSERT_EQ(1, ymra_secure_ms_close(w));
    ASSERT_EQ(0u, open_err(&r, SECURE_MS_STAGED, 10, 0));
    ASSERT_EQ(0u, open_err(&r2, SECURE_MS_STAGED, 10, 0));
    EXPECT_EQ(SECURE_MS_E_BUSY, open_err(&w, SECURE_MS_STAGED, 10, SECURE_MS_WRITE));
    uint8_t out[SECURE_MS_MAX_DATA];
    uint32_t n = 0;
    ASSERT_EQ(1, ymra_secure_ms_item_read(r, 0, nullptr, &n));
    EXPECT_EQ(4u, n);
    ASSERT_EQ(1, ymra_secure_ms_item_read(r2, sizeof out, out, &n));
    EXPECT_EQ(Bytes(v2, v2 + 4), Bytes(out, out + n));
    EXPECT_EQ(0, ymra_secure_ms_item_write(r, v1, sizeof v1, nullptr)) << "a reader does not write";
    // The store is in use: a stage drop is refused.
    uint8_t stage = 9;
    ASSERT_EQ(1, ymra_secure_ms_stage(1, &stage));
    EXPECT_EQ(0, ymra_secure_ms_stage(2, &stage));
    EXPECT_EQ(SECURE_MS_E_IN_USE, secure_ms_last_error());
    ASSERT_EQ(1, ymra_secure_ms_close(r));
    ASSERT_EQ(1, ymra_secure_ms_close(r2));
    EXPECT_EQ(1, ymra_secure_ms_stage(2, &stage)) << "no handle open any more";
    EXPECT_EQ(1, stage);

    // A closed writer's deletion; the errors of open and close.
    ASSERT_EQ(1, secure_ms_write(SECURE_MS_STAGED, 11, SECURE_MS_CREATE | SECURE_MS_RESTRICTED, v1, 3, nullptr));
    ASSERT_EQ(0u, open_err(&w, SECURE_MS_STAGED, 11, SECURE_MS_WRITE | SECURE_MS_RESTRICTED));
    ASSERT_EQ(1, ymra_secure_ms_item_delete(w));
    ASSERT_EQ(1, ymra_secure_ms_close(w));
    const struct {
      const char *what;
      int32_t selector;
      uint16_t id, flags;
      uint32_t err;
    } errors[] = {{"deleted", SECURE_MS_STAGED, 11, SECURE_MS_RESTRICTED, SECURE_MS_E_NOT_FOUND},
                  {"selector 12", 12, 20, SECURE_MS_CREATE, SECURE_MS_E_ARGS},
                  {"the store's own item 1", SECURE_MS_STAGED, 1, 0, SECURE_MS_E_ARGS},
                  {"item 0", SECURE_MS_STAGED, 0, 0, SECURE_MS_E_ARGS}};
    for (const auto &c : errors) EXPECT_EQ(c.err, open_err(&r, c.selector, c.id, c.flags)) << c.what;
    ASSERT_EQ(1, secure_ms_write(SECURE_MS_STAGED, 12, SECURE_MS_CREATE | SECURE_MS_RESTRICTED, v1, 3, nullptr));
    EXPECT_EQ(SECURE_MS_E_BUSY, open_err(&r, SECURE_MS_STAGED, 12, 0)) << "restricted, no flag 4";
    ASSERT_EQ(0u, open_err(&r, SECURE_MS_STAGED, 12, SECURE_MS_RESTRICTED));
    EXPECT_EQ(0, ymra_secure_ms_item_read(r, sizeof out, out, &n)) << "its data stays inside Quillon";
    ASSERT_EQ(1, ymra_secure_ms_close(r));
    EXPECT_EQ(0, ymra_secure_ms_close(nullptr));
    EXPECT_EQ(SECURE_MS_E_NO_HANDLE, secure_ms_last_error());
  });
}

// Clearing a list: its folder emptied (a file the store never made too),
// its items gone for good; refused while a handle is open; other lists
// untouched.
TEST(SecureStore, ClearEmptiesAListAndItsFolder) {
  boot([] {
    ASSERT_EQ(1, ymra_secure_ms_prepare());
    const uint8_t v[] = {0x11, 0x22};
    for (const auto &[selector, id] : {std::pair{11, 5}, std::pair{11, 6}, std::pair{1, 5}, std::pair{0, 7}})
      ASSERT_EQ(1, secure_ms_write(selector, (uint16_t)id, SECURE_MS_CREATE, v, sizeof v, nullptr));
    const int fd = efs_open("/SDA/USD11/stray", EFS_O_WRONLY | EFS_O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, efs_write(fd, "abc", 3));
    ASSERT_EQ(0, efs_close(fd));

    const struct {
      const char *what;
      int32_t selector;
      uint32_t err;
    } refused[] = {{"selector 12", 12, SECURE_MS_E_ARGS},
                   {"selector -2", -2, SECURE_MS_E_ARGS},
                   {"stage 0's list holds the store key", SECURE_MS_STAGED, SECURE_MS_E_STAGE}};
    for (const auto &c : refused) {
      secure_ms_last_error();
      EXPECT_EQ(0, secure_ms_clear(c.selector)) << c.what;
      EXPECT_EQ(c.err, secure_ms_last_error()) << c.what;
    }
    ymra_secure_ms_item *r = nullptr;
    ASSERT_EQ(0u, open_err(&r, 1, 5, 0));
    EXPECT_EQ(0, secure_ms_clear(11));
    EXPECT_EQ(SECURE_MS_E_IN_USE, secure_ms_last_error());
    ASSERT_EQ(1, ymra_secure_ms_close(r));

    ASSERT_EQ(1, secure_ms_clear(11));
    ASSERT_EQ(1, secure_ms_clear(0));
    uint8_t out[SECURE_MS_MAX_DATA];
    uint32_t n = 0;
    for (const auto &[selector, id] : {std::pair{11, 5}, std::pair{11, 6}, std::pair{0, 7}}) {
      EXPECT_EQ(0, secure_ms_read(selector, (uint16_t)id, out, &n)) << selector << "/" << id;
      EXPECT_EQ(SECURE_MS_E_NOT_FOUND, secure_ms_last_error());
    }
    EFSDIR *d = efs_opendir("/SDA/USD11");
    ASSERT_NE(nullptr, d);
    std::vector<std::string> left;
    while (struct efs_dirent *e = efs_readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
    efs_closedir(d);
    EXPECT_TRUE(left.empty()) << left.front();
    ASSERT_EQ(1, secure_ms_read(1, 5, out, &n)) << "another list";
    EXPECT_EQ(Bytes(v, v + 2), Bytes(out, out + n));
    EXPECT_EQ(1, secure_ms_write(11, 5, SECURE_MS_CREATE, v, sizeof v, nullptr)) << "made anew";
  });
}

// Quillon's version table holds 512 items: a new item past that is refused
// before anything is filed (never filed without a counter); an item that
// has a counter, a deleted one too, is still written.
TEST(SecureStore, NewItemsPastTheVersionTableAreRefused) {
  boot([] {
    ASSERT_EQ(1, ymra_secure_ms_prepare());
    const uint8_t v[] = {0x5A};
    uint32_t written = 0;
    for (uint32_t id = 3; id < 3 + 600; id++) {
      secure_ms_last_error();
      if (secure_ms_write(1, (uint16_t)id, SECURE_MS_CREATE, v, sizeof v, nullptr) != 1) {
        EXPECT_EQ(SECURE_MS_E_MEMORY, secure_ms_last_error());
        break;
      }
      written++;
    }
    EXPECT_EQ(512u, written);
    uint8_t out[SECURE_MS_MAX_DATA];
    uint32_t n = 0;
    EXPECT_EQ(0, secure_ms_read(1, 3 + 512, out, &n)) << "not filed";
    ASSERT_EQ(1, secure_ms_delete(1, 3));
    EXPECT_EQ(0, secure_ms_write(1, 3 + 512, SECURE_MS_CREATE, v, sizeof v, nullptr)) << "a deleted item keeps its counter";
    EXPECT_EQ(1, secure_ms_write(1, 3, SECURE_MS_CREATE, v, sizeof v, nullptr));
    EXPECT_EQ(1, secure_ms_write(1, 4, 0, v, sizeof v, nullptr));
    ASSERT_EQ(1, secure_ms_read(1, 3, out, &n));
    EXPECT_EQ(1u, n);
  });
}

TEST(SecureStore, ScriptParametersPackEntries) {
  // The object entries, then each entry padded to 4 bytes; length 0 adds
  // nothing.
  uint8_t *req = nullptr;
  const uint32_t main = 0x11223344, second = 7;
  uint8_t *pos = secure_ms_params_start(&main, &second, 12, 32, &req);
  ASSERT_NE(nullptr, req);
  ASSERT_EQ(req + 16, pos);
  EXPECT_EQ((Bytes{0, 0, 4, 0, 0x44, 0x33, 0x22, 0x11, 1, 0, 4, 0, 7, 0, 0, 0}), Bytes(req, req + 16));
  EXPECT_EQ(pos, secure_ms_params_append(pos, 9, 0, "x"));
  const uint8_t five[] = {1, 2, 3, 4, 5};
  uint8_t *next = secure_ms_params_append(pos, 9, 5, five);
  EXPECT_EQ(pos + 12, next);
  EXPECT_EQ((Bytes{9, 0, 5, 0, 1, 2, 3, 4, 5, 0, 0, 0}), Bytes(pos, next));
  EXPECT_EQ((Bytes{72, 0, 0, 0, 28, 0, 0, 0}), Bytes(req - 8, req)) << "command 72, 16 + 12 bytes";
  ymra_crypto_free_request(req);
  EXPECT_EQ(nullptr, secure_ms_params_start(nullptr, nullptr, YMRA_CRYPTO_MAX_REQUEST, 32, &req));
  EXPECT_EQ(nullptr, req);
}

// The key of the encrypted application files of these tests, as the
// production tool would hold it, and the file's number (its item id).
const Bytes kModuleKey(32, 0x5A);
constexpr uint16_t kKeyNumber = 0x1234;
constexpr uint32_t kModuleId = 0x454E4331;

Bytes encrypt(const Bytes &plain, const Bytes &key) {
  Bytes in = plain;
  in.resize((in.size() + 15) / 16 * 16, 0);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// A tiny module whose code spans several of the reader's 4 KiB pieces.
Bytes big_module() {
  Bytes image = testsupport::tiny_module_image(kModuleId, 16384, 9000);
  image.resize(9000);
  for (size_t i = testsupport::kTinyModuleEntryOffset + 1; i < image.size(); i++) image[i] = (uint8_t)(i * 13);
  return image;
}

TEST(SecureStore, EncryptedModuleLoadsThroughTheReader) {
  boot([] {
    ASSERT_EQ(1, secure_ms_write(SECURE_MS_STAGED, kKeyNumber, SECURE_MS_CREATE | SECURE_MS_RESTRICTED,
                                 kModuleKey.data(), (uint32_t)kModuleKey.size(), nullptr));
    const Bytes plain = big_module();
    const char *path = "/datatx/enc.bin";
    ASSERT_EQ(0, at_app_file_key_set(path, kKeyNumber));
    static uint8_t rec[ZELT_MODULE_INSTANCE_BYTES];
    auto *m = reinterpret_cast<rtos_module_instance *>(rec);

    // Refused, each leaving the image as it was: the first block damaged
    // (no preamble), a file cut short of its code, a number without a key.
    struct Bad {
      const char *what;
      Bytes file;
      uint16_t number;
      int rc;
    };
    Bytes damaged = encrypt(plain, kModuleKey);
    damaged[5] ^= 0x40;
    Bytes cut = encrypt(plain, kModuleKey);
    cut.resize(4096 + 64);
    const Bad bad[] = {{"damaged", damaged, kKeyNumber, ZELT_MODULE_BAD_FORMAT},
                       {"cut short", cut, kKeyNumber, ZELT_MODULE_LOAD_FAILED},
                       {"wrong key", encrypt(plain, Bytes(32, 1)), kKeyNumber, ZELT_MODULE_BAD_FORMAT},
                       {"no such key", encrypt(plain, kModuleKey), 0x4321, ZELT_MODULE_CTX_KEY_NOT_FOUND}};
    for (const Bad &b : bad) {
      ASSERT_EQ(0, file_seam_mem_put(path, b.file.data(), b.file.size())) << b.what;
      ASSERT_EQ(0, at_app_file_key_set(path, b.number));
      std::memset(rec, 0, sizeof rec);
      EXPECT_EQ(b.rc, zelt_module_load(m, "enc", 0, path)) << b.what;
    }

    // The good file loads as the plain image and runs.
    ASSERT_EQ(0, at_app_file_key_set(path, kKeyNumber));
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(0, testsupport::tiny_module_start(m, encrypt(plain, kModuleKey), "enc", path));
    EXPECT_EQ(plain, Bytes(reinterpret_cast<const uint8_t *>(m->code_start),
                           reinterpret_cast<const uint8_t *>(m->code_start) + plain.size()));
    bool ran = false;
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [&](rtos_module_instance *) { ran = true; }));
    EXPECT_TRUE(ran);
    rtos_module_stop(m);

    // Its RAM size from the decrypted header: the two stacks, code, data,
    // the further code and 16 KiB.
    uint32_t ram = 0;
    ASSERT_EQ(1u, ymra_appMng_getCryptoAppRamSize(path, &ram));
    EXPECT_EQ(2u * testsupport::kTinyModuleStackBytes + 9000 + 16384 + 0 + 16384, ram);
    ASSERT_EQ(0, at_app_file_key_set(path, 0));
    EXPECT_EQ(0u, ymra_appMng_getCryptoAppRamSize(path, &ram)) << "a file with no number has no key";
  });
}

}  // namespace
