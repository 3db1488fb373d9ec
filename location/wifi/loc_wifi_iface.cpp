// LocationWifiInterface (see loc_wifi_iface.h) and the brenna_wifi_* calls
// over the chip driver.
#include "loc_wifi_iface.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "loc_timer.h"
#include "msg.h"
#include "tee_random.h"
#include "wifi_chip.h"

// Turns requests into driver calls, and driver events and timer expiries back into results for the
// registered callback. A request that finds the chip off is only marked and the chip switched on;
// onPowerEvent then stores the MAC and starts the marked scan, and onScanEvent delivers the
// records. registerCallback has to come first, since it connects the driver's events to this
// object. The state sits in Impl under one lock, and results are built in local variables so they
// can be delivered after it is released.
#define WIFI_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kDriverTimerMs = 5000;
constexpr uint32_t kScanTimerMs = 5001;
constexpr uint32_t kScanTimeMs = 5000;
constexpr uint32_t kPowerRetriesMax = 3;
constexpr uint8_t kCountMacResult = 0xFF;

// ---- brenna_wifi_* over the chip driver ----------------------------------
BrennaPowerCb g_power_cb = nullptr;
BrennaScanCb g_scan_cb = nullptr;

// Gives the chip driver's mode notice the interface's shape: ctx carries the requester, and each
// error becomes status 1.
void chip_event(uintptr_t ctx, uint32_t error, uint32_t on, const uint8_t *mac) {
  if (g_power_cb) g_power_cb((uint32_t)ctx, error ? 1u : 0u, on, mac);
}
// On an error the count is forced to 0 and the records to null, so the receiver cannot walk
// entries of a failed scan.
void chip_scan(uintptr_t id, uint32_t error, const uint8_t *, uint32_t count, const uint8_t *entries) {
  if (g_scan_cb) g_scan_cb((uint32_t)id, error ? 1u : 0u, error ? 0u : count, error ? nullptr : entries);
}
const wifi_pos_callbacks kChipCallbacks = {chip_event, chip_scan};

// Only the first pair of callbacks is taken. They are stored before the chip starts, so an event
// raised during the start already finds them.
uint32_t chip_init(BrennaPowerCb power, BrennaScanCb scan) {
  if (g_power_cb || g_scan_cb) return 0;  // later calls answer 0 without effect
  g_power_cb = power;
  g_scan_cb = scan;
  const uint32_t r = wifi_chip_init(&kChipCallbacks);
  return r == WIFI_CHIP_OK ? 0 : 7;
}

const BrennaDriver kChipDriver = {chip_init, wifi_chip_set_mode, wifi_chip_scan};
// Holds the pointer, not a copy: a table given to loc_wifi_set_driver must stay alive while it is
// in use.
const BrennaDriver *g_driver = &kChipDriver;

// A one-shot timer that tells onTimer which of the three it is. started_ records whether it is
// armed, so stopping an idle timer does nothing. The name is kept as a pointer and has to outlive
// the object.
class IfaceTimer : public LocTaskTimer {
 public:
  IfaceTimer(const char *name, uint32_t ms, int which) : name_(name), ms_(ms), which_(which) {
    WIFI_LOG("Timer %s created.", name);
  }
  ~IfaceTimer() override { stop(); }
  void restart() {
    stop();
    WIFI_LOG("Start timer %s, waiting %ld ms...", name_, (long)ms_);
    started_ = true;
    arm(ms_);
  }
  void stop() {
    if (!started_) return;
    WIFI_LOG("Stop timer %s ", name_);
    disarm();
    started_ = false;
  }
  void expire() override {
    WIFI_LOG("timer %s timeout", name_);
    disarm();
    // Cleared before onTimer, which may restart this very timer; cleared afterwards, it would mark
    // an armed timer as stopped and a later stop would skip the disarm.
    started_ = false;
    LocationWifiInterface::get()->onTimer(which_);
  }

