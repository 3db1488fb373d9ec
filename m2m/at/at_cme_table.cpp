// Verbose texts of the +CME ERROR numbers the engine knows: the standard
// numbers below 256 with their standard texts (a modem's forwarded
// numeric errors show as these under +CMEE=2), then the module maker's
// own. Data only:
// atp_cme_error_text looks a number up; a number that is not here is shown
// as its number under +CMEE=2 too (see at_results.cpp).
#include <cstddef>

#include "at_internal.h"
#include "ymra_atp.h"

namespace {

struct CmeText {
  int code;
  const char *text;
};

constexpr CmeText atp_cme_error_table[] = {
    {0, "phone failure"},
    {1, "no connection to phone"},
    {2, "phone adaptor link reserved"},
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {20, "memory full"},
    {21, "invalid index"},
    {22, "not found"},
    {23, "memory failure"},
    {24, "text string too long"},
    {25, "invalid characters in text string"},
    {26, "dial string too long"},
    {27, "invalid characters in dial string"},
    {30, "no network service"},
    {31, "network timeout"},
    {32, "network not allowed - emergency calls only"},
    {40, "network personalization PIN required"},
    {41, "network personalization PUK required"},
    {42, "network subset personalization PIN required"},
    {43, "network subset personalization PUK required"},
    {44, "service provider personalization PIN required"},
    {45, "service provider personalization PUK required"},
    {46, "corporate personalization PIN required"},
    {47, "corporate personalization PUK required"},
    {48, "hidden key required"},
    {49, "EAP method not supported"},
    {50, "Incorrect parameters"},
    {51, "command implemented but currently disabled"},
    {52, "command aborted by user"},
    {53, "not attached to network due to MT functionality restrictions"},
    {54, "modem not allowed - MT restricted to emergency calls only"},
    {55, "operation not allowed because of MT functionality restrictions"},
    {56, "fixed dial number only allowed - called number is not a fixed dial number"},
    {57, "temporarily out of service due to other MT usage"},
    {58, "language/alphabet not supported"},
    {59, "unexpected data value"},
    {60, "system failure"},
    {61, "data missing"},
    {62, "call barred"},
    {63, "message waiting indication subscription failure"},
    {100, "unknown"},
    // Packet-domain errors: attach and context activation refused.
    {103, "Illegal MS"},
    {106, "Illegal ME"},
    {107, "GPRS services not allowed"},
    {108, "GPRS services and non-GPRS services not allowed"},
    {111, "PLMN not allowed"},
    {112, "Location area not allowed"},
    {113, "Roaming not allowed in this location area"},
    {114, "GPRS services not allowed in this PLMN"},
    {115, "No Suitable Cells In Location Area"},
    {122, "Congestion"},
    {126, "insufficient resources"},
    {127, "missing or unknown APN"},
    {128, "unknown PDP address or PDP type"},
    {129, "user authentication failed"},
    {130, "activation rejected by GGSN, Serving GW or PDN GW"},
    {131, "activation rejected, unspecified"},
    {132, "service option not supported"},
    {133, "requested service option not subscribed"},
    {134, "service option temporarily out of order"},
    {148, "unspecified GPRS error"},
    {149, "PDP authentication failure"},
    {150, "invalid mobile class"},
    // The module maker's own numbers.
    {277, "Invalid number of Parameters "},
    {556, "context not opened"},
    {557, "can not setup socket"},
    {558, "can not resolve DN"},
    {562, "connection failed"},
    {608, "FTP already connected"},
    {615, "FTP not connected"},
    {616, "FTP disconnected"},
    {618, "FTP read command error"},
    {620, "FTP write command error"},
    {621, "FTP read data closed"},
    {622, "FTP read data error"},
    {624, "FTP write data error"},
    {629, "FTP file create failure"},
    {635, "FTP close error"},
    {638, "FTP unexpected reply"},
    {639, "FTP user ID and password don't match"},
    {640, "FTP user ID and password don't match"},
    {643, "FTP communication timeout"},
    {644, "FTP unknown error"},
    {1000, "SSL not enabled"},
    {1002, "SSL generic error"},
    {1003, "SSL already activated"},
    {1004, "SSL error during handshake"},
    {1100, "MQTT initialization fail"},
    {1101, "MQTT de-initialization fail"},
    {1102, "MQTT configuration fail"},
    {1103, "MQTT connect fail"},
    {1104, "MQTT disconnect fail"},
    {1105, "MQTT publish fail"},
    {1106, "MQTT subscribe fail"},
    {1107, "MQTT unsubscribe fail"},
    {1108, "MQTT SSL Configuration failed"},
    {1200, "MQTT-SN initialization fail"},
    {1201, "MQTT-SN de-initialization fail"},
    {1202, "MQTT-SN configuration fail"},
    {1204, "MQTT-SN socket fail"},
    {1205, "MQTT-SN connect fail"},
    {1206, "MQTT-SN disconnect fail"},
    {1208, "MQTT-SN publish fail"},
    {1209, "MQTT-SN subscribe fail"},
    {1210, "MQTT-SN unsubscribe fail"},
    {1211, "MQTT-SN will topic update fail"},
    {1212, "MQTT-SN will message update fail"},
    {1213, "MQTT-SN sleep state change fail"},
    {1214, "MQTT-SN invalid client status"},
    {1250, "Reboot is needed"},
};

}  // namespace

extern "C" const char *atp_cme_error_text(int32_t code) {
  for (const CmeText &e : atp_cme_error_table)
    if (e.code == code) return e.text;
  return nullptr;
}
