// What the GNSS AT module's files share: the module state, the two slot
// tables and their accessors, the busy flags of the status files, the
// power control, the position-report store and the command frame every
// handler uses.
#pragma once

#include <stdint.h>

#include "atgnss.h"
#include "ymra_gnss.h"
#include "zelt.h"

namespace atgnss {

constexpr int kSlots = 5;
constexpr int8_t kFree = -2;
constexpr const char *kGpspFile = "/GNSS/GPSP_status";
constexpr const char *kNmeaFile = "/GNSS/GNSSNMEA_status";
constexpr const char *kNmunFile = "/GNSS/GPSNMUN_status";
constexpr uint32_t kNmeaRecord = 12, kNmunRecord = 22;

struct NmunSlot {
  uint32_t bits;
  int8_t owner;
  int8_t mode;
};
struct NmeaSlot {
  uint16_t bits;
  int8_t owner;
  int8_t mode;
};

struct State {
  volatile uint8_t outputStyle;  // 0 the $GPSNMUN style, 1 the $GNSSNMEA style
  int8_t busy[3];                // the status files: power, $GPSNMUN, $GNSSNMEA
  uint8_t acpReset = 1;
  uint8_t constellation;
  uint8_t constellationRefresh = 1;
  bool ready;  // the start succeeded: the mutexes, the handle and the files are there
  atptask_handle_t atptask;
  YMRA_GNSS_HANDLE gnss;
  NmunSlot nmun[kSlots];
  NmeaSlot nmea[kSlots];
  char heldGsa[100];
};
extern State g;
zelt_mutex_t *power_mutex();

// Slot accessors (field 0 owner, 1 bit `index`, 2 mode): the value, or -1
// before the start or for an index without a bit. set: 0, or -1 refused.
int nmun_get(int slot, int field, int index);
int nmun_set(int slot, int field, int index, int value);
int nmea_get(int slot, int field, int index);
int nmea_set(int slot, int field, int index, int value);
// True while an instance has a GSV sentence on; follow_gsv_requests tells
// the location session (satellite reports on or off).
bool gsv_requested();
void follow_gsv_requests();
// The slot the instance owns; with take, else the first free one (now the
// instance's). -1 none, -2 an accessor failed.
int nmun_slot(uint8_t instance, bool take);
int nmea_slot(uint8_t instance, bool take);

// Busy flags of the status files (0 power, 1 $GPSNMUN, 2 $GNSSNMEA).
int busy_get(int file);
int busy_set(int file, int value);

// The whole file (at most cap bytes): its size, or -1 when it cannot be
// opened. A whole new content: true when all of it was written (create:
// the file is made when missing).
int read_file(const char *path, char *buf, int cap);
bool write_all(const char *path, const char *data, int len, bool create);

// Power control: request 0 off, 1 on, 2 take over from the device-management client.
int atgnss_power(int request);

// The position-report store: without out, value stored in field (0-15);
// with out, the report formatted into it, at most size bytes (form 0
// $GPSACP, 1 $GNSSACP).
void atgnss_acp(int field, const char *value, char *out, uint32_t size, int form);

// The NMEA callback of the module's handle.
void on_gnss(YMRA_GNSS_HANDLE h, uint32_t event, uint16_t size, void *data, void *context);

// Restores the slots and the power setting, applies the stored settings: 1, or 0.
int start();

// Parameters: one digit or empty / decimal digits with an optional "-".
bool is_digit(const char *p);
bool is_number(const char *p);

// The frame of a command handler: checks the handle and the input (CME
// error 100 with the handler's trace), gives the form and the
// parameters, and ends the command once.
struct Cmd {
  ymra_atp_handle_t h;
  uint8_t inst;
  const char *name;
  ymra_atp_request_t *req = nullptr;
  bool done = false;
  Cmd(ymra_atp_handle_t h, uint8_t inst, const char *name);
  bool ok() const { return req != nullptr; }
  uint8_t form() const { return req->type; }
  uint16_t count() const { return req->count; }
  const char *p(int i) const { return i < req->count ? req->params[i] : ""; }
  void line(const char *text);
  void okay();
  void error();
  void cme(int code);
};

bool register_nmea_commands(ymra_atp_handle_t h);
bool register_other_commands(ymra_atp_handle_t h);

}  // namespace atgnss
