// examples/kmapp from outside: fsput installs the module and its inputs in
// a fresh state folder, appsimage boots with the build's Farrow and
// Morvane, and the outputs the module wrote to /mod/kmapp/ are checked with
// libcrypto: the exported keys load, the signatures verify (one against
// libcrypto's own public key of an imported PKCS#8 key), the GCM output
// decrypts under the raw key, and the MAC equals HMAC-SHA256.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app_console.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::read_host;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr const char *kPrefix = "MODULE kmapp.bin: kmapp: ";
constexpr const char *kConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=kmapp.bin\r\nrun=1\r\ndelay=0\r\n";

std::string bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

bool verifies(EVP_PKEY *k, bool pss, const std::string &msg, const std::string &sig) {
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  bool ok = EVP_DigestVerifyInit(m, &pc, EVP_sha256(), nullptr, k) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, 32) == 1;
  ok = ok && EVP_DigestVerify(m, reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                              reinterpret_cast<const uint8_t *>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

// r || s as a DER ECDSA-Sig-Value.
std::string der_sig(const std::string &rs) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  const auto *p = reinterpret_cast<const uint8_t *>(rs.data());
  ECDSA_SIG_set0(s, BN_bin2bn(p, (int)rs.size() / 2, nullptr), BN_bin2bn(p + rs.size() / 2, (int)rs.size() / 2, nullptr));
  unsigned char *der = nullptr;
  const int n = i2d_ECDSA_SIG(s, &der);
  std::string out(reinterpret_cast<char *>(der), n);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

EVP_PKEY *spki(const std::string &der) {
  const auto *p = reinterpret_cast<const uint8_t *>(der.data());
  return d2i_PUBKEY(nullptr, &p, (long)der.size());
}

TEST(KmApp, OutputsCheckWithLibcrypto) {
  testsupport::TempDir tmp("kmapp_test_");
  const std::string state = tmp.path() + "/state";
  auto host = [&](const std::string &name, const std::string &data) {
    const std::string path = tmp.path() + "/" + name;
    write_host(path, data);
    return path;
  };
  const std::string msg = "the module signs and seals this message";
  const std::string aes_key(32, '\x42'), hmac_key = "a key of the module for its MAC";
  EVP_PKEY *p8 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(p8);
  unsigned char *der = nullptr;
  const int der_len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  const std::string p8_der(reinterpret_cast<char *>(der), der_len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  auto fsput = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state});
    return testsupport::run_fsput(FSPUT_PATH, tmp.path(), args);
  };
  auto r = fsput({"mkdir", "/mod", "mkdir", "/mod/kmapp", "put", KMAPP_MODULE_IMAGE, "/mod/kmapp.bin", "put",
                  host("appcfg.ini", kConfig), "/mod/appcfg.ini", "put", host("msg.bin", msg), "/mod/kmapp/msg.bin",
                  "put", host("ec.p8", p8_der), "/mod/kmapp/ec.p8", "put", host("aes.key", aes_key),
                  "/mod/kmapp/aes.key", "put", host("hmac.key", hmac_key), "/mod/kmapp/hmac.key"});
  ASSERT_EQ(r.code, 0) << r.err;
  {
    testsupport::ImageProcess img({"--state", state});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << read_host(state + "/console.log");
    ASSERT_TRUE(testsupport::AppConsole(state, kPrefix).wait_line("done", kBootMs, 1))
        << read_host(state + "/console.log");
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0);
  }
  const std::string log = read_host(state + "/console.log");
  for (const char *step : {"open 0", "ec export 0", "ec sign 0", "rsa export 0", "rsa sign 0", "p8 import 0",
                           "p8 sign 0", "aes encrypt 0", "hmac import 0", "hmac sign 0"})
    EXPECT_NE(log.find(std::string(kPrefix) + step), std::string::npos) << step << "\n" << log;
  auto get = [&](const std::string &name) {
    const std::string out = tmp.path() + "/out_" + name;
    auto g = fsput({"get", "/mod/kmapp/" + name, out});
    EXPECT_EQ(g.code, 0) << name << ": " << g.err;
    return read_host(out);
  };
  EVP_PKEY *ec = spki(get("ec.spki"));
  ASSERT_NE(nullptr, ec) << "the P-256 SubjectPublicKeyInfo loads";
  EXPECT_TRUE(verifies(ec, false, msg, der_sig(get("ec.sig"))));
  EVP_PKEY *rsa = spki(get("rsa.spki"));
  ASSERT_NE(nullptr, rsa) << "the RSA-2048 SubjectPublicKeyInfo loads";
  EXPECT_EQ(2048, EVP_PKEY_get_bits(rsa));
  EXPECT_TRUE(verifies(rsa, true, msg, get("rsa.sig")));
  EXPECT_TRUE(verifies(p8, false, msg, der_sig(get("p8.sig")))) << "against libcrypto's own public key";
  // AES-256-GCM: the nonce returned, the tag appended.
  const std::string nonce = get("aes.nonce"), ct = get("aes.ct");
  ASSERT_EQ(12u, nonce.size());
  ASSERT_EQ(msg.size() + 16, ct.size());
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> plain(msg.size());
  int n = 0, m = 0;
  EVP_DecryptInit_ex(x, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const uint8_t *>(aes_key.data()),
                     reinterpret_cast<const uint8_t *>(nonce.data()));
  EVP_DecryptUpdate(x, plain.data(), &n, reinterpret_cast<const uint8_t *>(ct.data()), (int)msg.size());
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char *>(ct.data() + msg.size()));
  EXPECT_EQ(1, EVP_DecryptFinal_ex(x, plain.data() + n, &m)) << "the tag verifies";
  EVP_CIPHER_CTX_free(x);
  EXPECT_EQ(msg, bytes(plain));
  uint8_t mac[32];
  unsigned ml = 0;
  HMAC(EVP_sha256(), hmac_key.data(), (int)hmac_key.size(), reinterpret_cast<const uint8_t *>(msg.data()), msg.size(),
       mac, &ml);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mac), 32), get("hmac.mac"));
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(p8);
}

}  // namespace