 private:
  const char *name_;
  uint32_t ms_;
  int which_;
  bool started_ = false;
};

enum { kTimerOn = 0, kTimerKeepOn = 1, kTimerScan = 2 };

}  // namespace

extern "C" {
uint32_t brenna_wifi_init(BrennaPowerCb power, BrennaScanCb scan) { return g_driver->init(power, scan); }
uint32_t brenna_wifi_set_power(uint32_t requester, uint32_t on) { return g_driver->setPower(requester, on); }
uint32_t brenna_wifi_scan(uint32_t requester, uint32_t ms) { return g_driver->scan(requester, ms); }
}

void loc_wifi_set_driver(const BrennaDriver *driver) { g_driver = driver ? driver : &kChipDriver; }

// Keeps 5 apart as 1 and folds every other error into 3. onScanEvent only asks whether the result
// is OK, so a scan reports 3 for 5 as well.
uint8_t loc_wifi_map_driver_status(uint32_t status) {
  if (status == 0) return WIFI_RESULT_OK;
  if (status == 5) return 1;
  return WIFI_RESULT_FAILED;
}

struct LocationWifiInterface::Impl {
  zelt_mutex_t lock{};
  WifiResultCb cb = nullptr;
  bool driverReady = false;
  // lastRequester is the id that a repeated power request uses, scanRequester the one a scan or
  // its time-out uses. They differ when a MAC request and a scan overlap.
  uint32_t lastRequester = 0, scanRequester = 0, powerRequests = 0;
  uint8_t powerState = 0;
  uint8_t mac[6] = {};
  // macKnown lets later MAC requests be answered without the driver. scanRequested marks a scan
  // that is waiting for power or running.
  bool macKnown = false, scanRequested = false, macPending = false;
  IfaceTimer onTimer{"Wifi Driver ON Request Timer", kDriverTimerMs, kTimerOn};
  IfaceTimer keepOnTimer{"Wifi Driver Keep ON Timer", kDriverTimerMs, kTimerKeepOn};
  IfaceTimer scanTimer{"Wifi Scan Request Timer", kScanTimerMs, kTimerScan};
  Impl() { zelt_pimutex_init(&lock); }
};

namespace {

// Holds the lock for a scope, so the early returns below release it too.
struct Guard {
  zelt_mutex_t *m;
  explicit Guard(zelt_mutex_t *m) : m(m) { zelt_pimutex_lock(m); }
  ~Guard() { zelt_pimutex_unlock(m); }
};

// The driver takes plain functions, so the object is looked up at each event; this also reaches
// the new state after a reset.
void power_cb(uint32_t requester, uint32_t status, uint32_t state, const uint8_t *mac) {
  LocationWifiInterface::get()->onPowerEvent(requester, status, state, mac);
}
void scan_cb(uint32_t requester, uint32_t status, uint32_t count, const uint8_t *records) {
  LocationWifiInterface::get()->onScanEvent(requester, status, count, records);
}

}  // namespace

LocationWifiInterface::LocationWifiInterface() : impl_(new Impl) {}

LocationWifiInterface *LocationWifiInterface::get() {
  // Made on first use and kept for the image's life.
  static LocationWifiInterface *instance = new LocationWifiInterface;
  return instance;
}

void LocationWifiInterface::reset() {
  Impl *old = impl_;
  {
    // The inner scope ends before the delete, because the guard unlocks a mutex that is part of
    // the old state.
    Guard g(&old->lock);
    old->onTimer.stop();
    old->keepOnTimer.stop();
    old->scanTimer.stop();
  }
  impl_ = new Impl;
  delete old;
}

// A later call only replaces the callback; the driver is initialised on the first. A null callback
// is allowed and discards results, as each delivery tests for it.
int LocationWifiInterface::registerCallback(WifiResultCb cb) {
  Guard g(&impl_->lock);
  if (!impl_->driverReady) {
    const uint32_t r = brenna_wifi_init(power_cb, scan_cb);
    if (r != 0) WIFI_LOG("brenna_wifi_init: %u", r);
    impl_->driverReady = true;
  }
  impl_->cb = cb;
  return 1;
}

