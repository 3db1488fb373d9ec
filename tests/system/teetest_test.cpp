// teetest from outside: appsimage booted with "/nv/item_files/test/teetest"
// holding "1", raw Quillon commands sent with tools/diag/diag_tool.py
// ("teetest quillon REQHEX RSPLEN") over the diagnostic port.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

}  // namespace
