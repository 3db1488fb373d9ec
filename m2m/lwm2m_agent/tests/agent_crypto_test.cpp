// The credential cipher on the booted image, whose key the secure world's
// key master keeps: sizes, fresh nonces, tags that do not check, the other
// key identifier, an older fixed-key value read back; file digests and the
// cipher-suite mode file.
#include <mbedtls/gcm.h>

#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_init.h"
#include "plix_ssl.h"
#include "zelt.h"

namespace {

// The tests pass values through the credential cipher, the secrets trace, the file digest and the
// cipher mode file, and check the results against sizes, trace lines or a second implementation.
// Encrypted and decrypted buffers come back through a pointer and a length, which this holder
// keeps and frees at the end of its scope. The cipher and mode tests run on a task given an agent
// id first. Later steps rely on earlier ones, as when a damaged tag is repaired before the other
// key is tried.
struct Sealed {
  uint8_t *p = nullptr;
  uint32_t n = 0;
  // The holder owns its buffer, so it is passed on by its members and not copied: two copies would
  // free the same memory.
  ~Sealed() { ymra_os_free(p); }
};

TEST(AgentCrypto, CredentialsSealedUnderTheSecureWorldsKey) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    agenttest::on_task([&] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      // A sealed value is 1 leading byte, a 12-byte nonce, the padded text and a 16-byte tag.
      // Padding always adds at least one byte: 0 and 15 both fill one block, 1 + 12 + 16 + 16 =
      // 45, while 16 needs a second block and gives 61.
      struct Size {
        uint32_t plain, sealed;
      } sizes[] = {{0, 45}, {15, 45}, {16, 61}};
      for (const Size &s : sizes) {
        const std::string plain(s.plain, 'k');
        Sealed a, b, back;
        ASSERT_EQ(0, ostrel_lwm2m_utils_crypto_encrypt(reinterpret_cast<const uint8_t *>(plain.data()), s.plain, &a.p,
                                                        &a.n, 0));
        EXPECT_EQ(s.sealed, a.n) << s.plain;
        ASSERT_EQ(0, ostrel_lwm2m_utils_crypto_encrypt(reinterpret_cast<const uint8_t *>(plain.data()), s.plain, &b.p,
                                                        &b.n, 0));
        // The comparison skips the leading byte and covers the 12 nonce bytes; both values were
        // made from the same text under the same key.
        EXPECT_NE(0, std::memcmp(a.p + 1, b.p + 1, 12)) << "a fresh nonce for every encryption";
        ASSERT_EQ(0, ostrel_lwm2m_utils_crypto_decrypt(a.p, a.n, &back.p, &back.n, 0));
        EXPECT_EQ(plain, std::string(reinterpret_cast<char *>(back.p), back.n));
      }
      EXPECT_NE("<missing>", agenttest::get_file("/lwm2m/VRK/config/CredKey0.blob")) << "the blob, made on first need";
      Sealed a, out;
      ASSERT_EQ(0, ostrel_lwm2m_utils_crypto_encrypt(reinterpret_cast<const uint8_t *>("secret"), 6, &a.p, &a.n, 0));
      // One bit of the tag's last byte is flipped, and flipped back further down, so that the
      // failure with key identifier 1 comes from the key alone.
      a.p[a.n - 1] ^= 1;
      EXPECT_EQ(-1, ostrel_lwm2m_utils_crypto_decrypt(a.p, a.n, &out.p, &out.n, 0));
      EXPECT_EQ(nullptr, out.p) << "nothing of a value whose tag does not check";
      a.p[a.n - 1] ^= 1;
      EXPECT_EQ(-1, ostrel_lwm2m_utils_crypto_decrypt(a.p, a.n, &out.p, &out.n, 1)) << "the other key";
      EXPECT_EQ(-2, ostrel_lwm2m_utils_crypto_encrypt(a.p, 1, &out.p, &out.n, 2));
      EXPECT_TRUE(t.has("Decoding Error"));
      EXPECT_TRUE(t.has("Invalid keyID received: 2"));

      // An older image's fixed-key value: read when its provisioned key
      // set is there and the tag checks, refused otherwise.
      uint8_t keys[55];
      for (int i = 0; i < 55; i++) keys[i] = uint8_t(i * 7 + 1);
      uint8_t padded[16];
      std::memcpy(padded, "old-key", 7);
      // Padding to the 16-byte block: 7 bytes of text leave 9, each holding the value 9, which
      // tells the reader how many to drop.
      std::memset(padded + 7, 9, 9);
      // The older form is only 16 bytes of ciphertext and the 16-byte tag, with no leading byte
      // and no nonce of its own.
      uint8_t legacy[32];
      mbedtls_gcm_context g;
      mbedtls_gcm_init(&g);
      ASSERT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, keys, 128));
      ASSERT_EQ(0, mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, 16, keys + 16, 10, keys + 52, 3, padded, legacy,
                                             16, legacy + 16));
      mbedtls_gcm_free(&g);
      // The value itself is intact here; it is refused only because the key file does not exist
      // yet.
      EXPECT_EQ(-1, ostrel_lwm2m_utils_crypto_decrypt(legacy, 32, &out.p, &out.n, 0)) << "no provisioned keys";
      agenttest::put_file(LWM2M_PROVISIONED_KEYS_FILE, std::string(reinterpret_cast<char *>(keys), 55));
      EXPECT_EQ(1, ostrel_lwm2m_utils_crypto_is_legacy(legacy, 32));
      ASSERT_EQ(0, ostrel_lwm2m_utils_crypto_decrypt(legacy, 32, &out.p, &out.n, 0));
      EXPECT_EQ("old-key", std::string(reinterpret_cast<char *>(out.p), out.n));
      // This time the ciphertext is changed and not the tag, and the check still fails.
      legacy[3] ^= 0x40;
      EXPECT_EQ(-1, ostrel_lwm2m_utils_crypto_decrypt(legacy, 32, &out.p, &out.n, 0));
    });
  }));
}

