// The Wi-Fi positioning settings: the server items' all-or-nothing rule,
// the key sealed and taken out of the settings file, the regulated areas
// (default and scrambled lists), the words of the mode and log level, and
// the channel to frequency table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs.h"
#include "efs_api_harness.h"
#include "loc_db.h"
#include "wifi_pos_engine.h"

namespace {

// Stands in for the key master: a reversible scramble, so the test sees
// that the stored copy is not the key itself.
const WifiKeySealer kFakeSealer = {
    [](const uint8_t key[16], std::vector<uint8_t> *out) {
      out->assign({'S', 'E', 'A', 'L'});
      for (int i = 0; i < 16; i++) out->push_back(key[i] ^ 0xA5);
      return true;
    },
    [](const std::vector<uint8_t> &in, uint8_t key[16]) {
      if (in.size() != 20) return false;
      for (int i = 0; i < 16; i++) key[i] = in[4 + i] ^ 0xA5;
      return true;
    },
};

void conf(const std::string &text) {
  efs_mkdir("/location", 0770);
  efs_mkdir("/location/readonly", 0770);
  efs_unlink("/location/location.conf");
  ASSERT_EQ(efsapi::put_file("/location/location.conf", text), 0);
}

const char kKeyHex[] = "00112233445566778899aabbccddeeff";

TEST(WifiPosConfig, ServerItemsAllOrNothingAndTheKeySealed) {
  efsapi::run([] {
    wifi_pos_set_key_sealer(&kFakeSealer);
    efs_unlink(WIFI_CONF_SEALED_KEY_PATH);
    const struct {
      const char *what;
      std::string text;
      int result;
      const char *url;
      uint16_t port;
    } cases[] = {
        {"without AES_KEY the rest is not read", "PARTNER_ID=7\nAES_KEY_ID=2\nSERVER_URL=kit.test\nPORT=9000\n", -1,
         "", 0},
        {"without PORT", std::string("PARTNER_ID=7\nAES_KEY_ID=2\nAES_KEY=") + kKeyHex + "\nSERVER_URL=kit.test\n", -1,
         "kit.test", 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      efs_unlink(WIFI_CONF_SEALED_KEY_PATH);
      conf(c.text);
      WifiConfig cfg;
      EXPECT_EQ(readWifiConfigItems(&cfg), c.result);
      EXPECT_EQ(cfg.serverUrl, c.url);
      EXPECT_EQ(cfg.port, c.port);
      EXPECT_EQ(cfg.partnerId, 0u);
    }

    efs_unlink(WIFI_CONF_SEALED_KEY_PATH);
    conf(std::string("PARTNER_ID=7\nAES_KEY_ID=2\nAES_KEY = ") + kKeyHex + "\nSERVER_URL=kit.test\nPORT=9000\n");
    WifiConfig cfg;
    ASSERT_EQ(readWifiConfigItems(&cfg), 0);
    EXPECT_EQ(cfg.partnerId, 7u);
    EXPECT_EQ(cfg.port, 9000u);
    EXPECT_EQ(cfg.key[0], 0x00);
    EXPECT_EQ(cfg.key[15], 0xFF);
    std::string v;
    EXPECT_NE(LocDBIface::get("/location/location.conf", "AES_KEY", &v), 0);  // gone from the file
    EXPECT_EQ(LocDBIface::get("/location/location.conf", "PORT", &v), 0);     // the rest stays
    EXPECT_EQ(LocFSIface::size(WIFI_CONF_SEALED_KEY_PATH), 20);
    uint8_t stored[20];
    LocFSIface::read(stored, sizeof stored, sizeof stored, WIFI_CONF_SEALED_KEY_PATH);
    EXPECT_EQ(memmem(stored, sizeof stored, cfg.key, 16), nullptr);
    WifiConfig again;  // from the sealed copy now
    ASSERT_EQ(readWifiConfigItems(&again), 0);
    EXPECT_EQ(std::memcmp(again.key, cfg.key, 16), 0);
    wifi_pos_set_key_sealer(nullptr);
  });
}

// Port 1 is this board's AT UART: without WIFI_UART_PORT the chip is opened
// on port 2; the setting still chooses another.
TEST(WifiPosConfig, UartPortDefaultsToTheBoardsChipPort) {
  efsapi::run([] {
    for (const auto &[text, port] : {std::pair<std::string, uint8_t>{"MOTION_AGE_HOURS = 1\n", 2},
                                     {"WIFI_UART_PORT = 1\n", 1},
                                     {"WIFI_UART_PORT = 3\n", 3}}) {
      SCOPED_TRACE(text);
      conf(text);
      WifiConfig cfg;
      readWifiConfigItems(&cfg);
      EXPECT_EQ(cfg.uartPort, port);
    }
  });
}

TEST(WifiPosConfig, RegulatedAreasWordsAndChannels) {
  efsapi::run([] {
    conf("WIFI_POSITIONING_MODE=server_based\nWIFI_LIBRARY_LOG_LEVEL=ALL\nMOTION_AGE_HOURS=2\n");
    WifiConfig cfg;
    readWifiConfigItems(&cfg);
    EXPECT_EQ(cfg.mode, 0);
    EXPECT_EQ(cfg.logLevel, 4);
    EXPECT_EQ(cfg.motionAgeMs, 7200000u);
    const struct {
      uint16_t mcc, mnc;
      bool regulated;
    } cells[] = {{250, 33, true}, {250, 1, false}, {460, 7, true}, {208, 1, false}};
    for (const auto &c : cells) {
      WifiServingCell cell;
      cell.valid = true;
      cell.mcc = c.mcc;
      cell.mnc = c.mnc;
      EXPECT_EQ(isDeviceInRegulatedArea(cfg, cell), c.regulated) << c.mcc << "/" << c.mnc;
    }
    WifiServingCell unknown;
    EXPECT_TRUE(isDeviceInRegulatedArea(cfg, unknown));

    conf("EMBARGOED_MCC_LIST=" + encodeEmbargoedList("~208[1,10]~999") + "\nWIFI_LIBRARY_LOG_LEVEL=LOUD\n");
    WifiConfig listed;
    readWifiConfigItems(&listed);
    EXPECT_EQ(listed.logLevel, 4);
    EXPECT_EQ(listed.mode, 1);
    WifiServingCell cell;
    cell.valid = true;
    cell.mcc = 208;
    cell.mnc = 10;
    EXPECT_TRUE(isDeviceInRegulatedArea(listed, cell));
    cell.mnc = 20;
    EXPECT_FALSE(isDeviceInRegulatedArea(listed, cell));
    cell.mcc = 460;
    EXPECT_FALSE(isDeviceInRegulatedArea(listed, cell));

    const struct {
      uint32_t ch, mhz;
    } ch[] = {{1, 2412}, {13, 2472}, {14, 2484}, {36, 5180}, {0, 5000}};
    for (const auto &c : ch) EXPECT_EQ(wifiChannelToMhz(c.ch), c.mhz) << c.ch;
  });
}

// A request is answered from the last position only with a motion session,
// a not-moving state younger than the motion age, a valid last position
// younger than the position age, and answers from it within the limit.
TEST(WifiPosMotion, StillDeviceAndYoungPositionAnswerFromTheLast) {
  WifiConfig cfg;
  cfg.motionAgeMs = 7200000;    // MOTION_AGE_HOURS 2
  cfg.positionAgeMs = 3600000;  // POSITION_AGE_HOURS 1
  cfg.cachedAnswerLimit = 10;
  const uint64_t now = 100000000;
  Location good{};
  good.size = sizeof good;
  good.flags = 0x11;
  good.timestamp = 1;
  struct Case {
    const char *what;
    bool session;
    uint8_t state;
    uint64_t motionAgo, positionAgo;
    uint32_t answers;
    uint16_t flags;
    bool still;
  };
  for (const Case &c : {
           Case{"still and young", true, 7, 1000, 1000, 0, 0x11, true},
           Case{"at the cached-answer limit", true, 7, 1000, 1000, 10, 0x11, true},
           Case{"past the cached-answer limit", true, 7, 1000, 1000, 11, 0x11, false},
           Case{"no motion session", false, 7, 1000, 1000, 0, 0x11, false},
           Case{"moving (the state at start)", true, 6, 1000, 1000, 0, 0x11, false},
           Case{"motion report too old", true, 7, 7200001, 1000, 0, 0x11, false},
           Case{"position too old", true, 7, 1000, 3600001, 0, 0x11, false},
           Case{"motion time ahead of now", true, 7, (uint64_t)-5000, 1000, 0, 0x11, false},
           Case{"last position not valid", true, 7, 1000, 1000, 0, 0x01, false},
       }) {
    SCOPED_TRACE(c.what);
    WifiMotionRecord m;
    m.state = c.state;
    m.timeMs = now - c.motionAgo;
    Location last = good;
    last.flags = c.flags;
    EXPECT_EQ(wifiDeviceStaticAndLastLocationValid(cfg, c.session, m, last, now - c.positionAgo, c.answers, now),
              c.still);
  }
}

}  // namespace
