// The agent's glue on the booted image (virtual time): the disable-radio
// period and the send gate, the firmware-update acknowledgement asked by a
// stand-in of the Firmware Update object, the debug lines and service
// handles, the services list's file, the APN fallback's steps and the
// software packages' manifest.
#include <cstring>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "fota_api.h"
#include "host_wait.h"
#include "lwm2m_fixture.h"
#include "lwm2m_observe.h"
#include "ostrel_lwm2m_app_manifest.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_att_conn_ext.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_gnss.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_radio.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_state_machine.h"
#include "tiny_module.h"
#include "ymra_appmng.h"
#include "ymra_rtc.h"

namespace {

// The module's clock moved on by at least seconds and less than one more
// (it is set in whole seconds, so the part of a second is made up).
void shift_clock(int64_t seconds) {
  const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
  ASSERT_NE(-1, h);
  ymra_rtc_unix now{};
  ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&now), 0));
  const uint32_t later = uint32_t(int64_t(now.seconds) + seconds + 1);
  ASSERT_EQ(0, ymra_rtc_ioctl(h, YMRA_RTC_SET_UNIX_TIME, reinterpret_cast<uintptr_t>(&later), 0));
  ymra_rtc_close(h);
}

// The calling task as agent 0 with a configuration record and block
// (custom mode 3).
using agenttest::as_agent0;

// Agent 0 with its services and mutexes, and a state-machine record of
// the given kind (cleared).
LwM2MStateMachine &agent0_with_record(uint8_t autonomous) {
  as_agent0();
  ostrel_lwm2m_utils_services_init();
  EXPECT_EQ(0, ostrel_lwm2m_utils_mutexes_init());
  static LwM2MStateMachine sm;
  sm = {};
  sm.autonomous = autonomous;
  EXPECT_EQ(0, setTaskStateMachine(&sm));
  return sm;
}

std::string lines(const agenttest::TraceLines &t) {
  std::string all;
  for (const std::string &l : t.all()) all += l + "\n";
  return all;
}

// The radio's operating mode as the modem has it, waited for on the
// host's clock (the modem stand-in applies it on a host thread).
bool radio_mode_is(uint8_t want) {
  return svctest::host_wait([want] {
    Lwm2mOperatingMode m{9, 9};
    return getOperatingMode(0, &m) == 0 && m.mode == want;
  });
}

int g_notified = 0;
int32_t count_notification(Lwm2mContext *c, const Lwm2mAddress *a, int32_t, const uint8_t *, int32_t, int32_t o,
                           int32_t i, int32_t r, int32_t, void *) {
  g_notified++;
  Lwm2m_SetNotifyResult(c, a, o, i, r, 1);
  return 0;
}

