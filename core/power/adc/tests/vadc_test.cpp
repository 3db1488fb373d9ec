// The voltage ADC driver against the ADC model behind the SPMI arbiter:
// the world's values come back through the scaling, retried reads, and the
// channel lookups; and the front driver over it, through the framework.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "DDIAdc.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "hw/vadc.h"
#include "kernel_harness.h"
#include "npa.h"
#include "run/control.h"
#include "vadc.h"
#include "zelt_boot.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&adc_dal_driver};
const DalDriverList kDriverList{1, kDrivers};

void in_kernel(const std::function<void()> &body) {
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  hw_vadc_attach_alone();
  ASSERT_EQ(ktest::run_in_kernel([&] {
              ASSERT_EQ(vadc_init(), 0);
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kDriverList), 0);
              body();
            }),
            0);
}

int32_t read(const char *name) {
  vadc_result r{};
  EXPECT_EQ(vadc_read_channel((uint32_t)vadc_get_channel(name), &r), 0) << name;
  EXPECT_EQ(r.status, VADC_RESULT_VALID);
  return r.physical;
}

TEST(Vadc, TheWorldsValuesReadBackThroughTheScaling) {
  in_kernel([] {
    const struct {
      const char *set, *channel;
      int32_t want, tolerance;
    } cases[] = {
        {"adc set vbatt 3550", "VBATT", 3550, 1},       {"adc set vbatt 2300", "VBATT", 2300, 1},
        {"adc set vph_pwr 4800", "VPH_PWR", 4800, 1},   {"adc set pmic_therm 25000", "PMIC_THERM", 25000, 40},
        {"adc set pmic_therm -30000", "PMIC_THERM", -30000, 40}, {"adc set batt_id 47000", "BATT_ID", 47000, 10},
        // Thermistors: the crystal's in 1/1024 degrees, the amplifier's in
        // whole degrees (its table's points are 5 degrees apart).
        {"adc set xo_therm 25000", "XO_THERM", 25600, 30},       {"adc set xo_therm -20000", "XO_THERM", -20480, 60},
        {"adc set xo_therm 85000", "XO_THERM", 87040, 120},      {"adc set pa_therm 25000", "PA_THERM", 25, 0},
        {"adc set pa_therm 62000", "PA_THERM", 62, 1},           {"adc set pa_therm -60000", "PA_THERM", -40, 0},
        {"adc set pa_therm 150000", "PA_THERM", 125, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.set);
      ASSERT_NE(control::execute(c.set).find("\"ok\":true"), std::string::npos);
      EXPECT_NEAR(read(c.channel), c.want, c.tolerance);
    }
    for (const char *bad : {"adc set vbatt 6000", "adc set batt_id x", "adc set xo 1", "adc get"})
      EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos) << bad;
  });
}

// A read holds the CPU latency at 1 us through the client "VADC" and drops
// it afterwards; reads made before the latency resource exists run
// without the vote.
std::vector<npa_resource_state> g_latency_states;
npa_resource_state record_latency(npa_resource *, npa_client *, npa_resource_state state) {
  g_latency_states.push_back(state);
  return state;
}

