// Reserved applications and the stop-or-run control on the booted image: an image outside the
// configuration started by name, its header and code checksums checked
// first, and the refusals of a missing file, a null name and images whose
// checksums do not match.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "at_pty.h"
#include "at_services.h"
#include "efs.h"
#include "tiny_module.h"
#include "ymra_appmng.h"
#include "zelt_txm.h"

namespace {

// CRC-32, polynomial 0x04C11DB7, most significant bit first, bit by bit.
uint32_t crc32_msb(uint32_t crc, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> image_with_checksums() {
  std::vector<uint8_t> img = testsupport::tiny_module_image(0x7E5, 0);
  const char *text = YMRA_APPMNG_CRC_SEED_TEXT;
  const uint32_t seed = crc32_msb(0, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
  const uint32_t code = crc32_msb(seed, img.data() + YMRA_APPMNG_HEADER_BYTES, img.size() - YMRA_APPMNG_HEADER_BYTES);
  testsupport::put_le32(img.data(), YMRA_APPMNG_HDR_CODE_CRC, code);
  testsupport::put_le32(img.data(), YMRA_APPMNG_HDR_HEADER_CRC, 0);
  testsupport::put_le32(img.data(), YMRA_APPMNG_HDR_HEADER_CRC, crc32_msb(seed, img.data(), YMRA_APPMNG_HEADER_BYTES));
  return img;
}

struct Results {
  uint32_t good = 99, good_state = 99, good_check = 99, good_crc = 0, want_crc = 0;
  bool good_out = false;
  uint32_t null_name = 99, missing = 99, bad_header = 99, bad_code = 99, protected_file = 99;
  bool failed_out_null = true;
  uint32_t direct = 99, direct_null = 99;
  int32_t stop_all = -9, run_all = -9, other_mode = -9, stop_other_delay = -9;
};
Results g_r;

void put(const char *path, const std::vector<uint8_t> &bytes) {
  ASSERT_EQ(efs_write_file(path, bytes.data(), static_cast<uint32_t>(bytes.size())), 0) << path;
}

void scenario() {
  while (ymra_appMng_initStatus() == 0) zelt_sleep(10);
  efs_mkdir("/nv", 0755);
  efs_mkdir("/nv/item_files", 0755);
  efs_mkdir("/nv/item_files/modules", 0755);
  put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, {'1'});
  const std::vector<uint8_t> good = image_with_checksums();
  std::vector<uint8_t> bad_header = good, bad_code = good;
  bad_header[RTOS_PRE_START_STACK] ^= 1;  // header changed after its checksum
  bad_code[200] ^= 0x40;                  // a code byte
  put("/mod/rsv_bad_header.bin", bad_header);
  put("/mod/rsv_bad_code.bin", bad_code);
  put("/mod/rsv.bin", good);

  ymra_appmng_app *out = reinterpret_cast<ymra_appmng_app *>(1);
  g_r.null_name = ymra_appMng_startReserved(nullptr, 0, &out);
  g_r.failed_out_null &= out == nullptr;
  g_r.missing = ymra_appMng_startReserved("none.bin", 0, &out);
  g_r.failed_out_null &= out == nullptr;
  g_r.bad_header = ymra_appMng_startReserved("rsv_bad_header.bin", 0, &out);
  g_r.bad_code = ymra_appMng_startReserved("rsv_bad_code.bin", 0, &out);
  g_r.failed_out_null &= out == nullptr;
  // A file listed with a key id is encrypted: with no key to decrypt it
  // (none is stored under that id) it is refused, not run as plain code,
  // and not reported as loaded already (the reader's "key not found" has
  // the kernel's "loaded already" number).
  put("/mod/rsv_enc.bin", good);
  at_app_file_key_set("/mod/rsv_enc.bin", 0x51);
  g_r.protected_file = ymra_appMng_startReserved("rsv_enc.bin", 0, &out);
  at_app_file_key_set("/mod/rsv_enc.bin", 0);

  g_r.direct = ymra_appMng_checkImageCrc(good.data(), nullptr, &g_r.want_crc);
  g_r.direct_null = ymra_appMng_checkImageCrc(nullptr, nullptr, nullptr);
  g_r.good = ymra_appMng_startReserved("rsv.bin", 0, &out);
  g_r.good_out = out != nullptr;
  if (out) {
    g_r.good_state = ymra_appMng_state(out);
    g_r.good_check = ymra_appMng_checkHandle(out, nullptr);
    g_r.good_crc = out->code_crc;
    ymra_appMng_stop(out);
  }
  g_r.stop_all = stopOrRun(YMRA_APPMNG_STOP_ALL_MODE, -1);
  g_r.run_all = stopOrRun(YMRA_APPMNG_RUN_ALL_MODE, 0);
  g_r.other_mode = stopOrRun(5, 0);
  g_r.stop_other_delay = stopOrRun(YMRA_APPMNG_STOP_ALL_MODE, 0);
}

TEST(AppMngReserved, StartsAnImageOutsideTheConfigurationAfterItsChecksums) {
  attest::AtPty at(scenario);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(g_r.null_name, YMRA_APPMNG_RESULT_BAD_NAME);
  EXPECT_EQ(g_r.missing, YMRA_APPMNG_RESULT_NO_FILE);
  EXPECT_EQ(g_r.bad_header, YMRA_APPMNG_RESULT_HEADER_CRC);
  EXPECT_EQ(g_r.bad_code, YMRA_APPMNG_RESULT_CODE_CRC);
  EXPECT_TRUE(g_r.failed_out_null);
  EXPECT_EQ(g_r.protected_file, YMRA_APPMNG_RESULT_ERROR);
  EXPECT_EQ(g_r.direct, 0u);
  EXPECT_EQ(g_r.direct_null, YMRA_APPMNG_RESULT_BAD_NAME);
  EXPECT_EQ(g_r.good, 0u);
  EXPECT_TRUE(g_r.good_out);
  EXPECT_EQ(g_r.good_state, YMRA_APPMNG_STATE_RUNNING);
  EXPECT_EQ(g_r.good_check, 0u);  // the ymra_appMng_ calls take a reserved record
  EXPECT_EQ(g_r.good_crc, g_r.want_crc);
  EXPECT_EQ(g_r.stop_all, 1);
  EXPECT_EQ(g_r.run_all, 1);
  EXPECT_EQ(g_r.other_mode, 0);
  EXPECT_EQ(g_r.stop_other_delay, 0);
  // The failed starts gave their records back and did not disturb the engine.
  EXPECT_NE(at.command("AT\r").find("OK"), std::string::npos);
}

}  // namespace
