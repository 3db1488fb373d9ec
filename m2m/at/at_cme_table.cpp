// Verbose texts of the +CME ERROR numbers the engine knows. Data only:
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
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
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
    {35, "text parameter instead of numeric parameter"},
    {36, "numeric parameter out of bounds"},
    {100, "unknown"},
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