TEST(Vadc, AReadHoldsTheCpuLatencyVote) {
  in_kernel([] {
    npa_init();
    control::execute("adc set vbatt 3700");
    EXPECT_NEAR(read("VBATT"), 3700, 1) << "no latency resource yet";
    static npa_resource_definition res[1] = {
        {"/core/cpu/latency/usec", "usec", 0xFFFFFFFFu, &npa_min_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
    static npa_node_definition node = {"/node/core/cpu/latency/usec", record_latency, 0, nullptr, 0, nullptr, 1, res};
    npa_define_node(&node, nullptr, nullptr, nullptr);
    ASSERT_TRUE(npa_resource_available("/core/cpu/latency/usec"));
    g_latency_states.clear();
    EXPECT_NEAR(read("VBATT"), 3700, 1);
    ASSERT_GE(g_latency_states.size(), 2u);
    EXPECT_EQ(g_latency_states[g_latency_states.size() - 2], 1u);
    EXPECT_EQ(g_latency_states.back(), 0u) << "the vote is dropped after the read: no request left";
    npa_query_result q{};
    ASSERT_EQ(NPA_QUERY_SUCCESS, npa_query_by_name("/core/cpu/latency/usec", NPA_QUERY_CURRENT_STATE, &q));
    EXPECT_EQ(0u, q.data.state);
  });
}

// In interrupt mode a conversion waits for the peripheral's end-of-
// conversion interrupt and reads the right value; a conversion that never
// ends is a timeout after the maximum polling time, not a hang.
TEST(Vadc, InterruptModeWaitsForTheEndOfConversion) {
  in_kernel([] {
    ASSERT_EQ(vadc_use_eoc_interrupt(), 0);
    control::execute("adc set vbatt 3300");
    EXPECT_NEAR(read("VBATT"), 3300, 1);
    vadc_event ev[VADC_EVENTS] = {};
    const uint32_t n = vadc_events(ev, VADC_EVENTS);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(ev[n - 3].kind, (uint32_t)VADC_EV_INTERRUPT);
    EXPECT_EQ(ev[n - 2].kind, (uint32_t)VADC_EV_EOC);
    EXPECT_EQ(ev[n - 1].kind, (uint32_t)VADC_EV_RESULT);
    control::execute("adc stall on");
    vadc_result r{};
    EXPECT_EQ(vadc_read_channel((uint32_t)vadc_get_channel("VBATT"), &r), -1);
    EXPECT_EQ(r.status, VADC_RESULT_INVALID);
    control::execute("adc stall off");
    EXPECT_NEAR(read("VBATT"), 3300, 1);
  });
}

// At start the GPIOs that carry a channel (the amplifier's thermistor,
// the crystal's ranges) become static analog inputs and the spare one is
// left alone; a GPIO that cannot be set up fails the start.
std::vector<uint32_t> g_gpios;

// The GPIO set-up hook is the service's, kept over the case: each case
// leaves the start's default (no hook) behind it.
class VadcGpio : public ::testing::Test {
 protected:
  void TearDown() override {
    vadc_set_static_gpio_config(nullptr);
    g_gpios.clear();
  }
};

TEST_F(VadcGpio, TheStartSetsUpTheGpiosThatCarryAChannel) {
  vadc_set_static_gpio_config([](uint32_t pmic, uint32_t gpio) {
    g_gpios.push_back(pmic * 100 + gpio);
    return 0;
  });
  in_kernel([] { EXPECT_EQ(g_gpios, (std::vector<uint32_t>{1, 2})); });
}

TEST_F(VadcGpio, AGpioThatCannotBeSetUpFailsTheStart) {
  vadc_set_static_gpio_config([](uint32_t, uint32_t gpio) { return gpio == 2 ? 23 : 0; });
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  hw_vadc_attach_alone();
  ASSERT_EQ(ktest::run_in_kernel([] {
              EXPECT_EQ(vadc_init(), -1);
              vadc_event ev[VADC_EVENTS] = {};
              const uint32_t n = vadc_events(ev, VADC_EVENTS);
              ASSERT_GE(n, 1u);
              EXPECT_STREQ(ev[n - 1].text, "VAdc - failed to configure static GPIO");
              vadc_result r{};
              EXPECT_EQ(vadc_read_channel(0, &r), -1);
              EXPECT_EQ(r.status, VADC_RESULT_INVALID);
            }),
            0);
}

TEST(Vadc, ReadsAreTriedFiveTimes) {
  in_kernel([] {
    control::execute("adc set vbatt 3700");
    const uint32_t vbatt = (uint32_t)vadc_get_channel("VBATT");
    vadc_result r{};
    hw_spmi_fail_next_reads(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 4);
    EXPECT_EQ(vadc_read_channel(vbatt, &r), 0);
    EXPECT_NEAR(r.physical, 3700, 1);
    // The ring tells the story: requested, four retries, the end, the result.
    vadc_event ev[7] = {};
    ASSERT_EQ(vadc_events(ev, 7), 7u);
    EXPECT_EQ(ev[0].kind, (uint32_t)VADC_EV_REQUEST);
    EXPECT_EQ(ev[0].channel, (int32_t)vbatt);
    for (int i = 1; i <= 4; i++) EXPECT_STREQ(ev[i].text, "VAdc - SPMI read failed, try again") << i;
    EXPECT_EQ(ev[5].kind, (uint32_t)VADC_EV_EOC);
    EXPECT_EQ(ev[6].kind, (uint32_t)VADC_EV_RESULT);
    EXPECT_EQ(ev[6].result.physical, r.physical);
    EXPECT_LE(ev[0].timestamp, ev[6].timestamp);
    hw_spmi_fail_next_reads(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 5);
    EXPECT_EQ(vadc_read_channel(vbatt, &r), -1);
    EXPECT_EQ(r.status, VADC_RESULT_INVALID);
    ASSERT_EQ(vadc_events(ev, 1), 1u);
    EXPECT_STREQ(ev[0].text, "VAdc - SPMI read failed repeatedly");
    hw_spmi_fail_next(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 1);  // a write fails at once
    EXPECT_EQ(vadc_read_channel(vbatt, &r), -1);
    ASSERT_EQ(vadc_events(ev, 2), 2u);
    EXPECT_EQ(ev[0].kind, (uint32_t)VADC_EV_REQUEST);
    EXPECT_STREQ(ev[1].text, "VAdc - SPMI write failed");
    EXPECT_NEAR(read("VBATT"), 3700, 1);
    // A conversion that never ends is given up at the polling bound, and
    // the next one works again.
    ASSERT_NE(control::execute("adc stall on").find("\"stalled\":true"), std::string::npos);
    EXPECT_EQ(vadc_read_channel(vbatt, &r), -1);
    EXPECT_EQ(r.status, VADC_RESULT_INVALID);
    ASSERT_EQ(vadc_events(ev, 1), 1u);
    EXPECT_STREQ(ev[0].text, "VAdc - conversion timed out");
    control::execute("adc stall off");
    EXPECT_NEAR(read("VBATT"), 3700, 1);
  });
}

// The averaged crystal channel reads the medium range; past its upper
// limit the high range, taken whole from the high limit on and blended
// with the medium one below it; the codes of a blend are the two means.
TEST(Vadc, AveragedChannelPicksAndBlendsItsRanges) {
  in_kernel([] {
    const uint32_t avg = (uint32_t)vadc_get_channel("XO_THERM_GPS");
    const auto code_of = [](const char *name) {
      vadc_result r{};
      EXPECT_EQ(vadc_read_channel((uint32_t)vadc_get_channel(name), &r), 0) << name;
      return r.code;
    };
    const struct {
      const char *set;
      bool low, med, high;  // the ranges the result is made of
    } cases[] = {
        {"adc set xo_therm 25000", false, true, false},  {"adc set xo_therm 15100", false, true, false},
        {"adc set xo_therm 36000", false, true, true},   {"adc set xo_therm 50000", false, false, true},
        {"adc set xo_therm 10000", true, true, false},   {"adc set xo_therm -10000", true, false, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.set);
      control::execute(c.set);
      vadc_result r{};
      ASSERT_EQ(vadc_read_channel(avg, &r), 0);
      EXPECT_EQ(r.status, VADC_RESULT_VALID);
      uint32_t sum = 0, n = 0;
      if (c.low) sum += code_of("XO_THERM_GPS_LOW"), n++;
      if (c.med) sum += code_of("XO_THERM_GPS_MED"), n++;
      if (c.high) sum += code_of("XO_THERM_GPS_HIGH"), n++;
      EXPECT_EQ(r.code, sum / n);
      vadc_result med{};
      vadc_read_channel((uint32_t)vadc_get_channel("XO_THERM_GPS_MED"), &med);
      EXPECT_NEAR(r.physical, med.physical, 200);  // every range reads the same temperature
    }
  });
}

TEST(Vadc, ChannelNamesAndScalingLimits) {
  EXPECT_EQ(vadc_get_channel("VBAT"), -1);
  EXPECT_EQ(vadc_get_channel("VBATT_"), -1);
  EXPECT_EQ(vadc_get_channel(nullptr), -1);
  EXPECT_NE(vadc_get_channel("XO_THERM"), vadc_get_channel("XO_THERM_GPS"));
  EXPECT_EQ(vadc_get_channel("XO_THERM_GP"), -1);
  EXPECT_EQ(vadc_get_channel("PA_THERM1"), -1);
  vadc_result r{};
  EXPECT_EQ(vadc_read_channel(vadc_get_channel_count(), &r), -1);
  EXPECT_EQ(r.status, VADC_RESULT_BAD_CHANNEL);
  // The amplifier's thermistor: 100 kOhm (half scale under its pull-up) is
  // 25 degrees; an open one (full scale) or 4251 kOhm and above is -40.
  const uint32_t pa = (uint32_t)vadc_get_channel("PA_THERM");
  vadc_scale_result(pa, HW_VADC_FULL_SCALE / 2, &r);
  EXPECT_EQ(r.physical, 25);
  vadc_scale_result(pa, HW_VADC_FULL_SCALE, &r);
  EXPECT_EQ(r.physical, -40);
  vadc_scale_result(pa, HW_VADC_FULL_SCALE * 4251 / 4351 + 1, &r);
  EXPECT_EQ(r.physical, -40);
  vadc_scale_result(pa, 0, &r);
  EXPECT_EQ(r.physical, 125);
  const uint32_t id = (uint32_t)vadc_get_channel("BATT_ID");
  vadc_scale_result(id, HW_VADC_FULL_SCALE, &r);
  EXPECT_EQ(r.physical, INT_MAX);
  EXPECT_EQ(r.percent, 65535u);
  vadc_scale_result(id, HW_VADC_FULL_SCALE / 2, &r);
  EXPECT_EQ(r.physical, 100000);  // half scale: the resistor equals the pull-up
  vadc_scale_result((uint32_t)vadc_get_channel("VBATT"), HW_VADC_FULL_SCALE, &r);
  EXPECT_EQ(r.physical, 5625);
  EXPECT_EQ(r.microvolts, 5625000u);
}

}  // namespace

namespace {

TEST(AdcFront, ChannelsByNameReadThroughTheFramework) {
  in_kernel([] {
    DalDeviceHandle *h = nullptr;
    DalDeviceHandle *newer = nullptr;
    EXPECT_NE(DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, 0x00050000u, &newer), 0);  // another major version
    ASSERT_EQ(DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &h), 0);
    control::execute("adc set pa_therm 25000");
    AdcInputPropertiesType pa{}, gps{};
    ASSERT_EQ(DalAdc_GetChannel(h, "PA_THERM", &pa), 0);
    ASSERT_EQ(DalAdc_GetChannel(h, "XO_THERM_GPS", &gps), 0);
    EXPECT_EQ(gps.channel, (uint32_t)vadc_get_channel("XO_THERM_GPS"));
    for (const char *unknown : {"PA_THERM1", "XO_THERM_GP", "", "vbatt"})
      EXPECT_EQ(DalAdc_GetChannel(h, unknown, &pa), -1) << unknown;
    // A length that does not end the name where it ends is refused.
    EXPECT_EQ(h->table[ADC_SLOT_GET_CHANNEL]((uintptr_t)h, (uintptr_t) "PA_THERM", 4, (uintptr_t)&pa), -1);
    ASSERT_EQ(DalAdc_GetChannel(h, "PA_THERM", &pa), 0);
    AdcResultType r{};
    EXPECT_EQ(DalAdc_ReadChannel(h, &pa, &r), 0);
    EXPECT_EQ(r.status, ADC_RESULT_VALID);
    EXPECT_EQ(r.physical, 25);
    const struct {
      AdcInputPropertiesType p;
      int32_t want;
    } bad[] = {{{1, 0}, ADC_ERR_BAD_DEVICE}, {{0, vadc_get_channel_count()}, ADC_ERR_BAD_CHANNEL}};
    for (const auto &b : bad) EXPECT_EQ(DalAdc_ReadChannel(h, &b.p, &r), b.want);
    EXPECT_EQ(DalAdc_ReadChannel(h, nullptr, &r), ADC_ERR_NULL);
    EXPECT_EQ(DalAdc_ReadChannel(h, &pa, nullptr), ADC_ERR_NULL);
    // A failed conversion is a failed read, its status invalid.
    hw_spmi_fail_next_reads(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 5);
    EXPECT_EQ(DalAdc_ReadChannel(h, &pa, &r), -1);
    EXPECT_EQ(r.status, ADC_RESULT_INVALID);
    // The front driver's own ring: each read that reached the device, asked
    // then answered (refused arguments never get there).
    adc_event ev[ADC_EVENTS + 1] = {};
    ASSERT_EQ(adc_events(ev, ADC_EVENTS + 1), 4u);
    EXPECT_EQ(ev[0].kind, (uint32_t)ADC_EV_REQUEST);
    EXPECT_EQ(ev[0].channel, pa.channel);
    EXPECT_EQ(ev[1].kind, (uint32_t)ADC_EV_RESULT);
    EXPECT_EQ(ev[1].rc, 0);
    EXPECT_EQ(ev[1].result.physical, 25);
    EXPECT_EQ(ev[3].rc, -1);
    EXPECT_EQ(ev[3].result.status, ADC_RESULT_INVALID);
    EXPECT_LE(ev[0].timestamp, ev[3].timestamp);
    EXPECT_EQ(adc_events(ev, 1), 1u);
    EXPECT_EQ(ev[0].rc, -1) << "the newest";
    EXPECT_EQ(DAL_DeviceDetach(h), 0);
  });
}

}  // namespace