// A 1-minute period switches the radio off through the system service;
// the send gate holds everything while it runs; the 10 s poll ends it on
// its own once the minute is over, and the radio is back.
TEST(AgentGlue, DisableRadioPeriodSwitchesTheRadioAndHoldsSending) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agent0_with_record(1);
      agenttest::TraceLines t;

      // A period of 0 while none runs still asks for normal operation.
      EXPECT_EQ(0, ostrel_lwm2m_utils_disable_radio(0, 0));
      EXPECT_TRUE(radio_mode_is(0));
      EXPECT_EQ(4, ostrel_lwm2m_utils_disable_radio_state(0));
      EXPECT_EQ(1, ostrel_lwm2m_utils_send_allowed());
      EXPECT_EQ(-2, ostrel_lwm2m_utils_get_disable_radio_period(nullptr));

      ASSERT_EQ(0, ostrel_lwm2m_utils_disable_radio(0, 1));
      EXPECT_TRUE(radio_mode_is(1)) << "radio off";
      uint16_t minutes = 0;
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_disable_radio_period(&minutes));
      EXPECT_EQ(1, minutes);
      uint32_t start = 0, end = 0;
      ostrel_lwm2m_utils_disable_radio_times(&start, &end);
      EXPECT_EQ(60u, end - start);
      EXPECT_EQ(2, ostrel_lwm2m_utils_disable_radio_state(0));
      EXPECT_EQ(0, ostrel_lwm2m_utils_send_allowed()) << "held while the period runs";
      // A notification that falls due is held by the gate.
      lwm2mtest::Client c(lwm2mtest::standard_values());
      Lwm2mObserveHooks hooks{};
      hooks.send_allowed = [](Lwm2mContext *) { return ostrel_lwm2m_utils_send_allowed(); };
      Lwm2mObserve_SetHooks(&hooks);
      const uint8_t token[2] = {1, 2};
      ASSERT_EQ(0, Lwm2m_Observe(c.context, &lwm2mtest::kServer1, token, 2, 1, 0, 1, -1, count_notification, nullptr));
      ASSERT_TRUE(lwm2mtest::write_value(c.context, 1, 0, 1, 0, int64_t(77)));
      Lwm2m_UpdateObserversChanged(c.context, 1, 0, 1, 0);
      lwm2mtest::Lwm2mPort::now() += 120000;
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(0, g_notified) << "held";
      // A poll with a timer other than the period's changes nothing.
      int other = 0;
      ostrel_lwm2m_utils_disable_radio_timer_cbk(&other, 0);
      EXPECT_TRUE(t.has("ostrel_lwm2m_utils_disable_radio_timer_cbk error!"));
      EXPECT_EQ(2, ostrel_lwm2m_utils_disable_radio_state(0));

      ymra_os_taskSleep(ymra_os_ms2ticks(50000));
      EXPECT_EQ(2, ostrel_lwm2m_utils_disable_radio_state(0)) << "50 s into the minute";
      // The poll after the minute ends the period by itself.
      ymra_os_taskSleep(ymra_os_ms2ticks(21000));
      ostrel_lwm2m_utils_disable_radio_times(&start, &end);
      EXPECT_EQ(0u, start);
      EXPECT_EQ(0u, end);
      EXPECT_EQ(-1, ostrel_lwm2m_utils_radio_rtc_descriptor()) << "the period's clock closed";
      EXPECT_TRUE(radio_mode_is(0)) << "radio back";
      EXPECT_EQ(1, ostrel_lwm2m_utils_send_allowed());
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(1, g_notified) << "sent once the radio is back";
      Lwm2mObserve_SetHooks(nullptr);

      // Past its end the state check itself ends the period (1).
      ASSERT_EQ(0, ostrel_lwm2m_utils_disable_radio(0, 1));
      shift_clock(60);
      EXPECT_EQ(1, ostrel_lwm2m_utils_disable_radio_state(0));
      EXPECT_EQ(-1, ostrel_lwm2m_utils_radio_rtc_descriptor());
      EXPECT_TRUE(radio_mode_is(0));
      ymra_os_taskSleep(ymra_os_ms2ticks(11000));  // its poll finds no period and goes
      // With the clock set back before the start the state is 3 and
      // sending goes on; ending the period by hand stops its poll.
      ASSERT_EQ(0, ostrel_lwm2m_utils_disable_radio(0, 5));
      shift_clock(-120);
      EXPECT_EQ(3, ostrel_lwm2m_utils_disable_radio_state(0));
      EXPECT_EQ(1, ostrel_lwm2m_utils_send_allowed());
      shift_clock(120);
      EXPECT_EQ(0, ostrel_lwm2m_utils_disable_radio(0, 0));
      EXPECT_EQ(4, ostrel_lwm2m_utils_disable_radio_state(0));
      EXPECT_TRUE(radio_mode_is(0));
      setTaskStateMachine(nullptr);
    });
  }));
}

int g_woken = 0;

// An interactive agent sends only while ACTIVE or DEREGISTERING. A
// notification that falls due out of the session (a change under a pmin
// of 1 s, shorter than the wake-up lead of 5 s, so never "ahead of time")
// wakes the agent once and is sent after the ACK made it ACTIVE.
TEST(AgentGlue, SendGateHoldsAnInteractiveAgentOutOfItsSessionAndWakesIt) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      LwM2MStateMachine &sm = agent0_with_record(0);
      const int32_t allowed[LWM2M_SM_STATE_MAX] = {0, 0, 0, 1, 0, 0, 1};
      for (uint8_t st = 0; st < LWM2M_SM_STATE_MAX; st++) {
        sm.state = st;
        EXPECT_EQ(allowed[st], ostrel_lwm2m_utils_send_allowed()) << ostrel_lwm2m_sm_state_name(st);
      }
      sm.autonomous = 1;
      sm.state = LWM2M_SM_IDLE;
      EXPECT_EQ(1, ostrel_lwm2m_utils_send_allowed()) << "an autonomous agent has no sessions";
      sm.autonomous = 0;

      lwm2mtest::Client c(lwm2mtest::standard_values());
      Lwm2mObserveHooks hooks{};
      hooks.send_allowed = [](Lwm2mContext *) { return ostrel_lwm2m_utils_send_allowed(); };
      hooks.wake_up_lead = [](Lwm2mContext *, int32_t *seconds) {
        *seconds = 5;
        return 0;
      };
      hooks.wake_up = [](Lwm2mContext *) {
        g_woken++;
        return 0;
      };
      Lwm2mObserve_SetHooks(&hooks);
      g_notified = g_woken = 0;
      const uint8_t token[2] = {3, 4};
      ASSERT_EQ(0, Lwm2m_Observe(c.context, &lwm2mtest::kServer1, token, 2, 1, 0, 1, -1, count_notification, nullptr));
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(0, g_woken) << "nothing due, nothing to wake for";
      ASSERT_TRUE(lwm2mtest::write_value(c.context, 1, 0, 1, 0, int64_t(78)));
      Lwm2m_UpdateObserversChanged(c.context, 1, 0, 1, 0);
      lwm2mtest::Lwm2mPort::now() += 2000;
      Lwm2m_ProcessNotifications(c.context, 0);
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(0, g_notified) << "held in IDLE";
      EXPECT_EQ(1, g_woken) << "woken once for it";
      sm.state = LWM2M_SM_ACK_WAIT;
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(0, g_notified) << "still held while the ring waits for its ACK";
      sm.state = LWM2M_SM_ACTIVE;
      Lwm2m_ProcessNotifications(c.context, 0);
      EXPECT_EQ(1, g_notified) << "sent in the session";
      EXPECT_EQ(1, g_woken);
      Lwm2mObserve_SetHooks(nullptr);
      setTaskStateMachine(nullptr);
    });
  }));
}