// Session secrets never reach the trace, but as key-log lines under the
// debugging setting.
TEST(AgentCrypto, SessionSecretsOnlyAsKeyLogLinesUnderTlsDebug) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    uint8_t client[32], server[32], master[48];
    // Counting bytes from a0 to cf give the secret a hex text that is easy to find in the trace.
    for (int i = 0; i < 48; i++) master[i] = uint8_t(0xA0 + i);
    std::memset(client, 0x11, sizeof client);
    std::memset(server, 0x22, sizeof server);
    EXPECT_EQ(0, ostrel_lwm2m_utils_secrets_trace(client, server, master, 48));
    EXPECT_FALSE(t.has("a0a1a2")) << "off by default: nothing";
    plix_ssl_debug_set(1);
    EXPECT_EQ(0, ostrel_lwm2m_utils_secrets_trace(client, server, master, 48));
    plix_ssl_debug_set(0);
    EXPECT_TRUE(t.has("CLIENT_RANDOM " + std::string(64, '1') + " a0a1a2a3"));
  }));
}

TEST(AgentCrypto, FileDigestsAndTheCipherModeFile) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::mkdirs("/lwm2m/d");
    std::string five(5000, 0);
    for (size_t i = 0; i < five.size(); i++) five[i] = char(i * 31 + 7);
    // The empty file covers a digest over no data, and 5000 bytes is not a multiple of SHA-256's
    // 64-byte block (78 blocks and 8 bytes).
    for (const std::string &content : {std::string(), five}) {
      agenttest::put_file("/lwm2m/d/f", content);
      uint8_t got[32], want[32];
      ASSERT_EQ(0, ostrel_lwm2m_utils_file_calc_SHA256("/lwm2m/d/f", got));
      sha256_ctx c;
      sha256_init(&c);
      sha256_update(&c, content.data(), content.size());
      sha256_final(want, &c);
      // The return code only says that the comparison ran; the verdict comes through equal, which
      // starts at 0 so that an unwritten result fails.
      uint8_t equal = 0;
      EXPECT_EQ(0, ostrel_lwm2m_utils_file_cmp_SHA256(got, want, &equal));
      EXPECT_EQ(1, equal) << content.size() << " bytes: wolfCrypt's and the kernel's digests agree";
    }
    uint8_t d[32];
    EXPECT_EQ(-1, ostrel_lwm2m_utils_file_calc_SHA256("/lwm2m/d/none", d));
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 2));
      // The 9 is a value no call here should give, so the 0 read without a file must have been
      // written by the call.
      uint32_t mode = 9;
      EXPECT_EQ(0, ostrel_lwm2m_cipher_mode_read(2, &mode));
      EXPECT_EQ(0u, mode) << "no file: mode 0";
      // The second word is the mode. The store call names no agent, so it works for the calling
      // task's agent, set to 2 above, and the mode is read back under 2.
      const uint32_t req[2] = {0, 3};
      EXPECT_EQ(0, ostrel_lwm2m_cipher_mode_store(req));
      EXPECT_EQ(0, ostrel_lwm2m_cipher_mode_get(2, &mode));
      EXPECT_EQ(3u, mode);
      EXPECT_EQ(-2, ostrel_lwm2m_cipher_mode_read(5, &mode));
    });
  }));
}

}  // namespace
