// The USB stack as this image builds it: the start-up entry "hsusb" with
// the pieces the configuration selector calls out to (the controller
// bring-up, the stack start with the controller driver and the function
// drivers this image carries, the serial and Ethernet adaptation layers),
// and what the control side's `usb info` shows of the device.
#include <cstdio>
#include <iterator>
#include <string>

#include "cdc_fd.h"
#include "hsu_al_bam_utils.h"
#include "hsu_al_ecm.h"
#include "ryx.h"
#include "hsu_al_ser.h"
#include "hsu_bam_sm.h"
#include "hsu_bringup.h"
#include "hsu_conf_sel.h"
#include "hsu_dcd.h"
#include "hsu_hal.h"
#include "hsu_lpm.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "image.h"
#include "image_parts.h"
#include "startup_entries.h"
#include "vorx.h"

namespace {

const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};

int bring_up(uint32_t) {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  hsu_usb_bringup_start(p != nullptr ? p->kind : 0, nullptr);
  return 0;
}

int start_stack(const jstart_options_t *opts) {
  static jstart_options_t o;
  o = *opts;
  o.driver_registrations = kDriverRegistrations;
  o.cdc_init[0] = cdc_init_acm;
  o.cdc_init[1] = cdc_init_ecm;
  o.cdc_init[2] = cdc_init_obex;
  // The USB BAM for the trace port's hardware path, attached once, with
  // the trace driver's side of it and the wrapper's BAM-disable bit.
  static const hsu_al_bam_platform kBamPlatform = {
      vorx_usb_bam_connect, vorx_bam_pipe_enable, vorx_bam_pipe_disable,
      [](int on) { (void)hsu_hal_op(HSU_HAL_SLOT_BAM_DISABLE, 0, on ? 1 : 0, 0, 0); }};
  hsu_al_bam_set_platform(&kBamPlatform);
  hsu_al_bam_init();
  const int rc = jstart_stack(&o);
  // The start runs under the stack lock, which it leaves with its caller.
  while (hsu_al_lock_nesting() != 0) hsu_al_lock_leave();
  return rc;
}

const hsu_conf_sel_seams_t kSeams = {nullptr, bring_up, start_stack, hsu_al_ser_init, nullptr};

}  // namespace

void image_hsusb_init(void) {
  cdc_set_acm_app_init(hsu_al_ser_acm_init);
  cdc_set_obex_app_init(hsu_al_ser_obex_init);
  cdc_set_ecm_app_init(hsu_al_ecm_init);
  hsu_conf_sel_set_seams(&kSeams);
  hsusb();
}