// A stand-in of the Firmware Update object asks agent 0 before a
// download, as the object does: in mode 1 the host is rung and the
// decision waits for its acknowledgement; in mode 3 with time-out action
// 0 a request nobody acknowledges for seven days is reset.
TEST(AgentGlue, FirmwareUpdateRequestsWaitForTheHostsAcknowledgement) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      LwM2MAppConfig &cfg = as_agent0();
      agenttest::TraceLines t;
      auto firmware_object_asks = [](uint32_t event) {
        uint32_t decision = 9;
        EXPECT_EQ(0, ostrel_lwm2m_fota_event_cb(0, event, &decision));
        return decision;
      };
      // Mode 0: a download goes ahead at once, without ringing.
      const uint32_t mode0[3] = {0, 0, 0};
      ASSERT_EQ(0, ostrel_lwm2m_fota_store_config(mode0));
      EXPECT_EQ(1u, firmware_object_asks(1));
      EXPECT_EQ(3u, cfg.fotaDetails.intStatus);
      EXPECT_FALSE(t.has("#LWM2MFOTARING"));
      const uint32_t mode1[3] = {0, 1, 0};
      ASSERT_EQ(0, ostrel_lwm2m_fota_store_config(mode1)) << lines(t);
      EXPECT_EQ(std::string("\x01\0\0\0", 4), agenttest::get_file("/lwm2m/VRK/config/fotaMode"));
      // Without "fotaTact" the stored mode loads with time-out action 0.
      efs_unlink("/lwm2m/VRK/config/fotaTact");
      cfg.fotaDetails.toutAction = 7;
      ASSERT_EQ(0, ostrel_lwm2m_fota_load_config());
      EXPECT_EQ(1u, cfg.fotaDetails.mode);
      EXPECT_EQ(0u, cfg.fotaDetails.toutAction);
      EXPECT_EQ(0u, firmware_object_asks(1));
      EXPECT_TRUE(t.has("URC sent: #LWM2MFOTARING: 0,\"DOWNLOAD\"")) << "forced out, whatever the mode's lines";
      EXPECT_EQ(0u, firmware_object_asks(1)) << "no acknowledgement yet";
      ASSERT_EQ(0, ostrel_lwm2m_fota_ack());
      EXPECT_EQ(1u, firmware_object_asks(1));
      EXPECT_EQ(3u, cfg.fotaDetails.intStatus);

      EXPECT_EQ(2u, firmware_object_asks(0));
      const uint32_t mode3[3] = {0, 3, 0};
      ASSERT_EQ(0, ostrel_lwm2m_fota_store_config(mode3));
      t.clear();
      EXPECT_EQ(0u, firmware_object_asks(2));
      EXPECT_TRUE(t.has("URC sent: #LWM2MFOTARING: 0,\"UPDATE\""));
      shift_clock(7 * 86400 + 1);
      EXPECT_EQ(2u, firmware_object_asks(2)) << "seven days without acknowledgement";
      EXPECT_EQ(0u, cfg.fotaDetails.intStatus);
      EXPECT_EQ(0u, cfg.fotaDetails.smStatus);
      EXPECT_EQ(0u, cfg.fotaDetails.opTime);
      EXPECT_TRUE(t.has("Resetting FOTA SM"));
      shift_clock(-(7 * 86400 + 1));
    });
  }));
}

