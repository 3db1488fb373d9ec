// The pieces the modem's AT command interpreter shares between its files:
// the forms of a command, the result codes, a command line's context, the
// parameter helpers and the commands kept in files of their own.
//   modem_at_cmds.cpp      the line's split into commands, the basic
//                          commands, the table of extended commands and
//                          the radio, registration and context commands
//   modem_at_sim_cmds.cpp  identity, SIM and short-message commands
//   modem_at_sms_cmds.cpp  the message commands and their prompt
//   modem_at_charset.cpp   the character sets of +CSCS
//   modem_at_ppp.cpp       +CGAUTH, the authentication a dial-up call asks
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "modem_at_internal.h"

namespace modem_at::cmd {

enum class Form { kExec, kRead, kTest, kSet };

// CME error codes and their verbose texts (the standard ones).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmeSimPin = 11;
constexpr int kCmeSimPuk = 12;
constexpr int kCmeSimFailure = 13;
constexpr int kCmeSimBusy = 14;
constexpr int kCmeWrongPassword = 16;
constexpr int kCmeInvalidIndex = 21;
constexpr int kCmeNoNetwork = 30;
constexpr int kCmeInvalidParam = 50;
constexpr int kCmeUnknown = 100;

// Message-service (+CMS ERROR) results of the SMS commands, carried as
// kCms + the code.
constexpr int kCms = 0x10000;
constexpr int kCmsNotSupported = kCms + 303;
constexpr int kCmsSimNotInserted = kCms + 310;
constexpr int kCmsSimPin = kCms + 311;
constexpr int kCmsSimFailure = kCms + 313;
constexpr int kCmsSimPuk = kCms + 316;

constexpr int kMaxCid = 15;

// Result of one command: 0 OK, -1 plain ERROR, > 0 a CME code; kPrompt
// ends the line with the prompt "> " and no result (+CMGS, +CMGW).
constexpr int kOk = 0;
constexpr int kError = -1;
constexpr int kPrompt = -100;

struct Ctx {
  uint32_t ch;
  State &st;
  Settings &s;
  std::vector<std::string> info;
  std::vector<std::string> &urcs;
  // Host commands of the line, sent once the state is unlocked: the host's
  // answer comes back through threads that read the state.
  std::vector<std::string> &host;
};

using Handler = std::function<int(Ctx &, Form, const std::vector<std::string> &)>;

// ---- parameters (modem_at_cmds.cpp)
std::string upper(std::string v);
// Splits a parameter list on commas outside double quotes; keeps quotes.
std::vector<std::string> split_args(const std::string &a);
bool to_int(const std::string &v, int &out);
// The text between one pair of double quotes (none inside).
bool unquote(const std::string &v, std::string &out);
std::string q(const std::string &v);
bool registered(const State &st);
// Queues the registration URCs of every channel after a state change; the
// channel glue sends them to each channel per its report level.
void registration_changed(Ctx &c);

// ---- character sets (modem_at_charset.cpp)
// A text of the modem in the channel's character set.
std::string to_charset(const Settings &s, const std::string &v);
// Reads a text parameter given in the channel's character set; false when
// it is not valid in it (or not a character this modem keeps).
bool from_charset(const Settings &s, const std::string &v, std::string &out);
int cmd_cscs(Ctx &c, Form f, const std::vector<std::string> &a);

// ---- identity, SIM and short messages (modem_at_sim_cmds.cpp)
int cmd_cgsn(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cimi(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_ccid(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cnum(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cpas(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cpin(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_clck(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cpwd(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_csms(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cpms(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_csca(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cnmi(Ctx &c, Form f, const std::vector<std::string> &a);

// ---- dial-up calls (modem_at_ppp.cpp)
int cmd_cgauth(Ctx &c, Form f, const std::vector<std::string> &a);

// ---- messages (modem_at_sms_cmds.cpp)
int cmd_cmgs(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cmgw(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cmgr(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cmgl(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cmgd(Ctx &c, Form f, const std::vector<std::string> &a);
int cmd_cmss(Ctx &c, Form f, const std::vector<std::string> &a);

}  // namespace modem_at::cmd
