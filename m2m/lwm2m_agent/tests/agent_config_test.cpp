// The agent's files on the booted image: whole-file reads, writes and
// copies at their bounds, the carrier configuration files with their
// defaults and ranges, and the INI file through the key handler.
#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"

namespace {

// Each test boots the image and drives the agent from inside it: files are planted with put_file,
// the agent's own calls read or write them, and the outcome is checked through return codes,
// values handed back, file contents and trace lines. The carrier and INI tests first set up the
// task table and the customer id, whose "VZW" names the folder the files lie in, and then run on a
// task. Steps within a test build on the files and settings left by earlier ones, so their order
// matters.
constexpr char kSrc[] = "agent_config_test";

using agenttest::get_file;
using agenttest::mkdirs;
using agenttest::put_file;

// The four bytes of a value, lowest first, as the carrier files hold them: 1801 is 0x0709 and
// gives 09 07 00 00. The braces build the string from single characters, so zero bytes stay in it.
std::string u32_file(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

TEST(AgentFiles, WholeFilesAtTheirBounds) {
  EXPECT_EQ(0, agenttest::boot([] {
    mkdirs("/lwm2m/t");
    LwM2MGenericData d{};
    put_file("/lwm2m/t/empty", "");
    EXPECT_EQ(0, ostrel_lwm2m_utils_files_read("/lwm2m/t/empty", &d));
    EXPECT_EQ(0u, d.size);
    // One byte past the 6,144 that are read whole. The read refuses it, while the copy has no such
    // bound because it moves the data piece by piece.
    put_file("/lwm2m/t/big", std::string(6145, 'b'));
    EXPECT_NE(0, ostrel_lwm2m_utils_files_read("/lwm2m/t/big", &d));
    EXPECT_EQ(0, ostrel_lwm2m_utils_files_copy("/lwm2m/t/big", "/lwm2m/t/big2")) << "copied in two pieces";
    EXPECT_EQ(std::string(6145, 'b'), get_file("/lwm2m/t/big2"));
    // A file copied onto itself is refused with -2.
    EXPECT_EQ(-2, ostrel_lwm2m_utils_files_copy("/lwm2m/t/big", "/lwm2m/t/big"));
    ASSERT_EQ(0, ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, "tail", 4, 0));
    put_file("/lwm2m/t/a", "head");
    // The last argument chooses the way of writing: 1 adds the four bytes behind "head", and 0, in
    // the next call, writes them as the content of a file whose folders do not exist yet.
    EXPECT_EQ(0, setContentOnFileAsValue("/lwm2m/t/a", &d, 1));
    EXPECT_EQ("headtail", get_file("/lwm2m/t/a"));
    EXPECT_EQ(0, setContentOnFileAsValue("/lwm2m/t/new/dir/f", &d, 0)) << "missing folders are made";
    EXPECT_EQ("tail", get_file("/lwm2m/t/new/dir/f"));
    // A folder that is not there is a failure, while one that still holds a file is removed
    // together with it.
    EXPECT_EQ(-1, ostrel_lwm2m_utils_files_removeDirFromEfs("/lwm2m/none"));
    EXPECT_EQ(0, ostrel_lwm2m_utils_files_removeDirFromEfs("/lwm2m/t/new/dir"));
    EXPECT_EQ("<missing>", get_file("/lwm2m/t/new/dir/f"));
    ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &d);
  }));
}