// The debug lines' gate and form, the handles by custom mode, and the
// firmware-update synchronisation files.
TEST(AgentGlue, DebugLinesServiceHandlesAndSyncFiles) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      as_agent0();
      agenttest::TraceLines t;
      // Before the bootstrap has finished only a forced line goes out.
      ASSERT_EQ(0, setBootstrapFinished(0));
      EXPECT_EQ(-1, ostrel_lwm2m_utils_debug_send_urc("LWM2M-VRK:\"X\"", 0));
      EXPECT_TRUE(t.has("URC are not enabled"));
      EXPECT_EQ(0, ostrel_lwm2m_utils_debug_send_urc("LWM2M-VRK:\"Y\"", 1));
      EXPECT_TRUE(t.has("URC sent: LWM2M-VRK:\"Y\""));
      // An agent event; an inner quotation mark is escaped.
      EXPECT_EQ(0, ostrel_lwm2m_utils_debug_urc_agent(1, "FORCE \"EXIT\"", 1));
      EXPECT_TRUE(t.has("URC sent: LWM2M-VZW:\"FORCE \\\"EXIT\\\"\""));
      EXPECT_EQ(0, ostrel_lwm2m_utils_debug_urc_agent(0, "A\r\nOK\r\n", 1));
      EXPECT_TRUE(t.has("URC sent: LWM2M-VRK:\"AOK\"")) << "no line ends inside a debug line";
      EXPECT_EQ(-2, ostrel_lwm2m_utils_debug_urc_agent(5, "X", 1));
      EXPECT_EQ(-2, ostrel_lwm2m_utils_debug_urc_agent(0, nullptr, 1));

      // Mode 1: only the AT parser; mode 3: every handle, none twice.
      ASSERT_EQ(0, ostrel_lwm2m_utils_init(1));
      EXPECT_NE(0u, ostrel_lwm2m_get_task_data(0, LWM2M_H_ATP));
      for (uint32_t kind : {LWM2M_H_ATI, LWM2M_H_XML, LWM2M_H_FOTA, LWM2M_H_APP_FOTA})
        EXPECT_EQ(0u, ostrel_lwm2m_get_task_data(0, kind)) << kind;
      EXPECT_EQ(0, ostrel_lwm2m_utils_psm_is_init());
      EXPECT_EQ(-1, ostrel_lwm2m_utils_fota_config(0, "/pkg.bin")) << "no application firmware-update handle";
      ostrel_lwm2m_utils_init(3);
      // The objects' firmware-update configuration is kept by the
      // application handle as its download path; refused while a download
      // runs, and kept as it was.
      auto *app_fota = reinterpret_cast<YMRA_FOTA_HANDLE *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_APP_FOTA));
      ASSERT_NE(nullptr, app_fota);
      EXPECT_EQ(-2, ostrel_lwm2m_utils_fota_config(0, nullptr));
      EXPECT_EQ(0, ostrel_lwm2m_utils_fota_config(0, "/pubfile/pkg.bin"));
      ASSERT_NE(nullptr, app_fota->download_path);
      EXPECT_STREQ("/pubfile/pkg.bin", app_fota->download_path);
      app_fota->context->busy = 1;
      EXPECT_EQ(-1, ostrel_lwm2m_utils_fota_config(0, "/other.bin"));
      app_fota->context->busy = 0;
      EXPECT_STREQ("/pubfile/pkg.bin", app_fota->download_path);
      EXPECT_TRUE(t.has("ostrel_lwm2m_utils_fota_config error 0"));
      std::vector<uintptr_t> held;
      for (uint32_t kind : {LWM2M_H_ATI, LWM2M_H_XML, LWM2M_H_FOTA, LWM2M_H_APP_FOTA, LWM2M_H_ATP}) {
        held.push_back(ostrel_lwm2m_get_task_data(0, kind));
        EXPECT_NE(0u, held.back()) << kind;
      }
      EXPECT_EQ(1, ostrel_lwm2m_utils_psm_is_init());
      ostrel_lwm2m_utils_init(3);
      size_t i = 0;
      for (uint32_t kind : {LWM2M_H_ATI, LWM2M_H_XML, LWM2M_H_FOTA, LWM2M_H_APP_FOTA, LWM2M_H_ATP})
        EXPECT_EQ(held[i++], ostrel_lwm2m_get_task_data(0, kind)) << "not opened again: " << kind;
      ostrel_lwm2m_utils_deinit(3);
      for (uint32_t kind : {LWM2M_H_ATI, LWM2M_H_XML, LWM2M_H_FOTA})
        EXPECT_EQ(0u, ostrel_lwm2m_get_task_data(0, kind)) << kind;
      EXPECT_NE(0u, ostrel_lwm2m_get_task_data(0, LWM2M_H_APP_FOTA)) << "the type-1 handle stays";
      EXPECT_EQ(0, ostrel_lwm2m_utils_psm_is_init());
      EXPECT_EQ(-2, ostrel_lwm2m_utils_fota_init(nullptr, 2));
      EXPECT_EQ(-1, ymra_lwm2m_xml_init(nullptr, nullptr, nullptr));

      // The synchronisation files: which are removed for which servers.
      struct Case {
        uint32_t servers;
        std::vector<std::string> present, left;
      } cases[] = {
          {1, {"FOTA_LWM2M_CAR", "FOTA_SUCCESS"}, {}},
          {0, {"FOTA_LWM2M_CAR", "FOTA_SUCCESS"}, {"FOTA_LWM2M_CAR", "FOTA_SUCCESS"}},
          {0, {"FOTA_LWM2M_VRK", "FOTA_LWM2M_CAR", "FOTA_SUCCESS"}, {}},
          {2, {"FOTA_LWM2M_VRK", "FOTA_SUCCESS"}, {}},
      };
      for (const Case &c : cases) {
        for (const char *f : {"FOTA_LWM2M_VRK", "FOTA_LWM2M_CAR", "FOTA_SUCCESS"}) efs_unlink(f);
        for (const std::string &f : c.present) agenttest::put_file(f, "");
        EXPECT_EQ(0, ostrel_lwm2m_utils_fota_clear_sync(c.servers)) << c.servers;
        std::vector<std::string> left;
        for (const char *f : {"FOTA_LWM2M_VRK", "FOTA_LWM2M_CAR", "FOTA_SUCCESS"})
          if (agenttest::get_file(f) != "<missing>") left.push_back(f);
        EXPECT_EQ(c.left, left) << c.servers << " with " << c.present.size() << " files";
      }
    });
  }));
}

