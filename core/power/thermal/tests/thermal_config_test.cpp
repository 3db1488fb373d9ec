// The configuration file's grammar and validation over the built-in
// sections: what the threshold monitor is left to run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "parsed_sections.h"
#include "thermal_config.h"

namespace {

// What the sensors and devices managers list in the image.
constexpr char kSensors[][THERMAL_NAME_MAX] = {"tsens_tz_sensor0", "tsens_tz_sensor1", "tsens_tz_sensor2",
                                                "tsens_tz_sensor3", "tsens_tz_sensor4"};
// The number of entries here and in kSensors is passed by hand in Config, so a name added to
// either must change the count there.
constexpr char kDevices[][THERMAL_NAME_MAX] = {"cpu",           "modem_proc_current", "modem_proc",
                                                "cx_min_request", "mx_min_request",     "vdd_restriction",
                                                "modem_cx",       "modem",              "none"};

// Loads one configuration text the way the tests need it: defaults and built-in sections first,
// then the text over them, and validation only if the parse succeeded. The destructor gives back
// the parsed sections.
struct Config {
  setting_list list{};
  int rc = 0;

  explicit Config(std::string text) {
    init_settings(&list);
    thermal_builtin_settings(&list);
    const thermal_names names{kSensors, 5, kDevices, 9};
    std::string buf = text;
    // Pads with zeros to at least the parser's buffer size, and leaves a terminator after a text
    // that is longer than that.
    buf.resize(std::max<size_t>(text.size() + 1, THERMAL_CONFIG_BUF));
    rc = parse_config(&list, buf.data(), (uint32_t)text.size(), &names);
    if (rc == 0) validate_settings(&list);
  }
  ~Config() { free_parsed_sections(list); }
  // A missing section fails the test but yields an empty static record, so the checks that follow
  // do not dereference null.
  const setting_info &at(const char *name) {
    const setting_info *s = find_setting(&list, name);
    EXPECT_NE(s, nullptr) << name;
    static setting_info none;
    return s ? *s : none;
  }
  int count() {
    int n = 0;
    for (setting_info *s = list.list; s; s = s->next) n++;
    return n;
  }
};

// An empty text still goes through the parser and validation, so this also shows that validation
// accepts the built-ins as they are.
TEST(ThermalConfig, BuiltInsRunUnchangedWithoutAFile) {
  Config c("");
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.count(), 5);
  EXPECT_STREQ(c.list.list->desc, "CPU-MONITOR2") << "the list runs newest first";
  const tm_setting &cpu2 = c.at("CPU-MONITOR2").data.tm;
  EXPECT_EQ(cpu2.num_thresholds, 1u);
  EXPECT_EQ(cpu2.t[0].lvl_trig, 99000);
  EXPECT_EQ(cpu2.t[0].actions[0].info, 800000);
  EXPECT_STREQ(cpu2.t[0].actions[0].device, "cpu");
  const setting_info &vdd = c.at("VDD_RSTR_MONITOR-TSENS0");
  EXPECT_TRUE(vdd.data.tm.descending);
  EXPECT_EQ(vdd.data.tm.sampling_period_ms, 1000);
  EXPECT_FALSE(vdd.disable);
}

TEST(ThermalConfig, AFileChangesABuiltInFieldByField) {
  // Only the trigger is named in the text; the clear level, action value and sampling period must
  // keep their built-in values. The section count stays at 5 because the name matches an existing
  // section.
  Config c("[CPU-MONITOR0]\nthresholds 90000\n");
  ASSERT_EQ(c.rc, 0);
  const setting_info &s = c.at("CPU-MONITOR0");
  EXPECT_EQ(s.data.tm.t[0].lvl_trig, 90000);
  EXPECT_EQ(s.data.tm.t[0].lvl_clr, 93000);
  EXPECT_EQ(s.data.tm.t[0].actions[0].info, 1190400);
  EXPECT_EQ(s.data.tm.sampling_period_ms, 100);
  EXPECT_EQ(c.count(), 5);
}

// The text ends without a line feed on purpose, so that the last action_info value is read up to
// the end of the text.
TEST(ThermalConfig, NewSectionsThresholdsActionsAndSorting) {
  Config c(
      "sampling 2000\n"
      "[HOT]\nalgo_type monitor\nsensor tsens_tz_sensor3\n"
      "thresholds 70000 -10000 80000\nthresholds_clr 65000 -5000\n"
      "actions cpu+modem none\naction_info 800000+2 0\n"
      "[COLD]\nalgo_type monitor\nsensor tsens_tz_sensor1\ndescending\nsampling 100\n"
      "thresholds 1000 3000\nthresholds_clr 2000 4000\nactions modem modem\naction_info 1 2");
  ASSERT_EQ(c.rc, 0);
  const setting_info &hot = c.at("HOT");
  EXPECT_STREQ(hot.sensor, "tsens_tz_sensor3");
  // A threshold needs both a trigger and a clear, so the trigger of 80000, which has no clear, is
  // dropped.
  EXPECT_EQ(hot.data.tm.num_thresholds, 2u) << "three triggers, two clears";
  EXPECT_EQ(hot.data.tm.sampling_period_ms, 2000) << "the file's default";
  // Sorted ascending: -10000 (threshold 2, "none" 0) before 70000 (cpu+modem).
  EXPECT_EQ(hot.data.tm.t[0].lvl_trig, -10000);
  EXPECT_EQ(hot.data.tm.t[0].num_actions, 1u);
  EXPECT_STREQ(hot.data.tm.t[0].actions[0].device, "none");
  // Sorting moves a threshold's actions along with its trigger. Devices and values joined by +
  // pair up by position: cpu with 800000, modem with 2.
  EXPECT_EQ(hot.data.tm.t[1].lvl_trig, 70000);
  ASSERT_EQ(hot.data.tm.t[1].num_actions, 2u);
  EXPECT_STREQ(hot.data.tm.t[1].actions[1].device, "modem");
  EXPECT_EQ(hot.data.tm.t[1].actions[0].info, 800000);
  EXPECT_EQ(hot.data.tm.t[1].actions[1].info, 2);

  const setting_info &cold = c.at("COLD");
  // The section asks for 100 and gets 250, the lowest period a file can set here; the built-in
  // CPU-MONITOR0 keeps its 100.
  EXPECT_EQ(cold.data.tm.sampling_period_ms, 250);
  EXPECT_EQ(cold.data.tm.t[0].lvl_trig, 3000) << "descending: highest first";
  // The trigger of 1000 was written first and sorts last, and its action value of 1 goes with it.
  EXPECT_EQ(cold.data.tm.t[1].actions[0].info, 1) << "the last value, with no line end, is read";
  EXPECT_FALSE(cold.disable);
}

