// The access point's settings file in the booted image's file system:
// what a file reads as (a table of files), which files the reader refuses
// and what the load then does, and that a rewrite replaces the file whole.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "in_process_image.h"
#include "tembo_internal.h"

namespace {

void put(const std::string &text) {
  (void)efs_mkdir(TEMBO_CFG_DIR, 0777);
  const int fd = efs_open(TEMBO_CFG_PATH, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(efs_write(fd, text.data(), static_cast<uint32_t>(text.size())), static_cast<int32_t>(text.size()));
  ASSERT_EQ(efs_close(fd), 0);
}

std::string get(const char *path = TEMBO_CFG_PATH) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<none>";
  std::string s;
  char b[256];
  for (int32_t n; (n = efs_read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<size_t>(n));
  efs_close(fd);
  return s;
}

const std::string kFull =
    "Tech=umts\nProfile=1005\nGateway_IP=10.1.2.1\nSubnet=255.255.0.0\nDHCP_Start=10.1.2.10\n"
    "DHCP_End=10.1.2.50\nDHCP_Lease=600\nAutoconnect=0\nRoaming=1\nDHCP_Enable=0\n";

TEST(TemboCfg, FilesReadAsTheirKeysSayAndOnlyValidAddressesPass) {
  struct Case {
    const char *name;
    std::string text;
    int read;          // tembo_cfg_read
    int validate;      // tembo_cfg_validate after a successful read
    const char *gateway;
    int32_t autoconnect, dhcp_enable, profile, lease;
    const char *tech;
  } const cases[] = {
      // Only Autoconnect: the other settings stay, DHCP_Enable reads as 1.
      {"only autoconnect", "Autoconnect=0\n", 0, 0, "192.168.225.1", 0, 1, 1, 43200, "Lte"},
      // Three numbers: short, so the read keeps it; validation refuses it.
      {"three numbers", "Gateway_IP=192.168.225\n", 0, 1, "192.168.225", 1, 1, 1, 43200, "Lte"},
      // "\r\n" reads as "\n"; a "\r" inside a value is dropped too.
      {"crlf", "Tech=um\rts\r\nProfile=1005\r\nGateway_IP=10.1.2.1\r\nSubnet=255.255.0.0\r\nDHCP_Start=10.1.2.10\r\n"
               "DHCP_End=10.1.2.50\r\nDHCP_Lease=600\r\nAutoconnect=0\r\nRoaming=1\r\nDHCP_Enable=0\r\n",
       0, 0, "10.1.2.1", 0, 0, 1005, 600, "umts"},
      {"lf", kFull, 0, 0, "10.1.2.1", 0, 0, 1005, 600, "umts"},
      // Unknown keys, lines without "=", a key with "=" in its value, and
      // a last line without "\n".
      {"odd lines", "junk\nGateway_IP=10.1.2.1=x\n=5\nAutoconnect=0", 0, 1, "10.1.2.1=x", 0, 1, 1, 43200, "Lte"},
      // Tech keeps 7 characters.
      {"long tech", "Tech=automatic\n", 0, 0, "192.168.225.1", 1, 1, 1, 43200, "automat"},
  };
  const int rc = testsupport::run_in_process_image([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      tembo_cfg_reset();
      tembo_cfg_get()->dhcp_enable = 0;  // the read must set it back
      put(c.text);
      ASSERT_EQ(tembo_cfg_read(), c.read);
      const tembo_cfg &g = *tembo_cfg_get();
      EXPECT_STREQ(g.gateway, c.gateway);
      EXPECT_EQ(g.autoconnect, c.autoconnect);
      EXPECT_EQ(g.dhcp_enable, c.dhcp_enable);
      EXPECT_EQ(g.profile, c.profile);
      EXPECT_EQ(g.dhcp_lease, c.lease);
      EXPECT_STREQ(g.tech, c.tech);
      // Validation's address checks come before the DHCP server's, which
      // fails without "ecm5" in this composition: only the verdict on
      // the addresses is compared.
      if (c.validate == 1) {
        EXPECT_EQ(tembo_cfg_validate(), 1);
      }
    }
  });
  EXPECT_EQ(rc, 0);
}

TEST(TemboCfg, ARefusedFileFailsTheLoadAndIsKeptWhileAMissingOneGetsTheDefaults) {
  const int rc = testsupport::run_in_process_image([] {
    // A 40-character address is no address and too long to keep.
    const std::string forty = "Gateway_IP=" + std::string(36, '1') + ".1.1\n";
    // A file over 4 KiB, and lines of keys and values far over 127
    // characters (cut, never grown into).
    const std::string big = "Autoconnect=0\n" + std::string(4200, '#') + "\n";
    const std::string huge_line = std::string(300, 'K') + "=" + std::string(300, 'V') + "\nAutoconnect=0\n";
    for (const std::string &text : {forty, big}) {
      tembo_cfg_reset();
      put(text);
      EXPECT_EQ(tembo_cfg_read(), -2);
      EXPECT_EQ(tembo_cfg_load(), -1);
      EXPECT_EQ(get(), text);  // left for its owner
    }
    tembo_cfg_reset();
    put(huge_line);
    ASSERT_EQ(tembo_cfg_read(), 0);
    EXPECT_EQ(tembo_cfg_get()->autoconnect, 0);

    // No file: the defaults are written (and read back).
    ASSERT_EQ(efs_unlink(TEMBO_CFG_PATH), 0);
    ASSERT_EQ(tembo_cfg_read(), -1);
    tembo_cfg_get()->autoconnect = 0;
    ASSERT_EQ(tembo_cfg_write_defaults(), 0);
    EXPECT_EQ(get(),
              "Tech=Lte\nProfile=1\nGateway_IP=192.168.225.1\nSubnet=255.255.255.0\nDHCP_Start=192.168.225.20\n"
              "DHCP_End=192.168.225.60\nDHCP_Lease=43200\nAutoconnect=1\nRoaming=0\nDHCP_Enable=1\n");
    EXPECT_EQ(tembo_cfg_get()->autoconnect, 1);
  });
  EXPECT_EQ(rc, 0);
}

TEST(TemboCfg, ARewriteReplacesTheWholeFileAndKeepsEverySetting) {
  const int rc = testsupport::run_in_process_image([] {
    // A longer file than the rewrite: nothing of its tail may survive.
    put(kFull + "# a comment long enough to outlast the rewritten settings\n");
    ASSERT_EQ(tembo_cfg_read(), 0);
    tembo_cfg_get()->autoconnect = 1;
    ASSERT_EQ(tembo_cfg_write(), 0);
    EXPECT_EQ(get(),
              "Tech=umts\nProfile=1005\nGateway_IP=10.1.2.1\nSubnet=255.255.0.0\nDHCP_Start=10.1.2.10\n"
              "DHCP_End=10.1.2.50\nDHCP_Lease=600\nAutoconnect=1\nRoaming=1\nDHCP_Enable=0\n");
    EXPECT_EQ(get(TEMBO_CFG_PATH ".new"), "<none>");
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
