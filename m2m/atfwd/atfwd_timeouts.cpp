// How long a forwarded command may wait for the modem's final result, per
// command. Commands the modem answers from its own memory or the SIM's get
// seconds; commands that wait for the network (registration, attach,
// context activation, operator scans, radio on and off) get minutes; every
// other command, calls and unknown commands among them, gets the default.
// A command that runs out of time ends with ERROR and the instance takes
// the host's next line.
#include <cctype>
#include <cstring>

#include "atfwd.h"

namespace {

constexpr uint32_t kSecondMs = 1000;

struct Row {
  const char *name;  // "+CGMI", or a basic command's letter ("D")
  uint32_t ms;
};

// Identity and status the modem keeps itself.
constexpr uint32_t kLocalMs = 5 * kSecondMs;
// What asks the SIM (PIN, phone book, SMS settings on the card).
constexpr uint32_t kSimMs = 20 * kSecondMs;
// What waits for the network.
constexpr uint32_t kNetworkMs = 180 * kSecondMs;
// ATZ and AT&F: before its OK the modem hands the profile reset back to
// this processor's file service and waits up to 5 s for that answer, so
// the forward must outlast the round trip and the modem's own wait.
constexpr uint32_t kHostRoundTripMs = 20 * kSecondMs;

constexpr Row kRows[] = {
    {"+CGMI", kLocalMs},   {"+CGMM", kLocalMs},    {"+CGMR", kLocalMs},   {"+CGSN", kLocalMs},
    {"+GMI", kLocalMs},    {"+GMM", kLocalMs},     {"+GMR", kLocalMs},    {"+GSN", kLocalMs},
    {"+GCAP", kLocalMs},   {"+CSCS", kLocalMs},    {"+CMEE", kLocalMs},   {"+CPAS", kLocalMs},
    {"+CCLK", kLocalMs},   {"+CLAC", kLocalMs},    {"+CSQ", kLocalMs},    {"+CESQ", kLocalMs},
    {"+CREG", kLocalMs},   {"+CGREG", kLocalMs},   {"+CEREG", kLocalMs},  {"+CGDCONT", kLocalMs},
    {"+IPR", kLocalMs},    {"+CMGF", kLocalMs},    {"+CNMI", kLocalMs},   {"+CSMS", kLocalMs},
    {"+CIMI", kSimMs},     {"+CNUM", kSimMs},      {"+CPIN", kSimMs},     {"+CPWD", kSimMs},
    {"+CLCK", kSimMs},     {"+CPMS", kSimMs},      {"+CSCA", kSimMs},     {"+CRSM", kSimMs},
    {"+CFUN", kNetworkMs}, {"+COPS", kNetworkMs},  {"+CGATT", kNetworkMs}, {"+CGACT", kNetworkMs},
    {"+CMGS", kNetworkMs}, {"+CUSD", kNetworkMs},
    {"E", kLocalMs},       {"V", kLocalMs},        {"Q", kLocalMs},       {"Z", kHostRoundTripMs},
    {"&F", kHostRoundTripMs}, {"&W", kLocalMs},       {"&K", kLocalMs},      {"&D", kLocalMs},
    {"&C", kLocalMs},      {"I", kLocalMs},        {"H", kNetworkMs},
};

// The name a row is looked up by: "+NAME" of an extended command up to its
// form, or the letter (with '&') of the first basic command; upper case.
void command_key(const char *line, char *key, size_t size) {
  size_t n = 0;
  const char *p = line;
  if ((p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't')) p += 2;
  while (*p == ' ') p++;
  if (*p == '+') {
    while (*p && *p != '=' && *p != '?' && *p != ';' && *p != ' ' && n + 1 < size)
      key[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
  } else {
    if (*p == '&' && n + 1 < size) key[n++] = *p++;
    if (std::isalpha(static_cast<unsigned char>(*p)) && n + 1 < size)
      key[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  key[n] = '\0';
}

}  // namespace

extern "C" uint32_t atfwd_command_timeout_ms(const char *line) {
  if (!line) return ATFWD_COMMAND_TIMEOUT_MS;
  char key[24];
  command_key(line, key, sizeof key);
  for (const Row &r : kRows)
    if (std::strcmp(r.name, key) == 0) return r.ms;
  return ATFWD_COMMAND_TIMEOUT_MS;
}
