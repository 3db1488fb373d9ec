// The objects of the module's connectivity, position and identities
// through their handlers on a client of the booted image: what each
// answers, what it refuses, and the values they compute.
#include <vector>

#include "host_wait.h"
#include "modem/modem_control.h"
#include "objects_harness.h"
#include "ostrel_lwm2m_gnss.h"
#include "ostrel_lwm2m_os.h"
#include "run/control.h"

namespace {

using objtest::as;
using objtest::bytes;
using objtest::execute;
using objtest::read;
using objtest::write;

// The collector's arithmetic: the message reference wraps at 256, a
// period runs in intervals of at most 180 s.
TEST(ConnStatsObject, SmsCountAcrossTheWrapAndCollectionIntervals) {
  struct Sms {
    uint32_t last, current, delta;
  };
  for (const Sms &k : {Sms{250, 3, 9}, Sms{3, 3, 0}, Sms{0, 255, 255}, Sms{255, 0, 1}})
    EXPECT_EQ(k.delta, Ostrel_ConnStatsObject_SmsDelta(k.last, k.current)) << k.last << "->" << k.current;

  uint64_t left = 400000, interval = 0;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 3; i++) {
    Ostrel_ConnStatsObject_NextInterval(400000, &left, &interval);
    seen.push_back(interval);
  }
  EXPECT_EQ((std::vector<uint64_t>{180000, 180000, 40000}), seen);
  EXPECT_EQ(0u, left) << "then the collection ends";
  left = 0;
  Ostrel_ConnStatsObject_NextInterval(0, &left, &interval);
  EXPECT_EQ(180000u, interval) << "no period: 180 s intervals without end";
}

TEST(ConnStatsObject, StartStopAndCollectionPeriod) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    EXPECT_EQ(500, write(c, 7, 0, 8, bytes(int64_t(-1))).code);
    EXPECT_EQ(500, write(c, 7, 0, 8, bytes(int32_t(60))).code) << "an 8-byte value only";
    EXPECT_EQ(204, write(c, 7, 0, 8, bytes(int64_t(60))).code);
    EXPECT_EQ(60, as<int64_t>(read(c, 7, 0, 8).value));
    EXPECT_EQ(200, execute(c, 7, 0, 6).code) << "Start";
    EXPECT_EQ(0, as<int64_t>(read(c, 7, 0, 2).value)) << "nothing sent since Start";
    EXPECT_EQ(205, read(c, 7, 0, 5).code);
    EXPECT_EQ(200, execute(c, 7, 0, 7).code) << "Stop with a period: nothing to do";
    EXPECT_EQ(204, write(c, 7, 0, 8, bytes(int64_t(0))).code);
    EXPECT_EQ(200, execute(c, 7, 0, 6).code);
    EXPECT_EQ(200, execute(c, 7, 0, 7).code);
    EXPECT_EQ(500, execute(c, 7, 0, 5).code);
  });
}

TEST(LocationObject, ZerosWithoutAFixAndTheVelocityEncoding) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    for (int32_t r : {0, 1, 2, 3, 6}) EXPECT_EQ(0.0, as<double>(read(c, 6, 0, r).value)) << r;
    EXPECT_EQ(0, as<int64_t>(read(c, 6, 0, 5).value));
    EXPECT_EQ(405, write(c, 6, 0, 0, bytes(1.5)).code);
    EXPECT_EQ(405, execute(c, 6, 0, 1).code);

    GnssPositionReport p{};
    p.latValid = 1;
    p.latitude = 45.25;
    p.velValid = 1;
    p.velKind = 0;
    p.heading = 359.6;
    p.hSpeed = 300.4;
    p.timeValid = 1;
    p.timestamp = 1700000000123ull;
    ASSERT_EQ(0, ostrel_lwm2m_utils_gnss_position_store(&p));
    EXPECT_EQ(45.25, as<double>(read(c, 6, 0, 0).value));
    EXPECT_EQ(0.0, as<double>(read(c, 6, 0, 1).value)) << "a value not valid reads 0";
    EXPECT_EQ(1700000000, as<int64_t>(read(c, 6, 0, 5).value));
    EXPECT_EQ(std::string("\x01\x68\x2c\x01", 4), read(c, 6, 0, 4).value) << "bearing 360, speed 300";
    p.velKind = 1;
    ASSERT_EQ(0, ostrel_lwm2m_utils_gnss_position_store(&p));
    EXPECT_EQ(500, read(c, 6, 0, 4).code) << "only horizontal velocity is encoded";
  });
}

