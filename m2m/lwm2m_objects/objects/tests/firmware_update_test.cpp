// Objects 5 (firmware update) and 9 (software update): what a write of
// the package URI does in each state, the URI's parse into the download
// parameters, the masked FTP password, and the manifest's checks.
#include <mbedtls/sha256.h>

#include "objects_fixture.h"
#include "ostrel_firmware_object.h"
#include "ostrel_sw_mgmt_object.h"

namespace {

using namespace objtest;

constexpr KiriOperationHandler kFw = Ostrel_FirmwareObject_Handler;
constexpr KiriOperationHandler kSw = Ostrel_SwMgmObject_Handler;

KiriStaticClient *firmware_client() {
  KiriStaticClient *k = client();
  if (!k) return nullptr;
  Ostrel_FirmwareObject_Define(k);
  EXPECT_EQ(0, Ostrel_FirmwareObject_CreateInstance(k));
  EXPECT_EQ(0, Ostrel_FirmwareObject_SetController(k, nullptr));  // no acknowledgement asked
  return k;
}

Ostrel_FirmwareObjectView view(KiriStaticClient *k) {
  Ostrel_FirmwareObjectView v{};
  EXPECT_EQ(0, Ostrel_FirmwareObject_View(k, &v));
  return v;
}

TEST(FirmwareObject, PackageUriBySchemeAndState) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = firmware_client();
      ASSERT_NE(nullptr, k);
      struct Case {
        const char *uri;
        int32_t code, result;
      };
      for (const Case &c : {Case{"coap://10.0.0.1/pkg.bin", 204, 9}, Case{"coaps://10.0.0.1/pkg.bin", 204, 9},
                            Case{"gopher://10.0.0.1/pkg.bin", 204, 7}, Case{"HTTP://h/p", 204, 7},
                            Case{"http://h/p", 204, 0}}) {
        EXPECT_EQ(c.code, write_text(kFw, k, 5, 1, c.uri)) << c.uri;
        EXPECT_EQ(c.result, read_as<int32_t>(k, 5, 0, 5)) << c.uri;
        EXPECT_EQ(c.uri, read(k, 5, 0, 1));
      }
      EXPECT_EQ(0, read_as<int32_t>(k, 5, 0, 3));
      EXPECT_EQ(2, read_as<int32_t>(k, 5, 0, 8, 0));
      EXPECT_EQ(3, read_as<int32_t>(k, 5, 0, 8, 1));
      EXPECT_EQ(400, op(kFw, k, KIRI_OP_EXECUTE, 5, 0, 2, 0, nullptr, 0)) << "Update in state 0";

      // The loop's refresh takes the new URI: downloading.
      setNetAttached(1);
      ASSERT_EQ(0, Ostrel_FirmwareObject_Refresh(Ostrel_FirmwareObject_GetInstance(k)));
      EXPECT_EQ(1, read_as<int32_t>(k, 5, 0, 3));
      EXPECT_EQ(400, write_text(kFw, k, 5, 1, "https://other/pkg.bin")) << "a write while downloading";
      EXPECT_EQ("http://h/p", read(k, 5, 0, 1)) << "and nothing changed";
      EXPECT_EQ(400, op(kFw, k, KIRI_OP_EXECUTE, 5, 0, 2, 0, nullptr, 0)) << "Update in state 1";
      const std::string tooLong(256, 'a');
      EXPECT_EQ(400, write_text(kFw, k, 5, 1, "http://" + tooLong));
    });
  }));
}

