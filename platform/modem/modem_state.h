// The one state record of the modem stand-in: what the modem is (identity,
// SIM), where it is (registration, signal, operator), its PDP contexts and
// its profile. The AT parser and every messaging service read and change
// this record and nothing else, so a change made on one side (an AT
// command, a control-socket command, a messaging request) is seen by all.
//
// Ownership: the record is a process-wide object created on first use and
// never freed (host threads of the engine, the router and the AT worker
// may still read it while the process exits). modem_profile.cpp fills it
// from "<state>/modem_profile.ini" at modem_start and writes the stored
// profile back on AT&W; the AT parser owns the per-channel part (ch,
// last_line, host_commands, sink): nothing else touches those fields.
//
// Lock: Record::m guards every field. It is recursive because an AT command
// handler holding it calls helpers that take it again. It is a leaf with
// respect to the modem's other locks: no code holding it calls into the
// G-Link engine or the router (the AT worker sends after unlocking, the
// messaging services copy what they answer and release it). Change
// listeners are called after the lock is released, never under it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_at.h"

namespace modem_state {

// The modem's identity: the same values answer AT+CGMI/+CGMM/+CGMR/+CGSN
// and the identity messaging service. These are the profile's defaults.
struct Identity {
  std::string manufacturer = "Ymra";
  std::string model = "YM-L1";
  std::string revision = "YM-L1.01.002";
  std::string imei = "356938035643809";
};

struct Sim {
  std::string imsi = "001010123456789";
  std::string iccid = "89882806660004909182";
};

// The network the modem registers with.
struct Operator {
  std::string long_name = "Sim Network";
  std::string short_name = "SimNet";
  std::string numeric = "00101";
  std::string tac = "1A2B";
  std::string ci = "01A2B3C4";
  int act = 7;  // E-UTRAN (LTE-M); 9 for NB-IoT
};

// Settings of one AT channel; the stored user profile (AT&W) and the
// factory profile are the same record.
struct Settings {
  int echo = 0;  // the AT engine echoes for the host, so the channel is quiet
  int verbose = 1;
  int quiet = 0;
  int s3 = 13, s4 = 10, s5 = 8;
  int creg = 0, cereg = 0;
  int amp_c = 1, amp_d = 2, amp_k = 3;
  int ipr = 115200;
  int cmgf = 0;
  int cmee = 1;  // numeric, so the AT engine can render per its own +CMEE
};

struct Pdp {
  std::string type = "IP";
  std::string apn;
  bool active = false;
};

constexpr int kDefaultRegistration = 1;  // registered, home network
constexpr int kDefaultRssi = 20;

struct Record {
  std::recursive_mutex m;
  std::string dir;  // state folder, "" keeps no file
  Identity id;
  Sim sim;
  Operator op;
  int cfun = 1;
  int reg = kDefaultRegistration;       // registration state while the radio is on
  int reg_home = kDefaultRegistration;  // what the network gives when the radio comes on
  int rssi = kDefaultRssi, ber = 99;
  int cops_mode = 0, cops_format = 0;
  Settings factory;
  Settings stored;
  std::map<int, Pdp> pdp;
  // The AT parser's part: one entry per channel, +1 for the tool channel.
  std::array<Settings, MODEM_AT_CHANNELS + 1> ch{};
  std::array<std::string, MODEM_AT_CHANNELS + 1> last_line;
  std::vector<std::string> host_commands;
  modem_at_host_command_fn sink = nullptr;
  void *sink_user = nullptr;
};

Record &record();

// Profile file (modem_profile.cpp). load resets the record to the defaults,
// applies "<dir>/modem_profile.ini" (dir "" or a missing file: defaults
// only) and starts every channel from the stored profile.
void profile_load(const std::string &dir);
void profile_save();

// What changed, for the services that react to it.
enum class Change { kRegistration, kSignal };
// origin names the caller that made the change (null: the control socket
// or another outside caller), so a listener can skip its own changes.
using Listener = void (*)(Change what, const void *origin);
void listen(Listener fn);
void changed(Change what, const void *origin);

// Registration as the network gives it (0..5): the state while the radio is
// on and the network lets the modem register; leaving registration drops
// the active PDP contexts. Returns -1 for a bad state, 1 when the modem's
// registration changed, 0 when not. Listeners are told on a change.
int set_registration(int stat, const void *origin);
// Signal: rssi 0..31 or 99. 0 or -1.
int set_signal(int rssi, const void *origin);

}  // namespace modem_state