TEST(CoapConfigObject, PairSharedByTheBearersAndItsLimits) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    EXPECT_EQ(205, read(c, 500, 6, 0).code);
    EXPECT_EQ(7, as<int32_t>(read(c, 500, 7, 0).value));
    EXPECT_EQ(500, read(c, 500, 2, 0).code) << "not a bearer of the module";
    struct Case {
      int32_t instance, resource;
      int64_t value;
      int32_t code;
    };
    const Case cases[] = {
        {6, 1, 0, 500}, {6, 1, 256, 500}, {6, 1, 255, 500} /* past the 90 s rule */, {6, 1, 2, 204},
        {6, 0, 7, 500}, {6, 0, 6, 204},  {7, 3, 3, 204},   {2, 1, 2, 500},
    };
    for (const Case &k : cases)
      EXPECT_EQ(k.code, write(c, 500, k.instance, k.resource, bytes(k.value)).code)
          << "/500/" << k.instance << "/" << k.resource << " = " << k.value;
    EXPECT_EQ(500, write(c, 500, 6, 1, "\x02").code) << "a 1-byte integer";
    for (int32_t i : {6, 7}) {
      EXPECT_EQ(2, as<int32_t>(read(c, 500, i, 1).value)) << i;
      EXPECT_EQ(3, as<int32_t>(read(c, 500, i, 3).value)) << i;
    }
  });
}

TEST(ConnExtObject, RetrySettingsPerClassAndRefusedWrites) {
  objtest::run([] {
    objtest::setup_agent(1);
    KiriStaticClient *c = objtest::client();
    for (int32_t ri = 0; ri < 6; ri++) {
      EXPECT_EQ(2, as<int32_t>(read(c, 10308, 0, 4, ri).value)) << ri;
      EXPECT_EQ(0, as<int32_t>(read(c, 10308, 0, 5, ri).value)) << ri;
      EXPECT_EQ(86400, as<int32_t>(read(c, 10308, 0, 6, ri).value)) << ri;
    }
    EXPECT_EQ(500, read(c, 10308, 0, 4, 6).code);
    EXPECT_EQ(204, write(c, 10308, 0, 4, bytes(int32_t(5)), 3).code);
    EXPECT_EQ(5, as<int32_t>(read(c, 10308, 0, 4, 3).value));
    EXPECT_EQ(2, as<int32_t>(read(c, 10308, 0, 4, 2).value)) << "the other classes keep theirs";
    EXPECT_EQ(500, write(c, 10308, 0, 3, "123").code) << "MSISDN is not written";
    EXPECT_EQ(500, write(c, 10308, 0, 7, bytes(int32_t(1))).code);
    EXPECT_EQ(0, as<int32_t>(read(c, 10308, 0, 9).value));
    EXPECT_EQ(405, execute(c, 10308, 0, 4).code);
    EXPECT_EQ(0, Ostrel_ConnExtObject_UpdateRetry(c, 0, 4));
    EXPECT_EQ(0, Ostrel_ConnExtObject_ResetRetry(c, 0, 4));
    EXPECT_EQ(-2, Ostrel_ConnExtObject_UpdateRetry(c, 0, 0));
    EXPECT_EQ(-2, Ostrel_ConnExtObject_UpdateRetry(c, 0, 7));
    EXPECT_EQ(-2, Ostrel_ConnExtObject_ResetRetry(c, 5, 1)) << "no such instance";
  });
}

TEST(PortfolioObject, HostIdentityWrittenAndReadBack) {
  objtest::run([] {
    objtest::setup_agent(1);
    KiriStaticClient *c = objtest::client();
    EXPECT_EQ(204, write(c, 16, 0, 0, "ab", 1).code);
    EXPECT_EQ("ab", read(c, 16, 0, 0, 1).value);
    const std::string longer(100, 'x');
    EXPECT_EQ(204, write(c, 16, 0, 0, longer, 2).code);
    EXPECT_EQ(std::string(64, 'x'), read(c, 16, 0, 0, 2).value) << "at most 64 characters are kept";
    EXPECT_EQ(500, write(c, 16, 0, 0, "x", 4).code);
    EXPECT_EQ(500, read(c, 16, 0, 0, 4).code);
    EXPECT_EQ(500, execute(c, 16, 0, 0).code);
  });
}