TEST(AgentCarrierConfig, ValueFilesDefaultsAndRanges) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    setCurrentCustId("VZW");
    agenttest::on_task([&] {
      // The task becomes agent 1, the agent that the carrier calls below name in their first
      // argument.
      ASSERT_EQ(0, setTaskAgentId(0, 1));
      ASSERT_EQ(0, setTaskState(0, 2));
      mkdirs("/lwm2m/VZW/config");
      // The values stand on both sides of the limits: 29 and 1801 lie just outside 30 to 1800 and
      // are read as the default 60, and 30 is kept as it is. A want of -1 marks the case where the
      // read itself has to fail.
      struct Dtls {
        std::string file;
        int32_t want;
      } dtls[] = {{u32_file(29), 60}, {u32_file(1801), 60}, {u32_file(30), 30}, {"", -1}};
      for (const Dtls &c : dtls) {
        // The agent's stored value goes back to -1 before each case. The first two cases both want
        // 60, so a value left from the first would otherwise satisfy the stored check of the
        // second.
        setAgentDtlsTimeout(1, -1);
        put_file("/lwm2m/VZW/config/dtls_timeout", c.file);
        int32_t v = 0;
        const int32_t rc = ostrel_lwm2m_cc_get_dtls_timeout(1, &v);
        if (c.want < 0) {
          EXPECT_NE(0, rc) << "an empty file is a read failure";
        } else {
          EXPECT_EQ(0, rc);
          EXPECT_EQ(c.want, v);
          int32_t stored = 0;
          EXPECT_EQ(0, getAgentDtlsTimeout(1, &stored));
          EXPECT_EQ(c.want, stored) << "the agent keeps the value read";
        }
      }
      // Setting is stricter than reading: a value out of range is refused with -2 and not replaced
      // by the default. The upper limit itself, 1800, is accepted and written as 08 07 00 00.
      EXPECT_EQ(-2, ostrel_lwm2m_cc_set_param(1, CARRIER_CFG_DTLS_TIMEOUT, 29));
      EXPECT_EQ(0, ostrel_lwm2m_cc_set_param(1, CARRIER_CFG_DTLS_TIMEOUT, 1800));
      EXPECT_EQ(u32_file(1800), get_file("/lwm2m/VZW/config/dtls_timeout"));
      // One value below the accepted range and one above it; the unknown parameter 7 gets the same
      // -2.
      EXPECT_EQ(-2, ostrel_lwm2m_cc_set_param(1, CARRIER_CFG_POLLING_TIME, 1));
      EXPECT_EQ(-2, ostrel_lwm2m_cc_set_param(1, CARRIER_CFG_POLLING_TIME, 2592001));
      EXPECT_EQ(-2, ostrel_lwm2m_cc_set_param(1, 7, 0));
      EXPECT_EQ(-1, ostrel_lwm2m_cc_set_param(0, CARRIER_CFG_APN_CID, 3)) << "the maker's agent keeps its context";
      EXPECT_EQ(-1, ostrel_lwm2m_cc_get_param(1, CARRIER_CFG_COAP_ACK_TIMEOUT, nullptr));
      EXPECT_TRUE(t.has("Failed to get the current network bearer"));
      // Here 0 is the answer "no" and not a success code: task 5 is reported as invalid in the
      // trace, and agent 2 does not belong to this customer id.
      EXPECT_EQ(0, ostrel_lwm2m_cc_check_task(5, 0));
      EXPECT_EQ(0, ostrel_lwm2m_cc_check_task(2, 1)) << "ATT under the VZW customisation";
      EXPECT_TRUE(t.has("Received an invalid task identifier: 5."));

      // The APN context id is decimal text, not four raw bytes. A line end after the number is
      // accepted, but 300 does not fit the 8-bit result, and "4 5" fails because of what follows
      // the first number.
      struct Cid {
        std::string file;
        int32_t rc;
        uint8_t want;
      } cids[] = {{"3\r\n", 0, 3}, {"abc", -1, 0}, {"300", -1, 0}, {"", -1, 0}, {"4 5", -1, 0}};
      for (const Cid &c : cids) {
        put_file("lwm2m/VZW/config/apnCid_config", c.file);
        uint8_t cid = 0;
        EXPECT_EQ(c.rc, ostrel_lwm2m_cc_load_apn_cid(1, &cid)) << c.file;
        if (c.rc == 0) {
          EXPECT_EQ(c.want, cid);
        }
      }
      EXPECT_TRUE(t.has("Invalid apn context id (-1)"));
      EXPECT_TRUE(t.has("is empty or invalid"));
      // The store writes the number with CR LF behind it, the same form the first case above
      // reads.
      EXPECT_EQ(0, ostrel_lwm2m_cc_store_apn_cid(1, 6));
      EXPECT_EQ("6\r\n", get_file("lwm2m/VZW/config/apnCid_config"));

      // The bootstrap check: CUR/ in use keeps BST/; BST/ without its
      // marker is removed.
      mkdirs("lwm2m/VZW/CUR");
      mkdirs("lwm2m/VZW/BST");
      put_file("lwm2m/VZW/BST/0_0", "x");
      // With CUR/ present this check leaves BST/ alone, so 0_0 is still there for the next check,
      // which removes the folder with its content and returns -100.
      EXPECT_EQ(-3, ostrel_lwm2m_cc_check_bootstrap(1));
      efs_rmdir("lwm2m/VZW/CUR");
      EXPECT_EQ(-100, ostrel_lwm2m_cc_check_bootstrap(1));
      EXPECT_EQ("<missing>", get_file("lwm2m/VZW/BST/0_0"));
      // The check before removed the folder, so it is made again; certifying it sets the marker
      // that lets the last check return 0.
      mkdirs("lwm2m/VZW/BST");
      EXPECT_EQ(0, ostrel_lwm2m_cc_certify_bootstrap(1));
      EXPECT_EQ(0, ostrel_lwm2m_cc_check_bootstrap(1));
    });
  }));
}