TEST(FirmwareObject, DownloadEndsMapOntoResults) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = firmware_client();
      ASSERT_NE(nullptr, k);
      ASSERT_EQ(204, write_text(kFw, k, 5, 1, "https://pkg.example/pkg.bin"));
      Ostrel_FirmwareObjectData *d = Ostrel_FirmwareObject_GetInstance(k);
      struct Case {
        uint8_t status;
        int32_t result;
      };
      for (const Case &c : {Case{2, 7}, Case{6, 7}, Case{3, 8}, Case{4, 4}, Case{7, 4}, Case{8, 2}, Case{1, 8}}) {
        Ostrel_FirmwareObject_DownloadResult(&c.status, d);
        const Ostrel_FirmwareObjectView v = view(k);
        EXPECT_EQ(0, v.state) << int(c.status);
        EXPECT_EQ(c.result, v.result) << int(c.status);
        EXPECT_EQ(0, v.downloadPhase) << int(c.status);
      }
      Ostrel_FirmwareObject_DownloadResult(nullptr, d);  // no status: nothing happens
      EXPECT_EQ(8, view(k).result);
    });
  }));
}

TEST(FirmwareObject, DownloadParametersFromTheUri) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = firmware_client();
      ASSERT_NE(nullptr, k);
      struct Case {
        const char *uri;
        int32_t parsed;
        const char *host;
        uint16_t port;
        const char *path;
        uint8_t tls;
      };
      for (const Case &c : {Case{"http://pkg.example/fw/pkg.bin", 0, "pkg.example", 80, "/fw/pkg.bin", 0},
                            Case{"https://pkg.example/pkg.bin", 0, "pkg.example", 443, "/pkg.bin", 1},
                            Case{"https://10.64.0.1:8443/a/b.bin", 0, "10.64.0.1", 8443, "/a/b.bin", 1},
                            Case{"https://pkg.example/", -1, "", 0, "", 0}, Case{"http:///p", -1, "", 0, "", 0}}) {
        ASSERT_EQ(204, write_text(kFw, k, 5, 1, c.uri)) << c.uri;
        EXPECT_EQ(c.parsed, Ostrel_FirmwareObject_ParseDownloadUri(Ostrel_FirmwareObject_GetInstance(k))) << c.uri;
        const Ostrel_FirmwareObjectView v = view(k);
        EXPECT_STREQ(c.host, v.httpHost) << c.uri;
        EXPECT_EQ(c.port, v.httpPort) << c.uri;
        if (c.parsed == 0) {
          EXPECT_STREQ(c.path, v.httpPath) << c.uri;
          EXPECT_EQ(c.tls, v.tls) << c.uri;
        }
      }
    });
  }));
}

TEST(FirmwareObject, FtpPasswordNeverReadsBack) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = firmware_client();
      ASSERT_NE(nullptr, k);
      struct Case {
        const char *uri, *shown;
      };
      for (const Case &c : {Case{"ftp://user:s3cr:et@10.0.0.1/dir/pkg.bin", "ftp://user:***@10.0.0.1/dir/pkg.bin"},
                            Case{"ftp://10.0.0.1/pkg.bin", "ftp://10.0.0.1/pkg.bin"},
                            Case{"ftp://user@10.0.0.1/pkg.bin", "ftp://user@10.0.0.1/pkg.bin"}}) {
        ASSERT_EQ(204, write_text(kFw, k, 5, 1, c.uri));
        EXPECT_EQ(c.shown, read(k, 5, 0, 1));
      }
    });
  }));
}

void sha256(const std::string &text, uint8_t out[32]) {
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out, 0);
}

TEST(SwMgmObject, ManifestUriAndChecks) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_SwMgmObject_Define(k);
      ASSERT_EQ(0, Ostrel_SwMgmObject_CreateInstance(k));
      EXPECT_EQ(204, write_text(kSw, k, 9, 3, "http://h/manifest.json"));
      EXPECT_EQ(0, read_as<int32_t>(k, 9, 0, 7));
      EXPECT_EQ(56, read_as<int32_t>(k, 9, 0, 9)) << "only https";
      EXPECT_EQ(500, write_text(kSw, k, 9, 3, "")) << "an empty URI";
      EXPECT_EQ(500, op(kSw, k, KIRI_OP_EXECUTE, 9, 0, 6, 0, nullptr, 0)) << "Uninstall in state 0";
      EXPECT_EQ(500, op(kSw, k, KIRI_OP_EXECUTE, 9, 0, 4, 0, nullptr, 0)) << "Install before delivery";

      EXPECT_EQ(204, write_text(kSw, k, 9, 3, "https://pkg.example/apps/manifest.json"));
      setNetAttached(1);
      ASSERT_EQ(0, Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObject_GetInstance(k)));
      EXPECT_EQ(1, read_as<int32_t>(k, 9, 0, 7)) << "download started";
      EXPECT_EQ(400, write_text(kSw, k, 9, 3, "https://pkg.example/other.json")) << "a write in state 1";

      // The next step parses the URI: no port gives 443.
      Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObject_GetInstance(k));
      Ostrel_SwMgmObjectView v{};
      ASSERT_EQ(0, Ostrel_SwMgmObject_View(k, &v));
      EXPECT_STREQ("pkg.example", v.host);
      EXPECT_EQ(443, v.port);
      EXPECT_STREQ("/apps/manifest.json", v.path);
      EXPECT_STREQ("manifest.json", v.manifestName);
    });
  }));
}