TEST(ApnConnProfileObject, NamesUniqueAndWritesByMode) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    ASSERT_EQ(0, Ostrel_ApnConnProfileObject_CreateInstance(c, 1));
    ASSERT_EQ(0, Ostrel_ApnConnProfileObject_CreateInstance(c, 2));
    EXPECT_EQ("APN 2", read(c, 11, 2, 0).value);
    EXPECT_EQ(204, write(c, 11, 1, 0, "office").code);
    EXPECT_EQ(500, write(c, 11, 2, 0, "office").code) << "a name another profile has";
    EXPECT_EQ(204, write(c, 11, 1, 0, "office").code) << "its own name again";
    EXPECT_EQ(500, write(c, 11, 2, 0, std::string(33, 'n')).code);
    EXPECT_EQ(500, write(c, 11, 2, 3, std::string(1, '\1')).code) << "enable is custom mode 1's";
    EXPECT_EQ(204, write(c, 11, 2, 4, bytes(int32_t(1))).code);
    EXPECT_EQ(1, as<int32_t>(read(c, 11, 2, 4).value));
    EXPECT_EQ(405, execute(c, 11, 2, 0).code);
    EXPECT_EQ(500, read(c, 11, 2, 9, 0).code) << "connection times are custom mode 1's";
    EXPECT_EQ(500, read(c, 11, 5, 0).code) << "no such profile";
  });
}

TEST(HostDevInfoObject, CarrierIdsInModeZeroAndReadOnly) {
  objtest::run([] {
    objtest::setup_agent(0);
    LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
    lwm2m_block_put_u8(cfg->configBlock, LWM2M_BLOCK_AGENT_DEV_INFO, 1);
    KiriStaticClient *c = objtest::client();
    Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c->context);
    ASSERT_NE(nullptr, Lwm2mDefinition_LookupObject(reg, 10255));
    EXPECT_EQ(nullptr, Lwm2mDefinition_LookupObject(reg, 10241));
    EXPECT_EQ(205, read(c, 10255, 0, 0).code);
    EXPECT_EQ(500, read(c, 10255, 0, 5905).code) << "10241's resource ids";
    EXPECT_EQ(405, write(c, 10255, 0, 0, "x").code);
    EXPECT_EQ(405, execute(c, 10255, 0, 0).code);
  });
}

TEST(CellNetConnObject, TimerLimitsAndRadioPeriod) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    struct Case {
      int32_t resource;
      int64_t value;
      int32_t code;
    };
    const Case cases[] = {
        {4, 599, 500}, {4, 600, 204}, {4, 85708800, 204}, {4, 85708801, 500}, {5, 1, 500},
        {5, 2, 204},   {5, 1860, 204}, {5, 1861, 500},    {1, 70000, 500},
    };
    for (const Case &k : cases)
      EXPECT_EQ(k.code, write(c, 10, 0, k.resource, bytes(k.value)).code) << "/10/0/" << k.resource << " = " << k.value;
    EXPECT_EQ(500, write(c, 10, 0, 0, std::string(22, '1')).code) << "an SMS centre of 22 characters";
    EXPECT_EQ(500, write(c, 10, 0, 8, "ab").code) << "eDRX is one byte";
    EXPECT_EQ(500, write(c, 10, 0, 11, bytes(int32_t(0))).code) << "read-only";
    EXPECT_EQ(405, execute(c, 10, 0, 1).code);
    EXPECT_EQ(205, read(c, 10, 0, 13).code);
    EXPECT_EQ(std::string(4, '\0'), read(c, 10, 0, 11, 0).value) << "no enabled profile: link 0";
  });
}