// The services list's file: lines out of range are skipped, a line equal
// to the state changes nothing; service 0 runs the receiver for the agent
// (its power state 2, shared with the GNSS AT commands); a change is
// saved; the list is made once.
TEST(AgentGlue, ServicesListFollowsItsFile) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      as_agent0();
      agenttest::TraceLines t;
      agenttest::mkdirs("/lwm2m/VRK/config");
      agenttest::put_file("/lwm2m/VRK/config/serviceMgmt", "0=1\r\n7=1\r\n1=2\r\n2=0\r\nnot a line\r\n");
      ASSERT_EQ(0, ostrel_lwm2m_service_list_init(0)) << lines(t);
      EXPECT_EQ(-1, ostrel_lwm2m_service_list_init(0));
      uint8_t v = 9;
      uint32_t status = 9;
      ASSERT_EQ(0, ostrel_lwm2m_service_get_status(0, 0, &status));
      EXPECT_EQ(1u, status) << lines(t);
      auto gnss = reinterpret_cast<YMRA_GNSS_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_GNSS));
      ASSERT_NE(nullptr, gnss);
      uint8_t power = 9;
      ASSERT_EQ(1, ymra_gnss_get_power_state(gnss, &power));
      EXPECT_EQ(2, power);
      EXPECT_EQ(-1, ostrel_lwm2m_utils_gnss_start()) << "no second start without a stop";
      EXPECT_EQ(gnss, reinterpret_cast<YMRA_GNSS_HANDLE>(ostrel_lwm2m_get_task_data(0, LWM2M_H_GNSS)));
      ASSERT_EQ(0, ostrel_lwm2m_service_get_enable(0, 1, &v));
      EXPECT_EQ(0, v) << "1=2 skipped";
      ASSERT_EQ(0, ostrel_lwm2m_service_get_status(0, 2, &status));
      EXPECT_EQ(0u, status);
      // Setting a value it has already writes nothing; a change is saved.
      efs_unlink("/lwm2m/VRK/config/serviceMgmt");
      uint8_t done = 0;
      ASSERT_EQ(0, ostrel_lwm2m_service_set(0, 2, 0, &done));
      EXPECT_EQ(1, done);
      EXPECT_EQ("<missing>", agenttest::get_file("/lwm2m/VRK/config/serviceMgmt"));
      ASSERT_EQ(0, ostrel_lwm2m_service_set(0, 1, 1, &done)) << lines(t);
      EXPECT_EQ(1, getBootstrapFinished());
      ASSERT_EQ(0, ostrel_lwm2m_service_set(0, 0, 0, &done)) << lines(t);
      EXPECT_EQ("0=0\r\n1=1\r\n2=0\r\n", agenttest::get_file("/lwm2m/VRK/config/serviceMgmt"));
      EXPECT_EQ(0u, ostrel_lwm2m_get_task_data(0, LWM2M_H_GNSS)) << "the receiver's handle closed";
      // A receiver the GNSS AT commands run keeps their state.
      YMRA_GNSS_HANDLE at = nullptr;
      ASSERT_EQ(1, ymra_gnss_init(&at, nullptr, nullptr));
      ASSERT_EQ(1, ymra_gnss_set_power_state(at, 1));
      ASSERT_EQ(0, ostrel_lwm2m_utils_gnss_start());
      ASSERT_EQ(0, ostrel_lwm2m_utils_gnss_stop());
      ASSERT_EQ(1, ymra_gnss_get_power_state(at, &power));
      EXPECT_EQ(1, power);
      ymra_gnss_deinit(at);
      for (auto rc : {ostrel_lwm2m_service_list_init(5), ostrel_lwm2m_service_list_load(5),
                      ostrel_lwm2m_service_list_save(5), ostrel_lwm2m_service_set(5, 0, 1, &done),
                      ostrel_lwm2m_service_get_enable(5, 0, &v), ostrel_lwm2m_service_set(0, 3, 1, &done)})
        EXPECT_EQ(-2, rc);
      setBootstrapFinished(0);
    });
  }));
}