// Each row spoils or changes one section and expects either that section disabled or only the
// offending line ignored.
TEST(ThermalConfig, BadSectionsAreDisabledOrIgnoredAndTheRestRuns) {
  struct Case {
    const char *text, *section;
    bool disabled;
    int algo;
  } cases[] = {
      {"[A]\nsensor tsens_tz_sensor0\nalgo_type monitor\n", "A", false, ALGO_UNSET},  // algo_type not first
      {"[A]\nalgo_type fuzzy\n", "A", true, ALGO_UNKNOWN},
      {"[A]\nalgo_type monitor\nsensor tsens_tz_sensor9\nthresholds 1\n", "A", true, ALGO_MONITOR},
      {"[A]\nalgo_type monitor\nsensor tsens_tz_sensor0\n", "A", true, ALGO_MONITOR},  // no thresholds
      {"[A]\nalgo_type monitor\nthresholds\n", "A", true, ALGO_MONITOR},
      {"[CPU-MONITOR1]\ndisable 1\n", "CPU-MONITOR1", true, ALGO_MONITOR},
      {"[CPU-MONITOR1]\ndisable 0\n", "CPU-MONITOR1", false, ALGO_MONITOR},
      {"[CPU-MONITOR1]\n# a note\nsampling 500\n", "CPU-MONITOR1", false, ALGO_MONITOR},
      {"[CPU-MONITOR1]\nsampling 500 600\n", "CPU-MONITOR1", true, ALGO_MONITOR},
      {"[A]\nalgo_type pid\ndevice nowhere\n", "A", true, ALGO_PID},
      {"[A]\nalgo_type ss\ndevice cpu\ntime_constant -4\n", "A", false, ALGO_SS},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    Config c(k.text);
    // A bad section is not a parse error: the parse still returns 0 and the fault shows only in
    // that section's disable flag.
    ASSERT_EQ(c.rc, 0);
    const setting_info &s = c.at(k.section);
    EXPECT_EQ((bool)s.disable, k.disabled);
    EXPECT_EQ(s.algo_type, k.algo);
    EXPECT_FALSE(c.at("CPU-MONITOR2").disable) << "other sections run on";
  }
  // The negative time constant is stored as 0 and, as the last row above shows, does not disable
  // the section.
  Config ss("[A]\nalgo_type ss\ndevice cpu\ntime_constant -4\n");
  EXPECT_EQ(ss.at("A").data.ss.time_constant, 0);
  // A comment line inside a section is passed over above; here the same setting without it is
  // checked for its value.
  Config later("[CPU-MONITOR1]\nsampling 500\n");
  EXPECT_EQ(later.at("CPU-MONITOR1").data.tm.sampling_period_ms, 500);
}

// Unlike a bad value inside a section, these texts make the whole parse return -14, even when a
// good section came first.
TEST(ThermalConfig, GlobalErrorsAndAMissingBracketEndTheParse) {
  for (const char *text : {"[CPU-MONITOR0\nthresholds 1\n", "debug", "sampling 300\n[A]\nalgo_type monitor\n[B"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Config(text).rc, -14);
  }
  // With a line feed after it, debug is accepted, the unknown line is skipped and the global
  // period of 100 is raised to 250.
  Config c("debug\nsampling 100\nbogus line here\n");
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.list.debug, 1);
  EXPECT_EQ(c.list.sample_period_ms, 250);
}

TEST(ThermalConfig, OnlyTheBufferIsParsed) {
  // A section header past the 2047th byte is never seen.
  std::string text = "[CPU-MONITOR0]\nthresholds 90000\n";
  // Line feeds fill the text up to THERMAL_CONFIG_BUF - 1 characters, so the next header starts
  // just past what the parser reads and its disable must have no effect.
  text += std::string(THERMAL_CONFIG_BUF - 1 - text.size(), '\n');
  text += "[CPU-MONITOR1]\ndisable 1\n";
  Config c(text);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.at("CPU-MONITOR0").data.tm.t[0].lvl_trig, 90000);
  EXPECT_FALSE(c.at("CPU-MONITOR1").disable);
}

}  // namespace