std::string image_usb_device_json() {
  std::string out = "\"device\":{";
  const hsu_comp_info *c = hsu_conf_sel_stack_started() ? hsu_conf_sel_get_cur_comp() : nullptr;
  char buf[160];
  if (c != nullptr) {
    std::snprintf(buf, sizeof buf, "\"started\":true,\"composition\":\"0x%02X\",\"product_id\":\"0x%04X\",",
                  c->id, c->product_id);
  } else {
    std::snprintf(buf, sizeof buf, "\"started\":false,");
  }
  out += buf;
  // The power side of a suspend: the bus mode the stack last set, and the
  // low-power mode with what it gates (the controller's clocks, the PHY's
  // L2 transition as this side voted it).
  static const char *const kModes[] = {"suspended",    "resume_completed", "resumed", "unconfigured",
                                       "configured",   "disconnected",     "connected", "reset"};
  const uint8_t mode = hsu_bus_mode_get(0);
  const hsu_lpm_status_t *lpm = hsu_lpm_status();
  std::snprintf(buf, sizeof buf, "\"bus_mode\":\"%s\",\"low_power\":%s,\"clocks_on\":%s,\"l2_vote\":%s,",
                mode < std::size(kModes) ? kModes[mode] : "unknown",
                lpm->in_low_power_mode ? "true" : "false", hsu_clkmgr_clocks_are_on() ? "true" : "false",
                hsu_lpm_l2() ? "true" : "false");
  out += buf;
  std::snprintf(buf, sizeof buf, "\"flow_state\":\"%s\",\"flow_prev\":\"%s\",",
                hsu_bam_sm_state_name(hsu_bam_sm_state()), hsu_bam_sm_state_name(hsu_bam_sm_prev_state()));
  out += buf;
  std::snprintf(buf, sizeof buf, "\"usb_bam\":{\"attached\":%s,\"ul_enabled\":%s,\"dl_enabled\":%s},",
                hsu_al_bam_attached() ? "true" : "false", hsu_al_bam_ul_enabled() ? "true" : "false",
                hsu_al_bam_dl_enabled() ? "true" : "false");
  out += buf;
  out += "\"serial_ports\":[";
  const sio_port_id_type ports[] = {SIO_PORT_USB_MDM, SIO_PORT_USB_MDM2};
  bool first = true;
  for (sio_port_id_type port : ports) {
    hsu_al_ser_port_state s{};
    if (!hsu_al_ser_port_state_get(port, &s)) continue;
    std::snprintf(buf, sizeof buf,
                  "%s{\"port\":\"0x%04X\",\"bound\":%d,\"open\":%d,\"enabled\":%d,\"dtr\":%d,\"rts\":%d,"
                  "\"dcd\":%d,\"dsr\":%d,\"ri\":%d}",
                  first ? "" : ",", port, s.bound, s.open, s.enabled, s.dtr, s.rts, s.dcd, s.dsr, s.ri);
    out += buf;
    first = false;
  }
  out += "]";
  hsu_al_ecm_state e{};
  hsu_al_ecm_state_get(&e);
  std::snprintf(buf, sizeof buf,
                ",\"ethernet\":{\"state\":%u,\"enabled\":%u,\"stack_mode\":%u,\"flow\":%u,\"mac\":\"%s\","
                "\"deferred\":%u,",
                e.state, e.enabled, e.stack_mode, e.flow, e.mac, e.deferred);
  out += buf;
  std::snprintf(buf, sizeof buf,
                "\"rx_bytes\":%u,\"rx_frames\":%u,\"rx_errors\":%u,\"rx_drops\":%u,\"tx_bytes\":%u,"
                "\"tx_writes\":%u,\"tx_drops\":%u,\"tx_errors\":%u,\"commands\":%u}",
                e.stats[HSU_AL_ECM_STAT_RX_BYTES], e.stats[HSU_AL_ECM_STAT_RX_DONE], e.stats[HSU_AL_ECM_STAT_RX_ERR],
                e.stats[HSU_AL_ECM_STAT_RX_DROP], e.stats[HSU_AL_ECM_STAT_TX_BYTES], e.stats[HSU_AL_ECM_STAT_TX_WRITES],
                e.stats[HSU_AL_ECM_STAT_TX_DROP], e.stats[HSU_AL_ECM_STAT_TX_ERR], e.stats[HSU_AL_ECM_STAT_CTL_RX]);
  out += buf;
  // The control bridge on the function's control port.
  const ryx_ctx *r = ryx_get_ctx();
  std::snprintf(buf, sizeof buf,
                ",\"rmnet_ctl\":{\"port_open\":%d,\"modem_open\":%u,\"to_modem\":%u,\"to_host\":%u,"
                "\"drops\":%u,\"short\":%u,\"overlong\":%u,\"bad\":%u,\"queued\":%u}}",
                r->periph_stream >= 0 ? 1 : 0, r->modem_open, r->to_modem, r->to_host, r->drop_count, r->short_count,
                r->overlong_count, r->bad_count, ryx_queued());
  out += buf;
  return out;
}

// The DBM endpoints the controller driver set up, each with its endless
// transfer's TRB pair while one is queued.
std::string image_usb_device_log_json() {
  std::string out = "\"dbm\":[";
  char buf[320];
  bool first = true;
  for (uint8_t n = 0; n < 4; n++) {
    snps_dcd_dbm_info d{};
    if (!snps_dcd_dbm_info_get(n, &d)) continue;
    std::snprintf(buf, sizeof buf,
                  "%s{\"ep\":%u,\"physical\":%u,\"producer\":%u,\"initialised\":%u,\"fifo\":\"0x%08X\","
                  "\"fifo_size\":%u,\"endless\":",
                  first ? "" : ",", n, d.physical, d.producer, d.initialised, d.fifo_addr, d.fifo_size);
    out += buf;
    if (d.endless) {
      std::snprintf(buf, sizeof buf,
                    "[[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]]}",
                    d.trb[0][0], d.trb[0][1], d.trb[0][2], d.trb[0][3], d.trb[1][0], d.trb[1][1], d.trb[1][2],
                    d.trb[1][3]);
      out += buf;
    } else {
      out += "null}";
    }
    first = false;
  }
  return out + "]";
}