// The APN fallback's steps against the module's clock: primary attempts
// counted in a listed network, the fallback's, the back-off; pauses in
// between; a network not listed never falls back.
TEST(AgentGlue, ApnFallbackAttemptsPausesAndBackOff) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      as_agent0();
      agenttest::TraceLines t;
      uint16_t mcc = 0, mnc = 0;
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_mcc(&mcc));
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_mnc(&mnc));
      agenttest::mkdirs("/lwm2m/VRK/config");
      const std::string file = "/lwm2m/VRK/config/att_conn_ext_config_0_3";
      const std::string serving = std::to_string(mcc) + ":0" + std::to_string(mnc);
      agenttest::put_file(file, "# fallback\r\nMCCMNClist = 1:1,," + serving + "\r\nfallbackAPNcid=5\r\n"
                                "fallbackAPNretries =2\r\nunknown=1\r\n");
      LwM2MAttConnExtState *s = nullptr;
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_init(&s, 0, 0, 3));
      EXPECT_EQ(5, s->fallbackCid);
      EXPECT_EQ(2u, s->fallbackAttempts);
      EXPECT_TRUE(t.has("unrecognized line: unknown=1"));
      // Steps of P = 1, pause 10 s, back-off 60 s: {seconds later, APN, activate}.
      struct Step {
        int64_t after;
        uint8_t apn, activate;
      } steps[] = {
          {0, 3, 1},  {5, 3, 0},  {10, 5, 1}, {5, 5, 0},   {10, 5, 1},
          {10, 3, 0}, {30, 3, 0}, {30, 3, 0}, {0, 3, 1},
      };
      int n = 0;
      for (const Step &st : steps) {
        shift_clock(st.after);
        uint8_t apn = 0, activate = 9;
        ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 1, 10, 60, &apn, &activate)) << n;
        EXPECT_EQ(st.apn, apn) << "step " << n;
        EXPECT_EQ(st.activate, activate) << "step " << n;
        n++;
      }
      EXPECT_TRUE(t.has("Fallback to APN 5"));
      EXPECT_TRUE(t.has("Back-off period completed."));
      uint8_t apn = 0, activate = 0;
      EXPECT_EQ(-2, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, -1, 10, 60, &apn, &activate));
      // P = 0 goes straight to the fallback (no primary attempt to tell of);
      // with no fallback attempts and a back-off of 0 the step after the
      // pause runs through to the primary again.
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_reset(s));
      t.clear();
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(5, apn);
      EXPECT_EQ(1, activate);
      EXPECT_FALSE(t.has("Fallback to APN"));
      s->fallbackAttempts = 0;
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(5, apn) << "inside the pause";
      EXPECT_EQ(0, activate);
      shift_clock(10);
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(3, apn);
      EXPECT_EQ(0, activate);
      EXPECT_TRUE(t.has("Entering back-off period (0 s)"));
      EXPECT_TRUE(t.has("Back-off period completed."));
      EXPECT_EQ(0u, s->phase);
      // A clock set back counts as no time elapsed: the pause goes on.
      s->phase = 1;
      s->fallbackAttempts = 2;
      s->attempts = 0;
      s->lastAttempt = 0;
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(1, activate);
      shift_clock(-100);
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(0, activate) << "set back: still waiting";
      shift_clock(105);
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(0, activate) << "5 s past the last attempt";
      shift_clock(5);
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 10, 0, &apn, &activate));
      EXPECT_EQ(1, activate);
      // Not listed: always the primary APN, nothing counted.
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_reset(s));
      ymra_os_free(s->networks);
      s->networks = static_cast<char *>(ymra_os_malloc(5));
      std::memcpy(s->networks, "NONE", 5);
      for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_update(s, 0, 0, 0, 0, 0, &apn, &activate));
        EXPECT_EQ(3, apn);
        EXPECT_EQ(1, activate);
      }
      EXPECT_EQ(0, ostrel_lwm2m_att_conn_ext_deinit(s));

      // Lists: a bad second piece fails the whole list even when the first matches.
      uint8_t match = 9;
      struct List {
        std::string text;
        int32_t rc;
        uint8_t match;
      } lists[] = {{"ALL", 0, 1}, {"NONE", 0, 0}, {serving, 0, 1}, {"1:1,2:2", 0, uint8_t(mcc == 1 && mnc == 1)},
                   {serving + ",x:1", -1, 9}, {",,", -1, 9}, {"all", -1, 9}};
      for (const List &l : lists) {
        match = 9;
        EXPECT_EQ(l.rc, ostrel_lwm2m_att_conn_ext_match_operator(nullptr, 0, 0, l.text.c_str(), &match)) << l.text;
        EXPECT_EQ(l.match, match) << l.text;
      }
      // A file with a bad value fails the set-up; none leaves the defaults.
      agenttest::put_file(file, "fallbackAPNcid = 5x\r\n");
      EXPECT_EQ(-2, ostrel_lwm2m_att_conn_ext_init(&s, 0, 0, 3));
      EXPECT_EQ(nullptr, s);
      efs_unlink(file.c_str());
      ASSERT_EQ(0, ostrel_lwm2m_att_conn_ext_init(&s, 0, 0, 3));
      EXPECT_EQ(0, s->fallbackCid);
      EXPECT_EQ(1u, s->fallbackAttempts);
      ostrel_lwm2m_att_conn_ext_deinit(s);
    });
  }));
}