// Does nothing while an address is awaited, answers from the stored one if there is one, and
// otherwise switches the chip on and leaves the answer to onPowerEvent.
void LocationWifiInterface::requestMacAddress(uint32_t requester) {
  WifiScanResult now;
  WifiResultCb cb = nullptr;
  {
    Guard g(&impl_->lock);
    Impl &s = *impl_;
    if (s.macPending) {
      WIFI_LOG("MAC request pending");
      return;
    }
    if (s.macKnown) {
      // Answered on the caller's own thread, before requestMacAddress returns, so the callback
      // must be ready to run inside the request.
      now.requester = requester;
      now.kind = WIFI_KIND_MAC;
      std::memcpy(now.mac, s.mac, 6);
      cb = s.cb;
    } else {
      s.macPending = true;
      s.lastRequester = requester;
      s.powerRequests++;
      s.onTimer.restart();
      const uint32_t r = brenna_wifi_set_power(requester, 1);
      if (r != 0) WIFI_LOG("brenna_wifi_set_power: %u", r);
    }
  }
  if (cb) cb(now);
}

// One scan at a time: a second request returns 0 and gets no result under its own id, since the
// running scan answers to the first requester.
uint32_t LocationWifiInterface::requestScan(uint32_t requester) {
  Guard g(&impl_->lock);
  Impl &s = *impl_;
  if (s.scanRequested) {
    WIFI_LOG("scan already requested");
    return 0;
  }
  s.scanRequester = requester;
  s.scanRequested = true;
  // The scan itself waits: onPowerEvent finds scanRequested set and starts it once the chip is on.
  if (s.powerState != 1) {
    s.lastRequester = requester;
    s.powerRequests++;
    s.onTimer.restart();
    return brenna_wifi_set_power(requester, 1);
  }
  s.scanTimer.restart();
  // The driver's answer is only logged. The caller learns the outcome through the callback, with
  // scanTimer bounding the wait.
  const uint32_t r = brenna_wifi_scan(requester, kScanTimeMs);
  WIFI_LOG("brenna_wifi_scan: %u", r);
  return 0;
}

