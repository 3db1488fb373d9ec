// The image's AT feature modules: one row per feature init, in the order
// the module API's main task calls them once the AT ports are bound (the
// application commands, with #OTAUP, come after them, once the parser has
// started: m2m/api/app/ymra_main.cpp). Each
// init registers its feature's AT commands (and makes its AT task); its
// prototype sits in the feature's own header. Adding a feature module is
// one row here (docs/feature-module.md).
#include <iterator>

#include "at_cmux.h"
#include "atftp.h"
#include "atgnss.h"
#include "atlwm2m.h"
#include "athttp.h"
#include "atmqtt.h"
#include "atmqttsn.h"
#include "atnet.h"
#include "atpdp.h"
#include "atsocket.h"
#include "atssl.h"
#include "fwautosim.h"
#include "image_parts.h"
#include "ntp_at.h"
#include "secure_at.h"
#include "ymra_appmng.h"

namespace {

constexpr ymra_feature_init_fn kFeatures[] = {
    atcmux_init,          // +CMUX (m2m/at)
    fwautosim_init,       // #FWAUTOSIM (m2m/features/fwautosim)
    app_init_atnet,       // #FPLMN (m2m/net/at)
    app_init_NIPD,        // #NIPDCFG, #NIPDCONN, #NIPDSEND, #NIPDRECV (m2m/net/at)
    atpdp_init,           // #SGACT, the +CGACT filter (m2m/net/at)
    app_init_atsocket,    // #TCPMAXWIN (m2m/net/at)
    ntp_at_feature_init,  // #NTP, #NTPCFG on "NTP_AT" (m2m/net/at)
    app_init_SECDATA,     // #SECK on the secure-data AT task (m2m/api/secure)
    atssl_feature_init,   // #SSLEN, #SSLCFG, #SSLSECCFG(2), #SSLSECDATA, #SSLSECCA, #SSLD ... (m2m/net/at)
    app_init_FTP,         // the #FTP commands (m2m/ftp_http/at)
    app_init_HTTP,        // the #HTTP commands (m2m/ftp_http/http)
    app_init_MQTT,        // the #MQ commands (m2m/mqtt/at)
    app_init_MQTTSN,      // the #MQSN commands (m2m/mqtt/at)
    app_init_atgnss,      // the $GPS, $GNSS and $AGNSS commands (m2m/gnss_sim_sms/at)
    app_init_atlkv,       // #LKV, #LKVENA, #LKVEN (m2m/gnss_sim_sms/at)
    app_init_LWM2M,       // the #LWM2M commands and +ODIS, last (m2m/lwm2m_objects/at)
};

// The erasers of stored configurations that the NV-reset marker runs.
constexpr ymra_nv_eraser_fn kNvErasers[] = {
    athttp_remove_config,  // the three #HTTPCFG profiles (m2m/ftp_http/http)
};

}  // namespace

const ymra_nv_eraser_fn *image_nv_erasers(uint32_t *count) {
  *count = static_cast<uint32_t>(std::size(kNvErasers));
  return kNvErasers;
}

const ymra_feature_init_fn *image_feature_inits(uint32_t *count) {
  *count = static_cast<uint32_t>(std::size(kFeatures));
  return kFeatures;
}
