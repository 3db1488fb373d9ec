// Private parts of the modem's AT parser stand-in: the state it keeps, the
// command interpreter (modem_at_cmds.cpp) and the profile file
// (modem_at_profile.cpp). The channel glue and the worker live in
// modem_at.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_at.h"

namespace modem_at {

// Settings of one channel; the stored user profile (AT&W) and the factory
// profile are the same record.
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

struct Identity {
  std::string manufacturer = "Ymra";
  std::string model = "YM-L1";
  std::string revision = "YM-L1.01.002";
  std::string imei = "356938035643809";
  std::string imsi = "001010123456789";
  std::string iccid = "89882806660004909182";
  std::string oper_long = "Sim Network";
  std::string oper_short = "SimNet";
  std::string oper_numeric = "00101";
  std::string tac = "1A2B";
  std::string ci = "01A2B3C4";
  int act = 7;  // E-UTRAN (LTE-M); 9 for NB-IoT
};

// Everything the modem keeps; guarded by State::m.
struct State {
  std::recursive_mutex m;
  std::string dir;  // state folder, "" keeps no file
  Identity id;
  int cfun = 1;
  int reg = 1;       // registration state while the radio is on
  int reg_home = 1;  // what the network gives when the radio comes on
  int rssi = 20, ber = 99;
  int cops_mode = 0, cops_format = 0;
  Settings factory;
  Settings stored;
  std::array<Settings, MODEM_AT_CHANNELS + 1> ch{};  // +1: the tool channel
  std::map<int, Pdp> pdp;
  std::array<std::string, MODEM_AT_CHANNELS + 1> last_line;
  std::vector<std::string> host_commands;
  modem_at_host_command_fn sink = nullptr;
  void *sink_user = nullptr;
};

State &state();

// Runs one command line on a channel; returns the answer bytes. URCs that
// the command causes (registration changes) are appended to urcs as texts.
std::string run_line(uint32_t ch, const std::string &line, std::vector<std::string> &urcs);
// "\r\n<text>\r\n" or, with V0, "<text>\r\n".
std::string frame_info(const Settings &s, const std::string &text);
// The registration URCs for a new state, for a channel's report levels.
std::vector<std::string> registration_urcs(const Settings &s);
// Local signals of a channel from its settings (DSR, CTS, DCD per &C).
uint32_t channel_sigs(const Settings &s);
// Sends a host command line to the sink (or the list).
void host_command(const std::string &line);

// Profile file.
void profile_load();
void profile_save();

}  // namespace modem_at