// The INI file's keys into the block: the table of cases is the file's
// text and what the block holds after load.
TEST(AgentAppConfig, IniFileThroughTheKeyHandler) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    setCurrentCustId("VZW");
    mkdirs("/lwm2m/VZW");
    agenttest::on_task([&] {
      LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
      ASSERT_NE(nullptr, cfg);
      // The port-like id depends on the task's slot: slot 0 would give 6001 and slot 2 would give
      // 6003.
      EXPECT_EQ(6001u + ostrel_lwm2m_task_slot_get(0), cfg->coapIdV4);
      LwM2MAppConfigBlock *b = cfg->configBlock;
      const char *ini = "/lwm2m/VZW/lwm2m_VZW.ini";
      ostrel_lwm2m_appconfig_load(b, ini);
      EXPECT_EQ(6u, lwm2m_block_get_u32(b, LWM2M_BLOCK_AGENT_ID)) << "no file: the defaults";
      EXPECT_EQ(2, lwm2m_block_get_u8(b, LWM2M_BLOCK_APN_CID));
      EXPECT_FALSE(t.has("Fix task identifier"));

      // Each key tries one conversion: 300 is cut to 8 bits (300 - 256 = 44), "abc" holds no
      // number and leaves 1, "12abc" gives its leading 12, and the CR after ep-1 is not part of
      // the text.
      put_file(ini, "[GENERAL]\nDTLS_MAX_ALERTS=300\nACL_ACTIVE=abc\nSMS_IN_REG=12abc\nEP_NAME=ep-1\r\n"
                    "[SERVER_OBJECT]\nDTLS_ENABLED=0\nDM_LIFETIME=-1\n");
      ostrel_lwm2m_appconfig_load(b, ini);
      EXPECT_EQ(44, lwm2m_block_get_u8(b, LWM2M_BLOCK_DTLS_MAX_ALERTS));
      EXPECT_EQ(1, lwm2m_block_get_u8(b, LWM2M_BLOCK_ACL_ACTIVE));
      EXPECT_EQ(12, lwm2m_block_get_u8(b, LWM2M_BLOCK_SMS_IN_REG));
      EXPECT_STREQ("ep-1", lwm2m_block_text(b, LWM2M_BLOCK_EP_NAME));
      EXPECT_EQ(1, lwm2m_block_get_u8(b, LWM2M_BLOCK_DTLS_ENABLED)) << "a key in the wrong section";
      EXPECT_EQ(0xFFFFFFFFu, lwm2m_block_get_u32(b, LWM2M_BLOCK_DM_LIFETIME)) << "a sign wraps as a 32-bit conversion";
      // The file names no AGENT_ID, yet the block ends with 1 and not with the default 6 seen
      // without a file; the trace line tells of that change.
      EXPECT_TRUE(t.has("Fix task identifier"));
      EXPECT_EQ(1u, lwm2m_block_get_u32(b, LWM2M_BLOCK_AGENT_ID));
      EXPECT_EQ(0u, lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE));

      // AGENT_ID 0 is the maker's agent whatever OPERATOR says; an indented
      // line continues the key before it; a 300-character line is refused
      // whole (its tail is no line of its own); a text longer than its room
      // keeps the default.
      t.clear();
      // The line has 8 + 190 + 15 + 100 = 313 characters, and AGENT_RUN_OUT starts at the 199th,
      // next to the limit. A reader that took the rest of a cut line as a new one could find a key
      // there.
      const std::string smuggled = "EP_NAME=" + std::string(190, 'e') + "AGENT_RUN_OUT=1" + std::string(100, 'z');
      put_file(ini, "[GENERAL]\nAGENT_ID=0\nOPERATOR=VZW\nIDENTITY=first\n  second = x\n" + smuggled +
                        "\nSECRET=" + std::string(70, 's') + "\nAPN_CID=4\nNO_SUCH_KEY=1\n[SECURITY_OBJECT]\nDM_SERVER_SMS_NUM=12 ;3\n");
      ostrel_lwm2m_appconfig_load(b, ini);
      EXPECT_EQ(3u, lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE));
      EXPECT_EQ(3, lwm2m_block_get_u8(b, LWM2M_BLOCK_APN_CID)) << "mode 3 under VZW takes APN_CID_VRK_VZW";
      EXPECT_STREQ("second = x", lwm2m_block_text(b, LWM2M_BLOCK_IDENTITY));
      // The load before left "ep-1" in this same block, so the empty text shows that a load starts
      // again from the defaults.
      EXPECT_STREQ("", lwm2m_block_text(b, LWM2M_BLOCK_EP_NAME));
      EXPECT_EQ(0, lwm2m_block_get_u8(b, LWM2M_BLOCK_AGENT_RUN_OUT)) << "nothing of the long line is read";
      EXPECT_TRUE(t.has("INI line 6 longer than 199 characters refused"));
      EXPECT_STREQ("", lwm2m_block_text(b, LWM2M_BLOCK_SECRET));
      EXPECT_TRUE(t.has("INI value of SECRET longer than 64 characters: default kept"));
      // This key comes after the refused line, the refused value and an unknown key, none of which
      // ends the load.
      EXPECT_STREQ("12", lwm2m_block_text(b, LWM2M_BLOCK_DM_SERVER_SMS_NUM)) << "the library cuts at \" ;\"";
    });
  }));
}

}  // namespace
