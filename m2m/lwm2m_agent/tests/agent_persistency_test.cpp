// The persistence checks at start on the booted image: which of the
// maker's ("VRK") and the operator's ("VZW") persisted trees a firmware
// update or a factory reset removes, the commit of a pending status file
// with its CUR_DM/, and the MSISDN kept for the change check.
#include <string>
#include <vector>

#include "agent_harness.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_persistency.h"

namespace {

using agenttest::get_file;
using agenttest::mkdirs;
using agenttest::put_file;

bool present(const std::string &path) { return get_file(path) != "<missing>"; }

// Both clients with a working tree each, the shared customisation and
// the markers of one case.
void lay(const std::vector<std::string> &markers, const std::string &vzw_sts = "") {
  for (const char *c : {"VRK", "VZW"}) {
    for (const char *t : {"CUR", "BST", "DEF"}) {
      mkdirs(std::string("lwm2m/") + c + "/" + t);
      put_file(std::string("lwm2m/") + c + "/" + t + "/0_0", "0_0=x\r\n");
    }
  }
  mkdirs("lwm2m/custom");
  put_file("lwm2m/custom/c", "c");
  if (!vzw_sts.empty()) put_file("lwm2m/VZW/0_0_STS", vzw_sts);
  for (const std::string &m : markers) put_file(m, "");
}

void wipe() {
  for (const char *c : {"VRK", "VZW"}) ostrel_lwm2m_utils_files_removeDirFromEfs((std::string("lwm2m/") + c).c_str());
  ostrel_lwm2m_utils_files_removeDirFromEfs("lwm2m/custom");
  ostrel_lwm2m_utils_files_remove("lwm2m/fwUpdated");
}

TEST(AgentPersistency, FirmwareUpdateAndFactoryResetMarkersDecideWhatIsCleaned) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::on_task([] {
    struct Case {
      const char *name;
      std::vector<std::string> markers;
      std::string vzw_sts;
      bool vrk_cleaned, vzw_cleaned, custom_gone;
    } cases[] = {
        {"global update", {"lwm2m/fwUpdated"}, "", true, true, true},
        {"global update, VZW keeps its inserted server", {"lwm2m/fwUpdated"}, "0_0=coaps://h\r\n1_0=0\r\n", true, false,
         true},
        {"VZW's own update", {"lwm2m/VZW/fwUpdated"}, "", false, true, true},
        {"VZW factory reset", {"lwm2m/VZW/factoryReset"}, "", false, true, false},
        {"VRK factory reset", {"lwm2m/VRK/factoryReset"}, "", true, false, true},
        {"no marker", {}, "", false, false, false},
    };
    for (const Case &c : cases) {
      lay(c.markers, c.vzw_sts);
      EXPECT_EQ(0, ostrel_lwm2m_utils_check_files_after_reboot("VZW")) << c.name;
      EXPECT_EQ(!c.vrk_cleaned, present("lwm2m/VRK/CUR/0_0")) << c.name;
      EXPECT_EQ(!c.vrk_cleaned, present("lwm2m/VRK/BST/0_0")) << c.name;
      EXPECT_EQ(!c.vzw_cleaned, present("lwm2m/VZW/CUR/0_0")) << c.name;
      EXPECT_EQ(!c.vzw_cleaned, present("lwm2m/VZW/BST/0_0")) << c.name;
      EXPECT_TRUE(present("lwm2m/VRK/DEF/0_0") && present("lwm2m/VZW/DEF/0_0")) << c.name << ": DEF/ always stays";
      EXPECT_EQ(!c.custom_gone, present("lwm2m/custom/c")) << c.name;
      for (const std::string &m : c.markers) EXPECT_FALSE(present(m)) << c.name << ": " << m;
      wipe();
    }
    EXPECT_EQ(-2, ostrel_lwm2m_utils_check_files_after_reboot(nullptr));
    });
  }));
}