TEST(ConnMonObject, ReadsAndRefusals) {
  modem_register_control_commands();
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw rat 8"));
    EXPECT_EQ(6, as<int32_t>(read(c, 4, 0, 0).value)) << "LTE-M: bearer 6";
    EXPECT_EQ(6, as<int32_t>(read(c, 4, 0, 1, 1).value)) << "past the one-entry list: its last entry";
    EXPECT_EQ(205, read(c, 4, 0, 4, 1).code) << "an address not there reads as empty text";
    EXPECT_EQ(500, read(c, 4, 0, 1, 2).code) << "Available Network has two instances";
    EXPECT_EQ(405, write(c, 4, 0, 0, bytes(int32_t(1))).code);
    EXPECT_EQ(405, execute(c, 4, 0, 0).code);
    EXPECT_EQ(500, write(c, 4, 0, 7, "apn", 0).code) << "APN is written in custom mode 0 only";
    EXPECT_TRUE(Lwm2mCore_EntityExists(c->context, 4, 0, 28000, -1)) << "LAC_TAC in custom mode 3";
  });
}

}  // namespace

namespace {

// A radio-off period (minutes) is applied 4 s after the write that asks for
// it, so that the answer reaches the server first; 0 turns the radio on at
// once.
// The modem answers on host threads: the waits are bounded on the host's
// clock.
TEST(CellNetConnObject, RadioOffPeriodAppliedAfterTheAnswer) {
  objtest::run([] {
    objtest::setup_agent(3);
    ASSERT_EQ(0, ostrel_lwm2m_utils_sys_init()) << "the operating mode's handle";
    KiriStaticClient *c = objtest::client();
    const auto mode_is = [](uint8_t m) {
      Lwm2mOperatingMode x{};
      return getOperatingMode(0, &x) == 0 && x.mode == m;
    };
    // The period read back is the module's own record (no modem call), so
    // polling it keeps virtual time from leaping past the period's end.
    const auto period_is = [&](int32_t v) { return as<int32_t>(read(c, 10, 0, 1).value) == v; };
    EXPECT_TRUE(mode_is(0)) << "online";
    EXPECT_EQ(204, write(c, 10, 0, 1, bytes(int64_t(300))).code);
    EXPECT_TRUE(period_is(0)) << "not yet";
    ASSERT_TRUE(svctest::host_wait([&] { return period_is(300); }, 20000));
    EXPECT_TRUE(svctest::host_wait([&] { return mode_is(1); }, 20000)) << "low power: the radio off";
    EXPECT_EQ(204, write(c, 10, 0, 1, bytes(int64_t(0))).code);
    // The modem switches on its own thread: on again without waiting for
    // the 300-minute period.
    EXPECT_TRUE(svctest::host_wait([&] { return mode_is(0); }, 20000)) << "on again at once";
    EXPECT_TRUE(period_is(0));
    // A period of one minute ends by itself (the poll runs every 10 s).
    EXPECT_EQ(204, write(c, 10, 0, 1, bytes(int64_t(1))).code);
    ASSERT_TRUE(svctest::host_wait([&] { return period_is(1); }, 20000));
    ASSERT_TRUE(svctest::host_wait([&] { return period_is(0); }, 120000)) << "the period ended";
    EXPECT_TRUE(svctest::host_wait([&] { return mode_is(0); }, 20000)) << "and the radio is on again";
  });
}

// Custom mode 1: context 1 is disabled by the APN-disable marker file, which
// the Enable status of profile 1 creates and removes.
// Link quality follows the serving technology: LTE's RSRQ, GSM's error
// rate, nothing for WCDMA (the module has no such path).
TEST(ConnMonObject, LinkQualityByTheServingTechnology) {
  modem_register_control_commands();
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw signal 90 12"));
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw errrate 3"));
    EXPECT_EQ(-12, as<int32_t>(read(c, 4, 0, 3).value)) << "LTE: the RSRQ";
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw tech gsm"));
    EXPECT_EQ(3, as<int32_t>(read(c, 4, 0, 3).value)) << "GSM: the error rate, not the LTE detail";
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw tech wcdma"));
    EXPECT_EQ(500, read(c, 4, 0, 3).code) << "no link quality for WCDMA";
    ASSERT_EQ("{\"ok\":true}", control::execute("modem nw tech lte"));
    EXPECT_EQ(-12, as<int32_t>(read(c, 4, 0, 3).value));
  });
}