TEST(SwMgmObject, PlainNamesAndManifestChecksum) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      struct Name {
        const char *name;
        int32_t plain;
      };
      for (const Name &n : {Name{"app.bin", 1}, Name{"a-b_c.xml", 1}, Name{"", 0}, Name{"../mod/app.bin", 0},
                            Name{"..", 0}, Name{"dir/app.bin", 0}, Name{"/app.bin", 0}, Name{"a..b", 0}})
        EXPECT_EQ(n.plain, Ostrel_SwMgmObject_PlainName(n.name)) << n.name;

      agenttest::mkdirs(OSTREL_SWMGM_DIR);
      const std::string body = "{\n\"name\": \"demo\",\n\"version\": \"1.0\",\n";
      uint8_t good[32];
      sha256(body + "}\n", good);
      agenttest::put_file(OSTREL_SWMGM_DIR "m.json", body + "\"package_checksum\": \"...\",\n}\n");
      EXPECT_EQ(0, Ostrel_SwMgmObject_ManifestIntegrityCheck(OSTREL_SWMGM_DIR "m.json", good));
      uint8_t bad[32];
      std::memcpy(bad, good, 32);
      bad[0] ^= 1;
      EXPECT_EQ(-1, Ostrel_SwMgmObject_ManifestIntegrityCheck(OSTREL_SWMGM_DIR "m.json", bad));
      EXPECT_EQ("<missing>", agenttest::get_file(OSTREL_SWMGM_DIR "manifest_temp")) << "the copy is removed";
      EXPECT_EQ(-1, Ostrel_SwMgmObject_ManifestIntegrityCheck(OSTREL_SWMGM_DIR "none.json", good));
    });
  }));
}

TEST(SwMgmObject, InstalledBeforeTheRestart) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::put_file(OSTREL_SWMGM_SUCCESS_FILE, "");
      KiriStaticClient *k = client();
      ASSERT_NE(nullptr, k);
      Ostrel_SwMgmObject_Define(k);
      ASSERT_EQ(0, Ostrel_SwMgmObject_CreateInstance(k));
      EXPECT_EQ(4, read_as<int32_t>(k, 9, 0, 7));
      EXPECT_EQ(2, read_as<int32_t>(k, 9, 0, 9));
      EXPECT_EQ(1, read_as<uint8_t>(k, 9, 0, 12));
      EXPECT_EQ(200, op(kSw, k, KIRI_OP_EXECUTE, 9, 0, 6, 0, nullptr, 0)) << "Uninstall without argument";
      EXPECT_EQ(4, read_as<int32_t>(k, 9, 0, 7)) << "changes nothing";
      EXPECT_EQ(500, op(kSw, k, KIRI_OP_EXECUTE, 9, 0, 6, 0, "2", 1));
      EXPECT_EQ(200, op(kSw, k, KIRI_OP_EXECUTE, 9, 0, 6, 0, "1", 1));
      EXPECT_EQ(0, read_as<int32_t>(k, 9, 0, 7)) << "back to INITIAL";
      EXPECT_EQ(0, read_as<uint8_t>(k, 9, 0, 12));
    });
  }));
}

}  // namespace