void LocationWifiInterface::onPowerEvent(uint32_t requester, uint32_t status, uint32_t state, const uint8_t *mac) {
  WifiScanResult out;
  bool report = false;
  WifiResultCb cb = nullptr;
  {
    Guard g(&impl_->lock);
    Impl &s = *impl_;
    s.powerState = (uint8_t)state;
    s.onTimer.stop();
    cb = s.cb;
    if (status == 0) {
      // The address is taken only when one was asked for, so a power-on made for a scan alone
      // produces no MAC result.
      if (s.macPending && mac != nullptr) {
        s.macKnown = true;
        std::memcpy(s.mac, mac, 6);
        s.macPending = false;
        WIFI_LOG("Mac addr of wifi chip is 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        out.requester = requester;
        out.kind = WIFI_KIND_MAC;
        // A marker, not a number of access points: aps is empty in this result, so a reader must
        // look at kind before using count.
        out.count = kCountMacResult;
        std::memcpy(out.mac, mac, 6);
        report = true;
      }
      if (state == 1) {
        // Each report of the chip being on starts the 5 s keep-on time afresh.
        s.keepOnTimer.restart();
        if (s.scanRequested) {
          const uint32_t r = brenna_wifi_scan(s.scanRequester, kScanTimeMs);
          WIFI_LOG("brenna_wifi_scan: %u", r);
          s.scanTimer.restart();
        }
      }
    } else if (state != 1) {
      WIFI_LOG("power event: status %u, state %u", status, state);
      // The chip never came on: the address is asked for again next time
      // (a pending mark left here would refuse every later request).
      s.macPending = false;
      out.requester = requester;
      out.status = WIFI_RESULT_FAILED;
      out.kind = WIFI_KIND_DRIVER_ERROR;
      report = true;
    }
  }
  // Called without the lock, as the callback may ask for a scan at once and requestScan takes the
  // same lock.
  if (report && cb) cb(out);
}

void LocationWifiInterface::onScanEvent(uint32_t requester, uint32_t status, uint32_t count,
                                        const uint8_t *records) {
  WifiScanResult out;
  WifiResultCb cb = nullptr;
  {
    Guard g(&impl_->lock);
    Impl &s = *impl_;
    // Cleared before the callback runs, so a new scan requested from inside it is not refused as
    // already requested.
    s.scanRequested = false;
    s.scanTimer.stop();
    cb = s.cb;
  }
  out.requester = requester;
  out.kind = WIFI_KIND_SCAN;
  out.status = loc_wifi_map_driver_status(status) == WIFI_RESULT_OK ? WIFI_RESULT_OK : WIFI_RESULT_FAILED;
  if (out.status == WIFI_RESULT_OK && records != nullptr) {
    // Stops at 255 records so that the number fits the 8-bit count: 300 delivered records give
    // 255.
    for (uint32_t i = 0; i < count && i < 0xFF; i++) {
      const uint8_t *r = records + i * WIFI_AP_RECORD_BYTES;
      WifiApRecord ap;
      // A record's 41 bytes are channel (0), signal (1), MAC (2 to 7), name length (8) and name (9
      // to 40).
      ap.channel = r[0];
      ap.rssi = (int8_t)r[1];
      std::memcpy(ap.mac, r + 2, 6);
      // Limits the length to the array: 200 becomes 32. A name of 32 bytes has no terminating
      // zero, so readers must go by ssidLength.
      ap.ssidLength = r[8] <= 32 ? r[8] : 32;
      std::memcpy(ap.ssid, r + 9, 32);
      WIFI_LOG("AP --> %d", (int)i);
      WIFI_LOG("Mac Addrs =0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", ap.mac[0], ap.mac[1], ap.mac[2], ap.mac[3], ap.mac[4],
               ap.mac[5]);
      out.aps.push_back(ap);
    }
    out.count = (uint8_t)out.aps.size();
  } else {
    WIFI_LOG("scan event: status %u", status);
  }
  if (cb) cb(out);
}

void LocationWifiInterface::onTimer(int which) {
  WifiScanResult out;
  WifiResultCb cb = nullptr;
  {
    Guard g(&impl_->lock);
    Impl &s = *impl_;
    if (which == kTimerOn) {
      if (s.powerRequests > kPowerRetriesMax) {
        WIFI_LOG("Wifi driver did not come on: giving up");
        s.powerRequests = 0;
        return;
      }
      // Asks again in the name of the last requester and waits another 5 s for the power event.
      s.onTimer.restart();
      (void)brenna_wifi_set_power(s.lastRequester, 1);
      return;
    }
    if (which == kTimerKeepOn) {
      uint8_t rnd[4] = {};
      (void)vesk_prng_get_data(sizeof rnd, rnd);
      // A scan asked for while the chip is on does not restart this timer, so the check here keeps
      // the chip powered for 5 s more instead of cutting the scan off.
      if (s.scanRequested) {
        s.keepOnTimer.restart();
      } else if (s.powerState == 1) {
        WIFI_LOG("Wifi driver off after keep-on");
        (void)brenna_wifi_set_power(rnd[0] % 100u, 0);
      }
      return;
    }
    WIFI_LOG("scan time-out, power state %u", s.powerState);
    // The time-out goes to the scan's own requester, with status 6 and no access points.
    out.requester = s.scanRequester;
    out.status = WIFI_RESULT_TIMEOUT;
    out.kind = WIFI_KIND_SCAN;
    cb = s.cb;
  }
  if (cb) cb(out);
}