TEST(ApnConnProfileObject, EnableOfContextOneIsTheMarkerFile) {
  objtest::run([] {
    objtest::setup_agent(1);
    KiriStaticClient *c = objtest::client();
    ASSERT_EQ(0, Ostrel_ApnConnProfileObject_CreateInstance(c, 1));
    const std::string marker = "/lwm2m/" + std::string(ostrel_lwm2m_get_carrier_name(2)) + "/config/attApnDis";
    agenttest::mkdirs(marker.substr(0, marker.rfind('/')));
    EXPECT_EQ(std::string(1, '\1'), read(c, 11, 1, 3).value) << "enabled without the marker";
    EXPECT_EQ(204, write(c, 11, 1, 3, std::string(1, '\0')).code);
    EXPECT_NE("<missing>", agenttest::get_file(marker));
    EXPECT_EQ(std::string(1, '\0'), read(c, 11, 1, 3).value);
    EXPECT_EQ(500, write(c, 11, 1, 3, "ab").code) << "not a boolean";
    EXPECT_EQ(204, write(c, 11, 1, 3, std::string(1, '\1')).code);
    EXPECT_EQ("<missing>", agenttest::get_file(marker));
    EXPECT_TRUE(Lwm2mCore_EntityExists(c->context, 11, 1, 9, -1)) << "connection times in custom mode 1";
    EXPECT_EQ(0, as<int32_t>(read(c, 11, 1, 10, 1).value));
    EXPECT_EQ(500, read(c, 11, 1, 10, 2).code);
  });
}

// Custom mode 0: the carrier's APN resource, instance 0 never written.
TEST(ConnMonObject, CarrierApnResourceOfModeZero) {
  objtest::run([] {
    objtest::setup_agent(0);
    KiriStaticClient *c = objtest::client();
    ASSERT_TRUE(Lwm2mCore_EntityExists(c->context, 4, 0, 30000, -1));
    EXPECT_FALSE(Lwm2mCore_EntityExists(c->context, 4, 0, 28000, -1));
    EXPECT_EQ(204, write(c, 4, 0, 30000, "ignored", 0).code) << "answered, not applied";
    EXPECT_EQ(500, write(c, 4, 0, 30000, "x", 3).code);
    EXPECT_EQ(500, write(c, 4, 0, 30000, std::string(64, 'a'), 1).code) << "an APN of 64 characters";
    EXPECT_EQ(500, write(c, 4, 0, 7, "x").code);
  });
}

}  // namespace

namespace {

// SINR of the modem clamped to 7..12 dB; the registration status as Home
// or Roaming in the Device object's carrier resource.
TEST(ConnExtObject, SinrClampedToItsRange) {
  modem_register_control_commands();
  objtest::run([] {
    objtest::setup_agent(1);
    KiriStaticClient *c = objtest::client();
    struct Case {
      int tenths, reads;
    };
    for (const Case &k : {Case{30, 7}, Case{200, 12}, Case{95, 9}}) {
      ASSERT_EQ("{\"ok\":true}", control::execute("modem nw sinr " + std::to_string(k.tenths)));
      EXPECT_EQ(k.reads, as<int32_t>(read(c, 10308, 0, 7).value)) << k.tenths;
    }
  });
}

TEST(DeviceObject, HomeOrRoamingInCustomModeZero) {
  modem_register_control_commands();
  objtest::run([] {
    objtest::setup_agent(0);
    KiriStaticClient *c = objtest::client();
    struct Case {
      const char *creg;
      int32_t code;
      const char *text;
    };
    for (const Case &k : {Case{"1", 205, "Home"}, Case{"5", 205, "Roaming"}, Case{"2", 500, ""}}) {
      ASSERT_NE(control::execute(std::string("modem creg ") + k.creg).find("\"ok\":true"), std::string::npos);
      const objtest::Answer a = read(c, 3, 0, 30000, 1);
      EXPECT_EQ(k.code, a.code) << k.creg;
      EXPECT_EQ(k.text, a.value) << k.creg;
    }
    EXPECT_EQ(500, read(c, 3, 0, 30000, 2).code);
  });
}

}  // namespace
