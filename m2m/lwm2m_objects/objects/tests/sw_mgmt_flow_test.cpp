// Object 9 through its whole download: the FOTA API's downloads replaced
// by one that lays the named file into "temp_app_dwnl/" and ends at once,
// the agent's manifest code by one that hands out a fixed record. A good
// manifest and good files end DELIVERED; a wrong package checksum, a file
// whose digest differs, or a file name with a path end in state 0 with
// result 53.
#include <mbedtls/sha256.h>

#include <map>
#include <vector>

#include "fota_api.h"
#include "objects_fixture.h"
#include "ostrel_sw_mgmt_object.h"

namespace {

using namespace objtest;

constexpr char kManifestBody[] = "{\n\"name\": \"demo\",\n\"version\": \"2.1\",\n}\n";
constexpr char kManifest[] = "{\n\"name\": \"demo\",\n\"version\": \"2.1\",\n\"package_checksum\": \"x\",\n}\n";

std::map<std::string, std::string> g_served;  // file name -> bytes
std::vector<std::string> g_requests;          // host:port path, per download
Ostrel_SwMgmManifest g_record;
int32_t g_staged = 0;

void sha256(const std::string &text, uint8_t out[32]) {
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out, 0);
}

int32_t fake_start(YMRA_FOTA_HANDLE *h, uint8_t mode, const void *params, uint8_t *) {
  const auto *p = static_cast<const ymra_fota_http_params *>(params);
  if (mode != YMRA_FOTA_DL_MODE_HTTP || !p->tls || !h->download_path) return 0;
  g_requests.push_back(std::string(p->host) + ":" + std::to_string(p->port) + p->url);
  agenttest::put_file(std::string(OSTREL_SWMGM_DIR) + h->download_path, g_served[h->download_path]);
  h->context->busy = 0;
  uint8_t end[8] = {};
  h->callback(h, YMRA_FOTA_EVENT_DOWNLOAD, sizeof end, end, h->user_data);
  return 1;
}
constexpr ymra_fota_download_ops kFakeDownloads = {fake_start, nullptr};

int32_t fake_parse(const char *, Ostrel_SwMgmManifest *out) {
  *out = g_record;
  return 0;
}
int32_t fake_stage(const Ostrel_SwMgmManifest *) { return g_staged++, 0; }
int32_t fake_install(const Ostrel_SwMgmManifest *) { return -1; }
constexpr Ostrel_SwMgmManifestOps kFakeManifest = {fake_parse, fake_stage, fake_install, nullptr};

void add_file(Ostrel_SwMgmFileList &l, const std::string &name, const std::string &bytes, bool digestOk = true) {
  Ostrel_SwMgmFile &f = l.files[l.count++];
  std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
  sha256(bytes, f.digest);
  if (!digestOk) f.digest[5] ^= 0x40;
  g_served[name] = bytes;
}

// A good package: the manifest, an application and an object description;
// nothing served, asked or staged before it.
void good_package() {
  g_served.clear();
  g_requests.clear();
  g_staged = 0;
  g_record = {};
  std::snprintf(g_record.name, sizeof g_record.name, "demo");
  std::snprintf(g_record.version, sizeof g_record.version, "2.1");
  std::snprintf(g_record.baseUrl, sizeof g_record.baseUrl, "https://pkg.example:9443/files/");
  sha256(kManifestBody, g_record.packageChecksum);
  g_served["manifest.json"] = kManifest;
  add_file(g_record.install, "app.bin", std::string(3000, 'a'));
  add_file(g_record.lwm2mObj, "obj.xml", "<LWM2M/>");
}

// Steps of the agent's loop until the state stops changing (at most 12).
int32_t run(KiriStaticClient *k) {
  setNetAttached(1);
  for (int i = 0; i < 12; i++) Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObject_GetInstance(k));
  return read_as<int32_t>(k, 9, 0, 7);
}

KiriStaticClient *started() {
  ymra_fota_download_ops_set(&kFakeDownloads);
  Ostrel_SwMgmObject_SetManifestOps(&kFakeManifest);
  agenttest::mkdirs(OSTREL_SWMGM_DIR);
  KiriStaticClient *k = client();
  if (!k) return nullptr;
  Ostrel_SwMgmObject_Define(k);
  EXPECT_EQ(0, Ostrel_SwMgmObject_CreateInstance(k));
  EXPECT_EQ(204, write_text(Ostrel_SwMgmObject_Handler, k, 9, 3, "https://pkg.example/apps/manifest.json"));
  return k;
}

TEST(SwMgmFlow, GoodPackageIsDownloadedCheckedAndDelivered) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      good_package();
      KiriStaticClient *k = started();
      ASSERT_NE(nullptr, k);
      EXPECT_EQ(3, run(k)) << "DELIVERED";
      EXPECT_EQ(0, read_as<int32_t>(k, 9, 0, 9));
      EXPECT_EQ("demo", read(k, 9, 0, 0));
      EXPECT_EQ("2.1", read(k, 9, 0, 1));
      EXPECT_EQ(1, g_staged);
      ASSERT_EQ(3u, g_requests.size());
      EXPECT_EQ("pkg.example:443/apps/manifest.json", g_requests[0]);
      EXPECT_EQ("pkg.example:9443/files/app.bin", g_requests[1]);
      EXPECT_EQ("pkg.example:9443/files/obj.xml", g_requests[2]);
      EXPECT_EQ(500, op(Ostrel_SwMgmObject_Handler, k, KIRI_OP_EXECUTE, 9, 0, 4, 0, nullptr, 0))
          << "an installation that fails";
      EXPECT_EQ(3, read_as<int32_t>(k, 9, 0, 7)) << "stays DELIVERED";
      EXPECT_EQ(58, read_as<int32_t>(k, 9, 0, 9));
    });
  }));
}

struct BadCase {
  const char *name;
  void (*spoil)();
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class SwMgmFlowBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(SwMgmFlowBad, EndsInState0WithResult53) {
  const BadCase c = GetParam();
  EXPECT_EQ(0, agenttest::boot([&] {
    agenttest::on_task([&] {
      good_package();
      c.spoil();
      KiriStaticClient *k = started();
      ASSERT_NE(nullptr, k);
      EXPECT_EQ(0, run(k));
      EXPECT_EQ(53, read_as<int32_t>(k, 9, 0, 9));
      EXPECT_EQ(0, g_staged) << "nothing staged";
      EXPECT_EQ("<missing>", agenttest::get_file(OSTREL_SWMGM_DIR "manifest.json"))
          << "the manifest is removed";
    });
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwMgmFlowBad,
    ::testing::Values(
        BadCase{"PackageChecksum", [] { g_record.packageChecksum[0] ^= 1; }},
        BadCase{"FileDigest", [] { g_record.install.files[0].digest[0] ^= 1; }},
        BadCase{"PathInAName",
                [] { std::snprintf(g_record.install.files[0].name, OSTREL_SWMGM_NAME_BYTES, "../mod/x"); }},
        BadCase{"DotsAsAName", [] { std::snprintf(g_record.lwm2mObj.files[0].name, OSTREL_SWMGM_NAME_BYTES, ".."); }}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