std::string manifest(const std::string &files, const std::string &objects = "", const std::string &uninstall = "",
                     const std::string &name = "pkg") {
  std::string m = "{\"name\":\"" + name + "\",\"version\":\"1.0\",\"executable_baseline\":\"b1\",\"baseUrl\":\"http://x/\","
                  "\"package_checksum\":\"" + std::string(64, 'a') + "\",\"files\":[" + files + "]";
  if (!objects.empty()) m += ",\"lwm2m_objects\":[" + objects + "]";
  if (!uninstall.empty()) m += ",\"uninstall_files\":[" + uninstall + "]";
  return m + "}";
}
std::string entry(const std::string &src, const std::string &dest, const std::string &type = "main app") {
  return "{\"src\":\"" + src + "\",\"dest\":\"" + dest + "\",\"type\":\"" + type + "\",\"size\":10,\"checksum\":\"" +
         std::string(64, '0') + "\"}";
}

int32_t parse(const std::string &text, APP_MANIFEST_INFO_T *r) {
  return appManifest_parse(text.data(), uint32_t(text.size()), r);
}

// The manifest's rules, as a table of texts: what parses and what fails.
TEST(AgentGlue, ManifestTextsParseOrFailWhole) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::TraceLines t;
      struct Case {
        const char *what;
        std::string text;
        int32_t rc;
      } cases[] = {
          {"one file", manifest(entry("a.bin", "app.bin")), 0},
          {"files empty, nothing else", manifest(""), -1},
          {"checksum of 63", manifest(entry("a", "b")).replace(manifest("").find("aaaa"), 64, std::string(63, 'a')), -1},
          {"non-hex checksum", manifest(entry("a", "b")).replace(manifest("").find("aaaa"), 1, "g"), -1},
          {"\\u escape", manifest(entry("a\\u0041", "b")), -1},
          {"name of 51", manifest(entry("a", "b"), "", "", std::string(51, 'n')), -1},
          {"name of 50", manifest(entry("a", "b"), "", "", std::string(50, 'n')), 0},
          {"files element without type", manifest("{\"src\":\"a\",\"dest\":\"b\"}"), -1},
          {"the same in uninstall_files", manifest("", "", "{\"src\":\"a\",\"dest\":\"b\"}"), 0},
          {"dest ../x", manifest(entry("a", "../x")), -1},
          {"dest with /", manifest(entry("a", "sub/x")), -1},
          {"dest with \\\\", manifest(entry("a", "sub\\\\x")), -1},
          {"src absolute", manifest(entry("/etc/x", "x")), -1},
          {"src ..", manifest(entry("..", "x")), -1},
          {"dest empty", manifest(entry("a", "")), -1},
          {"dest of 64", manifest(entry("a", std::string(64, 'd'))), -1},
          {"dest of 63", manifest(entry("a", std::string(63, 'd'))), 0},
          {"dest with a tab escape", manifest(entry("a", "x\\ty")), -1},
          {"object named ../", manifest("", entry("o.xml", "../o.xml", "lwm2m object")), -1},
          {"uninstall of /mod/../x", manifest("", "", "{\"src\":\"../x\",\"dest\":\"x\"}"), -1},
          {"truncated", manifest(entry("a", "b")).substr(0, 40), -1},
          {"root an array", "[1,2]", -1},
          {"nothing at all", "", -1},
          {"a bare word", "manifest", -1},
      };
      for (const Case &c : cases) {
        APP_MANIFEST_INFO_T r{};
        EXPECT_EQ(c.rc, parse(c.text, &r)) << c.what << "\n" << c.text;
        appManifest_deleteInfo(&r);
      }
      EXPECT_TRUE(t.has("No files found in Manifest"));
      EXPECT_TRUE(t.has("ERROR: deserialising JSON, malformed"));
      // Cut and scrambled manifests are refused or read, never read past
      // their end (the sanitizer watches).
      const std::string good = manifest(entry("a.bin", "app.bin"), entry("o.xml", "o.xml", "lwm2m object"));
      uint32_t seed = 12345;
      for (int i = 0; i < 3000; i++) {
        std::string m = good.substr(0, (seed = seed * 1103515245u + 12345u) % (good.size() + 1));
        for (int k = 0; k < 3 && !m.empty(); k++) {
          const char c = "{}[]\\\":,a\x01 "[(seed >> 16) % 12];
          seed = seed * 1103515245u + 12345u;
          m[seed % m.size()] = c;
        }
        if (m.empty()) continue;
        std::vector<char> exact(m.begin(), m.end());  // no terminator: the length bounds the read
        APP_MANIFEST_INFO_T r{};
        const int32_t rc = appManifest_parse(exact.data(), uint32_t(exact.size()), &r);
        EXPECT_TRUE(rc == 0 || rc == -1) << m;
        appManifest_deleteInfo(&r);
      }
      // The tokenizer's own answers.
      JSON_PARSER_T p;
      JSON_TOKEN_T tok[4];
      json_init(&p);
      EXPECT_EQ(-1, json_parse(&p, "[1,2,3,4,5]", 11, tok, 4));
      json_init(&p);
      EXPECT_EQ(-2, json_parse(&p, "{]", 2, tok, 4));
      json_init(&p);
      EXPECT_EQ(-3, json_parse(&p, "{\"a", 3, tok, 4));
      json_init(&p);
      EXPECT_EQ(7, json_parse(&p, "{\"a\":[1,2],\"b\":3}", 17, nullptr, 0));
    });
  }));
}

