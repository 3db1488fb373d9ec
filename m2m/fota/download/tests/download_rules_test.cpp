// The downloads' refusals before any task starts: the FTP URL's split
// (host, directory, file) and the download path's name.
#include <gtest/gtest.h>

#include <string>

#include "ymra_fota_download.h"

namespace {

TEST(FotaDownloadRules, FtpUrlSplitsIntoHostDirectoryAndFile) {
  struct Row {
    const char *url;
    uint32_t result;
    const char *host, *dir, *file;
  };
  for (const Row &r : {Row{"ftp://host/file", 0, "host", "", "file"},
                       Row{"host/a/b/file", 0, "host", "a/b", "file"},
                       Row{"ftp://10.64.0.1:2121/pkgs/p.bin", 0, "10.64.0.1:2121", "pkgs", "p.bin"},
                       Row{"x ftp://h/d/f", 0, "h", "d", "f"},
                       Row{"ftp://host/dir/", 1, "", "", ""},
                       Row{"ftp://host", 1, "", "", ""},
                       Row{"ftp:///file", 2, "", "", ""}}) {
    char host[YMRA_FOTA_DL_TEXT] = {}, dir[YMRA_FOTA_DL_TEXT] = {}, file[YMRA_FOTA_DL_TEXT] = {};
    EXPECT_EQ(r.result, ymra_fota_ftp_url_split(r.url, host, dir, file)) << r.url;
    if (r.result) continue;
    EXPECT_STREQ(r.host, host) << r.url;
    EXPECT_STREQ(r.dir, dir) << r.url;
    EXPECT_STREQ(r.file, file) << r.url;
  }
  const std::string long_host = "ftp://" + std::string(YMRA_FOTA_DL_TEXT, 'h') + "/f";
  char host[YMRA_FOTA_DL_TEXT], dir[YMRA_FOTA_DL_TEXT], file[YMRA_FOTA_DL_TEXT];
  EXPECT_EQ(1u, ymra_fota_ftp_url_split(long_host.c_str(), host, dir, file)) << "a host that does not fit";
}

TEST(FotaDownloadRules, DownloadPathIsOnePlainName) {
  for (const char *bad : {"", ".", "..", "a/b", "/pkg", "../pkg", "a\\b", "x\ny"}) EXPECT_EQ(0, ymra_fota_download_path_ok(bad)) << bad;
  EXPECT_EQ(0, ymra_fota_download_path_ok(nullptr));
  for (const char *good : {"pkg.bin", "..pkg", "a.b.c"}) EXPECT_EQ(1, ymra_fota_download_path_ok(good)) << good;
}

}  // namespace
