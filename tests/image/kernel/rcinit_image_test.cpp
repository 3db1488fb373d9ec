// The image's start-up table through the kernel's look-ups, and the image
// booted with its stand-ins from that table and shut down again.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "image_parts.h"
#include "in_process_image.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_harness.h"
#include "rcinit_tables.h"

using rctest::console_at;
using rctest::console_count;

namespace {

// ---- look-ups over the image's table ----------------------------------------

TEST(RcinitLookup, PrioritiesStacksAndGroupsByWholeNameIgnoringCase) {
  struct Case {
    const char *name;
    int16_t prio;
    uint32_t stksz;
    uint32_t group;
  } cases[] = {
      {"fs", 145, 8192, 0},
      {"FS", 145, 8192, 0},
      {"rcinit", 71, 6144, 0},
      {"RCINIT_Worker", 70, 6144, 0},
      {"timer", 11, 4096, 0},       // owner-started: never started by the walker
      {"dsr_isr_0", 4, 2048, 0},
      {"diag", 226, 16384, 1},
      {"m2m_app", 230, 6144, 7},
      {"dsm", RCINIT_NULL_PRIO, 0, 0},  // an init function
      {"dcvs", RCINIT_NULL_PRIO, 0, 6},
      {"f", 0, 0, RCINIT_GROUP_NONE},  // a prefix of "fs"
      {"fsx", 0, 0, RCINIT_GROUP_NONE},
      {"no_such_task", 0, 0, RCINIT_GROUP_NONE},
      {"", 0, 0, RCINIT_GROUP_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rcinit_lookup_prio(c.name), c.prio);
    EXPECT_EQ(rcinit_lookup_stksz(c.name), c.stksz);
    EXPECT_EQ(rcinit_lookup_group(c.name), c.group);
  }
  EXPECT_EQ(rcinit_lookup(nullptr), nullptr);
  EXPECT_EQ(rcinit_lookup_prio(nullptr), 0);
  EXPECT_EQ(rcinit_lookup_group(nullptr), RCINIT_GROUP_NONE);
}

TEST(RcinitLookup, EveryEntryIsFoundByItsNameInCapitalsWithItsHash) {
  const rcinit_tables *t = rcinit_tables_current();
  ASSERT_GT(t->lookup_count, 100u);
  EXPECT_EQ(t->lookup[t->lookup_count - 1].name, nullptr);
  for (uint32_t i = 0; i + 1 < t->lookup_count; i++) {
    std::string upper = t->lookup[i].name;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    SCOPED_TRACE(upper);
    EXPECT_EQ(rcinit_lookup(upper.c_str()), t->lookup[i].info);
    EXPECT_EQ(t->lookup[i].info->hash, rcinit_elf_hash(t->lookup[i].name));
  }
  EXPECT_EQ(rcinit_lookup("fs")->hash, 0x6D3u);
  EXPECT_EQ(rcinit_lookup("rcinit_startup")->entry.init, nullptr);  // placeholder entry
}

TEST(RcinitLookup, TaskBlocksOnlyForTaskEntries) {
  EXPECT_NE(rcinit_task_block("timer"), nullptr);
  EXPECT_NE(rcinit_task_block("diag"), rcinit_task_block("timer"));
  EXPECT_EQ(rcinit_task_block("dsm"), nullptr);
  EXPECT_EQ(rcinit_task_block("nothing"), nullptr);
}

// ---- the image's own table ----------------------------------------------------------

TEST(RcinitImage, AllGroupsStartAndEveryStandInAcknowledgesTermination) {
  uint32_t defines = 0;
  rcinit_status st{};
  int code = testsupport::run_in_process_image([&] {
    defines = rcevt_getcount_name("rci:define");
    st = rcinit_status_get();
  });
  EXPECT_EQ(code, 0);
  // Every walker-started task of the table hand-shook: 21 of them.
  EXPECT_EQ(defines, 21u);
  EXPECT_EQ(st.all_groups_done, 1u);
  EXPECT_EQ(st.state, RCINIT_STATE_RUNNING);
  EXPECT_EQ(console_count("function enter group"), console_count("function exit group"));
  EXPECT_NE(console_at("task begins group 7 task_hash"), std::string::npos);
  // The orderly shutdown found every task that asked to be told
  // acknowledging in time: no group limit and no bailout expired.
  EXPECT_EQ(console_count("group timer expire"), 0u);
  EXPECT_EQ(console_count("bailout timer expire"), 0u);
  EXPECT_NE(console_at("terminate end group 0"), std::string::npos);
  EXPECT_NE(console_at("termination ends 0"), std::string::npos);
}

// The termination settings are the image's device configuration: its
// entry "tms_rcinit" read through the property service before the walk,
// and the shutdown runs with them.
TEST(RcinitImage, TerminationSettingsComeFromTheImagesDeviceConfiguration) {
  struct Read {
    const char *entry, *property;
    int found;
    uint32_t value;
  };
  std::vector<Read> reads = {
      {"tms_rcinit", "rcinit_term_timeout", 1, 8500},
      {"tms_rcinit", "rcinit_term_timeout_group_7", 1, 5000},
      {"tms_rcinit", "rcinit_term_timeout_group_3", 1, 250},
      {"tms_rcinit", "rcinit_term_latency_enable", 1, 0},
      {"tms_rcinit", "rcinit_term_no_such", 0, 0},
      {"tms_none", "rcinit_term_timeout", 0, 0},
      {"ChipInfo", "chip_id", 0, 0},  // a text, not a 32-bit value
  };
  uint32_t in_force = 0;
  int code = testsupport::run_in_process_image([&] {
    for (Read &r : reads) {
      uint32_t v = 0;
      EXPECT_EQ(image_devcfg_u32(r.entry, r.property, &v), r.found) << r.entry << " " << r.property;
      if (r.found) {
        EXPECT_EQ(v, r.value) << r.property;
      }
    }
    in_force = rcinit_term_timeout_set(RCINIT_TERM_TIMEOUT_DEFAULT_MS);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(in_force, 8500u);
  EXPECT_NE(console_at("bailout timer set 8500"), std::string::npos);
  EXPECT_NE(console_at("group timer set 5000 group 7"), std::string::npos);
}

}  // namespace
