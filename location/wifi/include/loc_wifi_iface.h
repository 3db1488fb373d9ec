/*
 * LocationWifiInterface: the location engine's access to the Wi-Fi chip.
 * It switches the chip on when a scan or its MAC address is needed, keeps
 * it on a while after use, asks for scans and hands every result to the
 * one registered callback (the Wi-Fi positioning engine's).
 *
 * The driver is reached through `brenna_wifi_init`, `brenna_wifi_set_power`
 * and `brenna_wifi_scan`, mapped once here onto the chip driver
 * (wifi_chip.h): its mode notice becomes the power event (requester,
 * status 0 or 3, state, MAC) and its scan result the scan event. Tests
 * replace the three calls with `loc_wifi_set_driver`.
 *
 * Timers (on "LocTimerMsgTask"): "Wifi Driver ON Request Timer" and "Wifi
 * Driver Keep ON Timer" of 5 s, "Wifi Scan Request Timer" of 5.001 s (the
 * chip's own scan time-out is 5 s, so the driver's answer comes first).
 *
 * Threads and locks: requests come from the engine's tasks, driver events
 * from "Brenna Thread" and the timer worker, expiries from
 * "LocTimerMsgTask". One interface mutex guards every field; the result
 * callback is called after it is released, and the driver's calls are
 * made under it (the driver's lock is a leaf).
 */
#ifndef LOC_WIFI_IFACE_H
#define LOC_WIFI_IFACE_H

#include <stdint.h>

#include <vector>

#include "zelt.h"

#define WIFI_AP_RECORD_BYTES 41u /* as the driver delivers them */

struct WifiApRecord {
  uint32_t channel = 0;
  int8_t rssi = 0;
  uint8_t mac[6] = {};
  uint8_t ssidLength = 0;
  char ssid[32] = {};
};

enum : uint8_t { WIFI_RESULT_OK = 0, WIFI_RESULT_FAILED = 3, WIFI_RESULT_TIMEOUT = 6 };
enum : uint8_t { WIFI_KIND_SCAN = 0, WIFI_KIND_MAC = 1, WIFI_KIND_DRIVER_ERROR = 2 };

struct WifiScanResult {
  uint32_t requester = 0;
  uint8_t status = 0;
  uint8_t kind = 0;
  uint8_t count = 0;
  uint8_t mac[6] = {};
  std::vector<WifiApRecord> aps;
};

typedef void (*WifiResultCb)(const WifiScanResult &result);
typedef void (*BrennaPowerCb)(uint32_t requester, uint32_t status, uint32_t state, const uint8_t *mac);
typedef void (*BrennaScanCb)(uint32_t requester, uint32_t status, uint32_t count, const uint8_t *records);

struct BrennaDriver {
  uint32_t (*init)(BrennaPowerCb power, BrennaScanCb scan);
  uint32_t (*setPower)(uint32_t requester, uint32_t on);
  uint32_t (*scan)(uint32_t requester, uint32_t timeMs);
};

extern "C" {
uint32_t brenna_wifi_init(BrennaPowerCb power, BrennaScanCb scan);
uint32_t brenna_wifi_set_power(uint32_t requester, uint32_t on);
uint32_t brenna_wifi_scan(uint32_t requester, uint32_t timeMs);
}

/* Replaces the driver calls (null: the chip driver again). */
void loc_wifi_set_driver(const BrennaDriver *driver);

class LocationWifiInterface {
 public:
  static LocationWifiInterface *get();
  /* Initialises the driver once; 1. */
  int registerCallback(WifiResultCb cb);
  void requestMacAddress(uint32_t requester);
  /* The power request's result (0 also when nothing had to be done). */
  uint32_t requestScan(uint32_t requester);

  void onPowerEvent(uint32_t requester, uint32_t status, uint32_t state, const uint8_t *mac);
  void onScanEvent(uint32_t requester, uint32_t status, uint32_t count, const uint8_t *records);
  void onTimer(int which);

  /* Tests: forget everything (a new boot). */
  void reset();

 private:
  LocationWifiInterface();
  struct Impl;
  Impl *impl_;
};

/* The driver's status as the interface reports it. */
uint8_t loc_wifi_map_driver_status(uint32_t status);

#endif
