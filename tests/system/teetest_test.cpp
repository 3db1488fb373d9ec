// teetest from outside: appsimage booted with "/nv/item_files/test/teetest"
// holding "1", raw Quillon commands and raw key-master requests sent with
// tools/diag/diag_tool.py ("teetest quillon REQHEX RSPLEN", "teetest km OP
// OUTLEN HEX...") over the diagnostic port.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_command.h"
#include "lwm2m_image.h"

namespace {

using testsupport::Lwm2mImage;

TEST(TeeTest, RawQuillonCommandsThroughTheDiagnosticPort) {
  Lwm2mImage img(std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}});
  ASSERT_TRUE(img.ok()) << img.console();
  struct Case {
    const char *what, *req;
    int rsp_len;
    long result;
    const char *response;  // prefix of the response hex
  };
  const Case cases[] = {
      // MD_ID, SHA-256 of "abc": echo 5, status 0, result 1, the digest.
      {"MD_ID", "05000000" "06000000" "03000000" "616263", 44, 0,
       "05000000" "00000000" "01000000" "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // HMAC_ID, RFC 4231 case 2 (key "Jefe").
      {"HMAC_ID", "0c000000" "06000000" "04000000" "1c000000" "4a656665"
                  "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       44, 0, "0c000000" "00000000" "01000000" "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A command id past the table is refused by the crypto client.
      {"id 74", "4a000000", 16, -996, ""},
  };
  for (const Case &c : cases) {
    const std::string out = img.tool(std::string("teetest quillon ") + c.req + " " + std::to_string(c.rsp_len));
    EXPECT_EQ(c.result, Lwm2mImage::field(out, "result")) << c.what << ": " << out;
    EXPECT_EQ(0u, Lwm2mImage::text(out, "response").rfind(c.response, 0)) << c.what << ": " << out;
  }
  EXPECT_NE(std::string::npos, img.console().find("Quillon")) << "the trusted OS loaded Quillon";
}

// Key-master requests with raw CBOR maps: an AES-256-GCM key, its
// encryption and decryption, and the refusals of the nonce and tag rules.
TEST(TeeTest, RawKeyMasterRequestsThroughTheDiagnosticPort) {
  Lwm2mImage img(std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}});
  ASSERT_TRUE(img.ok()) << img.console();
  auto km = [&](const std::string &args) {
    const std::string out = img.tool("teetest km " + args);
    return std::make_pair(Lwm2mImage::field(out, "result"), Lwm2mImage::text(out, "response"));
  };
  // {51: 32, 52: 256, 53: [0, 1], 55: [1], 56: [32], 60: 128}
  const auto [gr, blob] = km("0 1024 a6183318201834190100183582000118378101183881182018" "3c1880");
  ASSERT_EQ(0, gr) << blob;
  ASSERT_EQ(0u, blob.rfind("444b4d4b00000000", 0)) << blob;
  const std::string enc = "a3183818201" "83c1880183701";  // {56: 32, 60: 128, 55: 1}
  const auto [er, sealed] = km("5 512 00000000 " + blob + " " + enc + " 68656c6c6f");
  ASSERT_EQ(0, er) << sealed;
  // u16 16, {58: 12-byte nonce}, 5 bytes of ciphertext, a 16-byte tag.
  ASSERT_EQ(2u * (2 + 16 + 5 + 16), sealed.size()) << sealed;
  ASSERT_EQ(0u, sealed.rfind("1000a1183a4c", 0)) << sealed;
  const std::string nonce = sealed.substr(12, 24), ct = sealed.substr(36);
  const std::string dec = "a4183818201" "83c1880183701183a4c" + nonce;
  EXPECT_EQ(std::make_pair(0L, std::string("0000") + "68656c6c6f"), km("5 512 01000000 " + blob + " " + dec + " " + ct));
  std::string bad = ct;
  bad[bad.size() - 1] = bad.back() == '0' ? '1' : '0';
  EXPECT_EQ(-30, km("5 512 01000000 " + blob + " " + dec + " " + bad).first) << "tag mismatch";
  EXPECT_EQ(-55, km("5 512 00000000 " + blob + " " + dec + " 00").first) << "CALLER_NONCE not allowed";
  EXPECT_EQ(-52, km("5 512 01000000 " + blob + " a4183818201" "83c1880183701183a48" "0102030405060708 " + ct).first)
      << "an 8-byte GCM nonce";
  EXPECT_EQ(-38, km("0 1024 a118330a").first) << "label 51 with the value 10";
  EXPECT_EQ(-33, km("3 512 " + blob.substr(0, 790)).first) << "a 395-byte blob";
}

// The known-answer files of python3-cryptography-vectors through teetest km
// (tests/system/km_vectors.py): AES-256-GCM encryption and decryption with
// their failing rows (-30), HMAC-SHA-256, ECDSA P-256 keys of SigGen
// imported as PKCS#8, RSA-2048 SigVer15 with its F rows and PSS both ways,
// then the refusals (wrong purposes, CALLER_NONCE, a short nonce, a changed
// tag) and the bad blobs and maps (a byte flipped in every region, a blob
// cut to its header, the identity label, a repeated application data). One
// connection for every request; the image answers after all.
TEST(TeeTest, KnownAnswerFilesThroughTheKeyMaster) {
  Lwm2mImage img(std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}});
  ASSERT_TRUE(img.ok()) << img.console();
  int status = -1;
  const std::string out = testsupport::run_host(
      "/usr/bin/python3 " KM_VECTORS_PATH " " + img.diag_port() + " " CRYPTO_VECTORS_DIR " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  for (const char *group : {"aes-gcm", "hmac-sha256", "ecdsa-p256", "rsa-2048", "refusals", "bad-blobs"})
    EXPECT_NE(std::string::npos, out.find(std::string("{\"group\": \"") + group + "\"")) << group << ": " << out;
  EXPECT_EQ(-38, Lwm2mImage::field(img.tool("teetest km 0 1024 a118330a"), "result")) << "the image still answers";
}

}  // namespace
