// The one state record of the modem stand-in: what the modem is (identity,
// SIM), where it is (registration, signal, operator), its PDP contexts and
// its profile. The AT parser and every messaging service read and change
// this record and nothing else, so a change made on one side (an AT
// command, a control-socket command, a messaging request) is seen by all.
//
// Ownership: the record is a process-wide object created on first use and
// never freed (host threads of the engine, the router and the AT worker
// may still read it while the process exits). modem_profile.cpp resets its
// State and fills it from "<state>/modem_profile.ini" at modem_start (each
// board power-on) and writes the stored profile back on AT&W; the AT
// parser owns the per-channel part (ch, last_line, host_commands, sink):
// nothing else touches those fields.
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
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modem/modem_at.h"
#include "wds_profile_v01.h"

namespace modem_state {

// The modem's identity: the same values answer AT+CGMI/+CGMM/+CGMR/+CGSN
// and the identity messaging service. These are the profile's defaults.
struct Identity {
  std::string manufacturer = "Ymra";
  std::string model = "YM-L1";
  std::string revision = "YM-L1.01.002";
  std::string imei = "356938035643809";
  std::string sw_version = "YM-L1.01.002.B03";  // the software package (the maker's version item)
  std::string factory_imei;  // the IMEI written at the factory; "" reads as the IMEI
  std::string tid;           // secondary identifier "<32 hex digits>,<0|1>"; "" for none
  std::string smss = "1";    // the SMS service value (+CSMS service)
};

// The SIM card: what it holds and how its PIN guards it. The retry counts
// are the attempts left, as the card keeps them across power cycles: a
// wrong PIN counts pin_left down, at 0 the card wants its PUK; a wrong PUK
// counts puk_left down, at 0 the card is blocked for good.
constexpr int kPinTries = 3;
constexpr int kPukTries = 10;
struct Sim {
  std::string imsi = "001010123456789";
  std::string iccid = "89882806660004909182";
  std::string msisdn = "+15550100123";  // own number (+CNUM); "" for none
  std::string spn = "Sim Network";      // service provider name (EF_SPN), at most 16 characters
  int mnc_length = 2;                   // digits of the MNC in the IMSI (EF_AD)
  std::string smsc = "+15550100001";    // service centre address (+CSCA)
  int smsc_type = 145;                  // international
  int sms_slots = 20;                   // short messages the card can store
  bool pin_enabled = false;             // the SIM lock ("SC")
  std::string pin = "1234";
  std::string puk = "12345678";
  int pin_left = kPinTries;
  int puk_left = kPukTries;
  int fwautosim = 0;  // switch the firmware to the inserted SIM's (#FWAUTOSIM)
  // Forbidden networks (EF 0x6F7B), the raw file: 3 bytes an entry.
  std::vector<uint8_t> fplmn = std::vector<uint8_t>(12, 0xFF);
  int fplmn_error = 0;  // a card error every identity-module request answers (52, 93), 0 none
  // PLMN selectors (EF 0x6F60 user, 0x6F61 operator, 0x6F62 home), the raw
  // files: 5 bytes an entry (3 BCD PLMN bytes, 2 access-technology bytes).
  // The user selector starts with the home network and access technology
  // 0x80 0x00, which the device-information service reads as E-UTRAN and
  // 31.102 (and so +CPOL) as UTRAN.
  std::array<std::vector<uint8_t>, 3> plmn_sel = {
      std::vector<uint8_t>{0x00, 0xF1, 0x10, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                           0xFF, 0xFF, 0xFF, 0x00, 0x00},
      std::vector<uint8_t>(20, 0xFF), std::vector<uint8_t>(20, 0xFF)};
};

// One logical channel of the card as AT+CSIM drives it: the current
// directory and file, and the response a SELECT left for GET RESPONSE
// (modem_sim_card.h).
struct CardChannel {
  uint16_t df = 0x3F00;
  uint16_t ef = 0;
  std::vector<uint8_t> pending;
};

// What +CPIN? says of the card.
enum class SimStatus { kReady, kPin, kPuk, kBlocked };

// The network the modem registers with.
struct Operator {
  std::string long_name = "Sim Network";
  std::string short_name = "SimNet";
  std::string numeric = "00101";
  std::string tac = "1A2B";
  std::string ci = "01A2B3C4";
  int act = 7;  // E-UTRAN (LTE-M); 9 for NB-IoT
  std::string rac = "01";  // routing area code (+CGREG)
  // Timers the network granted for power saving, as the registration
  // reports of levels 4 and 5 give them: 8 bits each ("" when none).
  std::string active_time = "00100100";   // 4 minutes
  std::string periodic_tau = "00100001";  // 1 hour
  int reject_cause = 11;  // cause the network gives when it denies registration (PLMN not allowed)
};

// Settings of one AT channel; the stored user profile (AT&W) and the
// factory profile are the same record.
struct Settings {
  int echo = 0;  // the AT engine echoes for the host, so the channel is quiet
  int verbose = 1;
  int quiet = 0;
  int s3 = 13, s4 = 10, s5 = 8;
  int creg = 0, cgreg = 0, cereg = 0;
  int amp_c = 1, amp_d = 2, amp_k = 3;
  int x = 4;  // ATX
  int ipr = 115200;
  int cmgf = 0;
  int cmee = 1;  // numeric, so the AT engine can render per its own +CMEE
  int cscs = 0;  // character set: index into "IRA", "GSM", "UCS2"
  int csms = 0;  // message service
  std::array<int, 5> cnmi{};  // new-message indications: mode, mt, bm, ds, bfr
  int cgerep = 0, cgerep_bfr = 0;  // packet-domain event reports (+CGEV)
  int ctzr = 0;                    // time-zone reports
  int clip = 0, crc = 0, ccwa = 0, cusd = 0;
  int cmer = 0;  // +CMER mode
};

// What the profile gives the calls of a context's APN; a part it does
// not give keeps the default plan (modem/modem_data.h). IPv4 in host order.
struct CallPlan {
  bool v4 = false, gw = false, v6 = false, gw6 = false;
  uint32_t v4_addr = 0, v4_mask = 0, v4_gw = 0;
  int dns_count = 0, dns6_count = 0;  // 0: the default servers
  uint32_t dns[2] = {};
  uint8_t v6_addr[16] = {}, v6_prefix = 64, v6_gw[16] = {}, dns6[2][16] = {};
  uint32_t mtu = 0;  // 0: the default
};

struct Pdp {
  std::string type = "IP";
  std::string apn;
  bool active = false;
  std::string address;  // the IPv4 address of the data call on it; "" for the default plan
  CallPlan plan;        // profile lines pdp.<cid>.<part> (modem_profile.cpp)
  std::vector<std::string> plan_lines;  // those lines' "<part>=<value>", written back as read
  // What the data-profile messages read and write beside type and APN
  // (modem_bxp_wds_profile.cpp); kept for the run, not in the profile file.
  std::string user, password;
  int auth = 0;  // +CGAUTH: 0 none, 1 PAP, 2 CHAP (what a dial-up call asks of the host)
  uint8_t option_a = 0, option_b = 0, option_c = 0;
  wds_profile_fields_v01 fields{};  // the modem's own settings, each with its presence
};

// The radio side the network-access service and the AT parser's band,
// channel, +WS46 and BSR commands share (modem_bxp_nas.cpp,
// modem_at_net_cmds.cpp).
struct Cell {
  int kind = 1;       // 0 serving, 1 neighbour
  int pci = 0;
  int earfcn = 0;     // a neighbour on another channel is inter-frequency
  int rsrq = -105;    // tenths of dB
  int rsrp = -950;
  int rssi = -650;
  int srxlev = 20;
};
struct ScanEntry {
  int mcc = 1, mnc = 1;
  int status = 2;     // the modem's status byte (bits 0-1: 1 current, 2 available; bits 4-5: 1 forbidden)
  int radio_if = 8;   // 4 GSM, 5 WCDMA, 8 LTE
  std::string name;
  int lte_mode = 2;   // an LTE network's operating mode: 2 or 3
};
struct Net {
  int lte_mode = 1;            // LTE operating mode of the registration: 1, 2 or 3
  int earfcn = 6300, tac = 0x1A2B;
  uint32_t global_cell_id = 0x01A2B3C4;
  std::vector<Cell> cells = {Cell{0, 101, 6300, -105, -950, -650, 20}, Cell{1, 102, 6300, -120, -1055, -700, 10}};
  std::vector<ScanEntry> scan = {ScanEntry{1, 1, 1, 8, "SimNet"}, ScanEntry{1, 2, 0x12, 8, "Other"}};
  int edrx_enabled = 0, edrx_cycle = 0x5, edrx_ptw = 0x3;
  uint16_t mode_pref = 0x10;   // LTE only
  uint64_t op_mode_pref = 0x6; // operating modes 1 and 2
  std::vector<uint32_t> acq_order = {10, 11};
  int sig_rsrq = 10, sig_rsrp = 95, sig_snr = 100;
  // The AT parser's radio commands.
  std::array<uint64_t, 5> bnd = {0, 0, 0x80084, 0, 0x0};
  std::array<uint64_t, 4> iotbnd = {0x80084, 0, 0x80084, 0};
  int earfcn_lock_mode = 0, earfcn_lock = 0;
  int ws46 = 28, own_ws46 = 0;
  unsigned long bsr = 0;       // 0: not configured (N/A)
  int default_cid = 1;
  std::map<int, int> appsen;   // cid -> #SGACTAPPSEN value
  int ssl_locked = 0;          // #SSLAPPSEN answers LOCKED
  // The serving technology and what the device-information service's
  // network requests read and write (modem_bxp_nas_more.cpp).
  int tech = 1;                // 1 LTE, 2 GSM, 3 WCDMA
  int roaming_forced = -1;     // `modem nw roaming`: the roaming indicator, -1 from the registration
  int gsm_err_rate = 0;        // GSM bit error rate byte
  uint64_t pref_word = 0x3, mask_a = 0x1F, mask_b = 0;
  std::vector<uint32_t> sel_record = {1, 2, 3, 4, 5};
  int field_a = 1, field_a_companion = 0, field_b = 2;
  std::array<uint64_t, 4> band_a = {0x80084, 0, 0, 0}, band_b = {0x80084, 0, 0, 0};
  int feature_on = 0, feature_p1 = 0, feature_p2 = 0;
  // The serving-cell mode record: radio interface, LTE mode, level, value
  // and two further bytes.
  std::array<int, 6> cell_mode = {8, 2, 1, 2, 0, 0};
  // The numbers the status and mode records answer, in their order.
  std::vector<long> rec_fd = {1, 2, 3, 0x10000, 5, 6}, rec_100 = {1, 2, 3, 4, 5, 6},
                    rec_102 = {1, 2, 3, 1000, 1, 10, 2, 20, 3, 30, 4, 40}, rec_128 = {1, 100, 2, 200, 3, 300, 7, 8};
  std::map<int, std::vector<uint8_t>> blocks;  // setting blocks by message id
  int block_fe = 0;            // how often 0xFE came
  long timer = -1;             // the timer value, -1 none
  int value16 = 0x0102;
  uint32_t rccs = 7, emms = 3, tadv = 11, wcdma_state = 2;
  // Signal reporting per measurement kind 1-4: thresholds and delta (-1 none).
  struct SigReport {
    std::vector<int> thresholds;
    int delta = -1;
  };
  std::array<SigReport, 4> sig_report;
  // The last detailed scan's request: type, technology mask, LTE mode mask, band filter.
  int scan_type = -1, scan_tech = -1;
  long scan_modes = -1;
  uint64_t scan_bands = 0;
};

constexpr int kDefaultRegistration = 1;  // registered, home network
constexpr int kDefaultRssi = 20;

// What the modem holds from its power-on: profile_load puts all of it back
// to these defaults before it reads the profile, so a board powered on
// again in the same process finds no message, session or value of its
// last run.
struct State {
  std::string dir;  // state folder, "" keeps no file
  Identity id;
  Sim sim;
  Operator op;
  int cfun = 1;
  int reg = kDefaultRegistration;       // registration state while the radio is on
  int reg_home = kDefaultRegistration;  // what the network gives when the radio comes on
  int rssi = kDefaultRssi, ber = 99;
  int cops_mode = 0, cops_format = 0;
  bool ps_detached = false;  // detached by AT+CGATT=0 until an attach (+CGATT=1, +CFUN=1, +COPS)
  int cemode = 2;            // EPS mode of operation (+CEMODE): CS/PS mode 2, data centric
  int ctzu = 0;              // automatic time-zone update from the network (+CTZU)
  int cpls = 0;              // the PLMN selector +CPOL works on: 0 user, 1 operator, 2 home
  int cpol_format = 2;       // +CPOL's operator format
  bool sim_verified = false;  // the PIN was given since the SIM last powered up
  long long clock_offset_s = 0;  // the modem's clock against the host's (+CCLK)
  int clock_tz = 0;              // time zone in quarter hours
  // The network time service's bases (offsets in ms) and what this
  // processor sent and asked of it.
  struct TimeBases {
    std::array<int64_t, 13> offset{};
    uint32_t sets = 0, turn_ons = 0, queries = 0;
    uint8_t status = 1;  // the second status byte of message 37
  } time;
  // Calls, as the AT worker keeps them (+CPAS): one bit per channel with a
  // call up (online data or online command state), and one per channel on
  // which an incoming call rings.
  uint32_t calls = 0;
  uint32_t ringing = 0;
  Settings factory;
  Settings stored;
  std::map<int, Pdp> pdp;
  Net net;
  // The sensor service: configurations by sensor id (the service's 52-byte
  // records) and the three current values.
  struct Sensors {
    std::map<uint16_t, std::vector<uint8_t>> configs;
    std::array<uint16_t, 3> values = {215, 3300, 42};
    bool report = false;
  } sensors;
  // The small services the device-information service binds at start-up
  // (modem_bxp_aux.cpp): the feature state message 46 of 0x49 answers (-1:
  // none), the radio mode message 36 of 0x2A answers, and how many clients
  // registered for its indication (message 37). Reset when the services start.
  struct Aux {
    int feature = 1;
    bool mode_valid = true;
    uint32_t mode_state = 3;
    uint64_t mode_mask = 0x1000;
    uint32_t registrations = 0;
  } aux;
  // The short messages the network took, as sent (the service's raw PDUs).
  std::vector<std::vector<uint8_t>> sms_sent;
  // The short-message service's store: messages by storage (0 the card,
  // 1 the modem) and index, as stored (service centre first) with their
  // tag (0 read, 1 not read, 2 sent, 3 not sent) and format; the routes
  // (four words each) and the transfer flag; the transaction ids of the
  // messages handed over on the transfer route that still wait for their
  // acknowledgement (0x37) and the acknowledgements taken (id, success);
  // the message ids the service answers "not supported" (result 1, error
  // 94) or leave unanswered, and the indications clients registered for
  // (0x47).
  struct StoredSms {
    uint32_t tag = 0, format = 0;
    std::vector<uint8_t> pdu;
  };
  struct Sms {
    std::array<std::map<uint32_t, StoredSms>, 2> box;
    std::vector<std::array<uint32_t, 4>> routes;
    bool transfer_valid = false;
    uint8_t transfer = 0;
    std::set<uint32_t> awaiting_ack;
    std::vector<std::pair<uint32_t, bool>> acks;
    std::set<uint32_t> unsupported, held;
    bool memory_full_ind = false, nw_reg_ind = false;
  } sms;
  // What the device-management service keeps beside the identity: its
  // switch (0x6B), its value pair (0x75, each value present or not) and
  // the extended version text ("" gives none).
  struct Dms {
    uint32_t switch_value = 0;
    bool first_valid = true, second_valid = true;
    uint32_t first = 1, second = 0;
    std::string extended_version;
  } dms;
  // The location service (modem_bxp_loc.cpp): the fix the control socket
  // gave (none until `modem gnss fix`), each client's event mask and fix
  // sessions (id -> interval in ms) by its router address, the aiding-data
  // deletions asked, the assistance parts taken and their bytes, and the
  // fault every request meets (0 none, -1 held, else the error number).
  struct GnssFix {
    bool valid = false;
    double lat = 0, lon = 0, alt = 0, speed = 0, course = 0;
    int sats = 0;
  };
  struct GnssClient {
    uint64_t mask = 0;
    std::map<uint8_t, uint32_t> sessions;
    std::set<uint8_t> single;  // sessions that end after their first fix
  };
  struct Gnss {
    GnssFix fix;
    std::map<std::pair<uint32_t, uint32_t>, GnssClient> clients;
    uint32_t deletions = 0, parts = 0, injections = 0;
    uint32_t part_total = 0, part_count = 0, next_part = 1;
    std::vector<uint8_t> injected;  // the bytes of the injection in progress or last completed
    int fault = 0;
  } gnss;
  // The remote-SIM service (modem_bxp_rsim.cpp): the client that opened
  // its session (router address), whether its card is connected and how
  // far the modem has read it, the identity read from it, the identifier
  // of the next command APDU, the watchdog value and saved profile the
  // client gave, and the last exchanges ("<command> <response>" in hex).
  // The virtual SIM's client of the AT service (modem_vsim_control.cpp).
  enum class RemoteCard { kNone, kAwaitReset, kReading, kRead, kFailed };
  struct Rsim {
    bool opened = false;
    uint32_t node = 0, port = 0;
    bool connected = false;
    RemoteCard card = RemoteCard::kNone;
    std::string imsi, iccid;
    uint32_t next_id = 1;
    int watchdog = -1;
    uint32_t watchdog_events = 0, resets = 0;
    int saved_profile = -1;
    std::vector<std::string> log;
  } rsim;
  struct Vsim {
    bool registered = false;
    uint32_t node = 0, port = 0;
  } vsim;
  // The AT parser's part: one entry per channel, +1 for the tool channel.
  std::array<Settings, MODEM_AT_CHANNELS + 1> ch{};
  std::array<std::string, MODEM_AT_CHANNELS + 1> last_line;
  std::array<CardChannel, MODEM_AT_CHANNELS + 1> card_channel;  // +CSIM's selection per channel
};

// The record: the power-on state, its lock, and what outlives a power
// cycle: the power-saving configuration, which the modem keeps in its own
// memory (set before a board powers on, it holds for that boot; the
// profile's psm keys apply over it), and what the host side of the AT
// parser keeps (the commands it saw, its sink).
struct Record : State {
  std::recursive_mutex m;
  // Power saving as the modem is configured for it, with the timers as
  // the modem reports them (its own encoding, passed through).
  struct Psm {
    bool enabled = false;
    uint32_t active = 0x24;
    uint32_t periodic = 0x21;
    // What the power-saving daemon reads (profile "psm.<key>"): seconds;
    // a boot-up adjustment or modem-only time below 0 is not given.
    int threshold = 0, oos = 0, randomization = 0, bootup = -1, cap_version = 1, modem_only = -1;
    // "psm.loaded": 0 is a board whose modem image is not loaded: the
    // loaded word reads 0 and no messaging service comes up.
    int loaded = 1;
    uint32_t ready_time = 0;     // the PSM time of its last ready request
    int ready_status = -1;       // and its status (-1 none yet)
  } psm;
  std::vector<std::string> host_commands;
  modem_at_host_command_fn sink = nullptr;
  void *sink_user = nullptr;
};

Record &record();

// Profile file (modem_profile.cpp). load resets the State to the defaults,
// applies "<dir>/modem_profile.ini" (dir "" or a missing file: defaults
// only) and starts every channel from the stored profile.
void profile_load(const std::string &dir);
void profile_save();

// The card's state, and the registration state the modem has with it: the
// network's state while the radio is on, the operator not deregistered
// (AT+COPS=2), not detached (AT+CGATT=0) and the SIM unlocked; else 0 (not
// registered, not searching).
SimStatus sim_status(const Record &st);
int network_registration(const Record &st);

// The card the modem uses: the remote card while one is connected, else
// the profile's SIM (modem_bxp_rsim.cpp). The identity error is 0 when the
// IMSI and ICCID can be read, else the CME code: 14 (SIM busy) until the
// remote card has been read, 13 (SIM failure) when its read failed.
int card_identity_error(const Record &st);
std::string card_imsi(const Record &st);
std::string card_iccid(const Record &st);

// What changed, for the services that react to it.
enum class Change { kRegistration, kSignal, kFunctionality };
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