// A package in "/temp_app_dwnl/": its image goes to "/mod/", its object
// description to "/XML/", a file that was there is replaced; a manifest
// with a bad name writes nothing; the installed image starts only through
// the application manager, and unsigned only once allowed; the uninstall
// stops it and removes it.
TEST(AgentGlue, PackagesInstallStartAndUninstall) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::TraceLines t;
      agenttest::mkdirs("/temp_app_dwnl");
      agenttest::mkdirs("/mod");
      const std::vector<uint8_t> image = testsupport::tiny_module_image(0x4C574733, 4096);
      agenttest::put_file("/temp_app_dwnl/a.bin", std::string(image.begin(), image.end()));
      agenttest::put_file("/temp_app_dwnl/o.xml", "<LWM2M/>");
      agenttest::put_file("/mod/pkgapp.bin", "old");

      APP_MANIFEST_INFO_T bad{};
      EXPECT_EQ(-1, parse(manifest(entry("a.bin", "pkgapp.bin") + "," + entry("o.xml", "../o.xml", "config")), &bad));
      EXPECT_EQ(0, appManifest_install(&bad)) << "an emptied record installs nothing";
      EXPECT_EQ("old", agenttest::get_file("/mod/pkgapp.bin"));
      EXPECT_EQ("<LWM2M/>", agenttest::get_file("/temp_app_dwnl/o.xml"));

      // The manifest is read from its file beside the package's files; one
      // past the 6,144 bytes read whole is refused.
      APP_MANIFEST_INFO_T r{};
      agenttest::put_file("/temp_app_dwnl/big.json", std::string(6145, ' '));
      EXPECT_EQ(-1, appManifest_loadFile("/temp_app_dwnl/big.json", &r));
      agenttest::put_file("/temp_app_dwnl/manifest.json",
                          manifest(entry("a.bin", "pkgapp.bin"), entry("o.xml", "33300.xml", "lwm2m object")));
      ASSERT_EQ(0, appManifest_loadFile("/temp_app_dwnl/manifest.json", &r));
      EXPECT_STREQ("pkgapp.bin", appManifest_getMainAppName(&r));
      ASSERT_EQ(0, appManifest_install(&r));
      ASSERT_EQ(0, appManifest_installLwm2mObj(&r));
      EXPECT_EQ(std::string(image.begin(), image.end()), agenttest::get_file("/mod/pkgapp.bin"));
      EXPECT_EQ("<LWM2M/>", agenttest::get_file("/XML/33300.xml"));
      EXPECT_EQ("<missing>", agenttest::get_file("/temp_app_dwnl/a.bin"));
      EXPECT_EQ(0, appManifest_stopMainApp(&r)) << "not running";
      EXPECT_TRUE(t.has("App handle not found, app not running"));

      // The image is unsigned and nothing allows such images here: the
      // manager's start is refused and the application never runs.
      ymra_appmng_app *app = ymra_appMng_addByName("pkgapp.bin");
      ASSERT_NE(nullptr, app);
      ymra_appMng_start(app);
      for (int i = 0; i < 50 && ymra_appMng_state(app) == YMRA_APPMNG_STATE_STARTING; i++)
        ymra_os_taskSleep(ymra_os_ms2ticks(100));
      EXPECT_NE(YMRA_APPMNG_STATE_RUNNING, ymra_appMng_state(app));
      EXPECT_EQ(nullptr, app->instance) << "nothing of it loaded";

      APP_MANIFEST_INFO_T u{};
      ASSERT_EQ(0, parse(manifest(entry("a.bin", "pkgapp.bin"), "", "{\"src\":\"pkgapp.bin\",\"dest\":\"x\"}"), &u));
      EXPECT_EQ(0, appManifest_stopMainApp(&u));
      ASSERT_EQ(0, appManifest_uninstall(&u)) << lines(t);
      EXPECT_EQ("<missing>", agenttest::get_file("/mod/pkgapp.bin"));
      appManifest_deleteInfo(&r);
      appManifest_deleteInfo(&u);
      appManifest_deleteInfo(&bad);
    });
  }));
}

}  // namespace