TEST(AgentPersistency, APendingStatusFileIsCommittedWithItsDmTree) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::on_task([] {
    lay({});
    put_file("lwm2m/VZW/0_0_STS", "old");
    put_file("lwm2m/VZW/0_0_STS_NC", "0_0=coaps://dm\r\n1_0=0\r\n");
    mkdirs("lwm2m/VZW/CUR_DM");
    put_file("lwm2m/VZW/CUR_DM/0_0", "0_0=coaps://dm\r\n");
    // VRK: a CUR_DM/ without its status file is dropped, CUR/ stays.
    mkdirs("lwm2m/VRK/CUR_DM");
    put_file("lwm2m/VRK/CUR_DM/0_0", "stray");
    EXPECT_EQ(0, ostrel_lwm2m_utils_sts_clean_fs("VZW"));
    EXPECT_EQ("0_0=coaps://dm\r\n1_0=0\r\n", get_file("lwm2m/VZW/0_0_STS"));
    EXPECT_FALSE(present("lwm2m/VZW/0_0_STS_NC"));
    EXPECT_EQ("0_0=coaps://dm\r\n", get_file("lwm2m/VZW/CUR/0_0"));
    EXPECT_FALSE(present("lwm2m/VZW/BST/0_0"));
    EXPECT_FALSE(present("lwm2m/VZW/CUR_DM/0_0"));
    EXPECT_FALSE(present("lwm2m/VRK/CUR_DM/0_0"));
    EXPECT_EQ("0_0=x\r\n", get_file("lwm2m/VRK/CUR/0_0"));
    uint8_t keep = 9;
    EXPECT_EQ(0, ostrel_lwm2m_utils_sts_keep_check("VZW", &keep));
    EXPECT_EQ(1, keep);
    EXPECT_EQ(0, ostrel_lwm2m_utils_sts_keep_check("VRK", &keep));
    EXPECT_EQ(0, keep);
    EXPECT_EQ(-2, ostrel_lwm2m_utils_sts_clean_fs(nullptr));
    wipe();
    });
  }));
}

TEST(AgentPersistency, TheMsisdnIsKeptAndAChangeSeen) {
  EXPECT_EQ(0, agenttest::boot([] {
    initTaskTable();
    agenttest::on_task([] {
    mkdirs("lwm2m/VZW/config");
    uint8_t changed = 0;
    EXPECT_EQ(0, ostrel_lwm2m_utils_is_msisdn_changed("VZW", 0, &changed));
    EXPECT_EQ(1, changed) << "no MSISDN kept yet";
    const std::string kept = get_file("lwm2m/VZW/config/MSISDN");
    EXPECT_NE("<missing>", kept);
    EXPECT_EQ(0, ostrel_lwm2m_utils_is_msisdn_changed("VZW", 0, &changed));
    EXPECT_EQ(0, changed);
    put_file("lwm2m/VZW/config/MSISDN", kept + "9");
    EXPECT_EQ(0, ostrel_lwm2m_utils_is_msisdn_changed("VZW", 0, &changed));
    EXPECT_EQ(1, changed);
    EXPECT_EQ(kept, get_file("lwm2m/VZW/config/MSISDN"));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_check_msisdn_change(5));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_remove_custom_dir(2, 1));
    // The check at start, on one read of the SIM: the same MSISDN keeps
    // the working tree, another one cleans it.
    lay({});
    EXPECT_EQ(0, ostrel_lwm2m_utils_check_msisdn_change_now(1));
    EXPECT_TRUE(present("lwm2m/VZW/CUR/0_0"));
    put_file("lwm2m/VZW/config/MSISDN", kept + "9");
    EXPECT_EQ(0, ostrel_lwm2m_utils_check_msisdn_change_now(1));
    EXPECT_FALSE(present("lwm2m/VZW/CUR/0_0")) << "a new MSISDN cleans the persisted tree";
    EXPECT_EQ(kept, get_file("lwm2m/VZW/config/MSISDN"));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_check_msisdn_change_now(5));
    wipe();
    });
  }));
}

}  // namespace
