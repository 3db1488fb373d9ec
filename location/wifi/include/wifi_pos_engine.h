/*
 * The Wi-Fi positioning engine: single shots answered from the access
 * points the chip scans and the serving cell, through the positioning kit
 * (wifi_pos_kit.h) and its server over TCP.
 *
 * One request: engine status 14; refused with 8 when positioning is
 * disabled, the serving cell lies in a regulated area, no request is set
 * or there is no Wi-Fi interface; answered from the last position while
 * the device is still and that position young; otherwise the 20 s request
 * timer starts, the engine's own data call comes up (on
 * "PravoNtpDownloadMsgTask"), the chip scans, the kit builds the request
 * and either answers from its cache or the server is asked. The answer is
 * read until the kit's answer size or the peer's close, bounded by that
 * size and the request timer. Every request ends in one report (0, or 1
 * general failure, 8 not possible, 9 time-out) to every adapter, engine
 * status 15 or 16, and the data call released.
 *
 * Settings (19.144's keys in "/location/location.conf"): see
 * wifi_pos_config.cpp. AES_KEY is a secret: it is read from the file once,
 * sealed by the secure world's key master, removed from the file and never
 * logged; the sealed copy is read afterwards.
 *
 * Threads and locks: the worker task (requests, scan and motion results,
 * reports), "PravoNtpDownloadMsgTask" (data call, kit, server) and
 * "LocTimerMsgTask" (the request timer). Every engine field is under the
 * one engine mutex; no network wait, kit call from another task, or
 * report delivery runs while it is held, except the kit calls of one
 * request, which hold it so the report's kit close cannot cut them.
 */
#ifndef WIFI_POS_ENGINE_H
#define WIFI_POS_ENGINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "loc_lumo_api.h"

#define WIFI_CONF_SEALED_KEY_PATH "/location/readonly/wifipe_aes_key.sealed"
#define WIFI_CONF_KEY_BLOB_PATH "/location/readonly/wifipe_key.blob"
#define WIFI_KIT_STATE_PATH "/location/readonly/wifipe_nv_items.db"

/* Report codes. */
enum : uint8_t { WIFI_POS_OK = 0, WIFI_POS_FAILED = 1, WIFI_POS_NOT_POSSIBLE = 8, WIFI_POS_TIMEOUT = 9 };

struct WifiServingCell {
  uint8_t technology = 0, subMode = 0;
  uint16_t mcc = 0, mnc = 0, tac = 0, lac = 0;
  uint32_t cellId = 0;
  int16_t signal = 0;
  bool valid = false;
};

/* The UART port the Wi-Fi chip is wired to on this board. */
constexpr uint8_t kWifiBoardUartPort = 2;

struct WifiConfig {
  uint8_t mode = 1; /* 0 disabled, 1 server based */
  uint8_t logLevel = 4;
  bool sensorOptimization = false;
  uint64_t motionAgeMs = 86400000ull, positionAgeMs = 86400000ull;
  uint32_t cachedAnswerLimit = 10;
  /* WIFI_UART_PORT: the chip's platform UART port. This board's default is
   * 2: its UART1 carries the AT port, the chip sits on UART2. */
  uint8_t uartPort = kWifiBoardUartPort;
  uint32_t partnerId = 0, keyId = 0;
  uint8_t key[16] = {};
  std::string serverUrl;
  uint16_t port = 0;
  std::vector<uint32_t> countries;            /* whole MCCs */
  std::vector<std::vector<uint32_t>> networks; /* MCC, then its MNCs */
};

/* The key's keeper: seals and opens the 16-byte key (tests replace it). */
struct WifiKeySealer {
  bool (*seal)(const uint8_t key[16], std::vector<uint8_t> *sealed);
  bool (*open)(const std::vector<uint8_t> &sealed, uint8_t key[16]);
};
void wifi_pos_set_key_sealer(const WifiKeySealer *sealer); /* null: the key master */

/* 0, or -1 when a server item is missing. */
int readWifiConfigItems(WifiConfig *cfg, const char *conf = nullptr);
std::string decodeEmbargoedList(const std::string &hex);
/* The scrambled form of a list text (what EMBARGOED_MCC_LIST holds). */
std::string encodeEmbargoedList(const std::string &text);
void parseEmbargoedList(const std::string &text, WifiConfig *cfg);
bool isDeviceInRegulatedArea(const WifiConfig &cfg, const WifiServingCell &cell);
uint32_t wifiChannelToMhz(uint32_t channel);

/* Motion (WIFI_SENSOR_OPTIMIZATION = "ENABLED"): the last motion report
 * (state bit 0 set: not moving) and the rule that answers a request from
 * the last position while the device is still and that position young. */
struct WifiMotionRecord {
  uint32_t size = 16;
  uint8_t state = 6; /* moving until a report says otherwise */
  uint64_t timeMs = 0; /* engine clock */
};
bool wifiDeviceStaticAndLastLocationValid(const WifiConfig &cfg, bool motionSessionStarted,
                                          const WifiMotionRecord &motion, const Location &last, uint64_t lastMs,
                                          uint32_t answersFromLast, uint64_t nowMs);

/* The motion client's maker, set by the frame (which owns the clients): it
 * makes a client whose motion callback calls report (the report's kind and
 * its two values) and starts motion tracking; 0 when a session started,
 * 3 without a client, 1 when the start was refused. */
using WifiMotionReportFn = void (*)(uint8_t kind, uint32_t value1, uint32_t value2);
void wifi_pos_set_motion_starter(uint32_t (*start)(WifiMotionReportFn report));

/* The adapter the frame makes when a client has a single-shot callback. */
LocEngineAdapter *wifi_positioning_adapter_create(void *context, LumoApiBase *api, MsgTask *task);

#endif
