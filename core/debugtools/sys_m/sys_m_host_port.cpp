// The external host processor: on a platform whose record says one drives
// the module (platform_has_external_host), the monitor talks to it over
// four GPIO lines and a serial port.
//
// Lines ("sys_m_gpio_init", start-up group 0): the rows of
// "pl_info_struct_arr" (device-configuration node "tms_sys_m") give pins
// A to D by platform type and version. A and B are outputs (A driven 0, B
// 1; their first word is the pin's inactive configuration); C and D are
// inputs with interrupts (C on a rising edge, D on a falling one), either
// of which stops the system: the host has gone down. At start-up C must
// read nonzero and D anything but 1.
//
// Port: the port map's service 9 on the third UART (device 3, serial port
// 0x0103), which the monitor adds to the map as available. The port opens
// once start-up has ended ("initgroups"), unless the map's start-up opens
// gave it the service already. The host sends text commands, each ended
// by NUL, CR or LF (at most SYS_M_HOST_CMD_MAX characters are kept, the
// rest of a longer line is dropped); answers go back NUL-terminated, as the
// host's tools read them. The commands and their answers are
// sys_m_host_command's (sys_m.h).
//
// Bounds: the receive side queues at most kCmdSlots commands for the task;
// a command that finds them full is dropped and counted (the host gets no
// answer to it). Answers take items of a pool of kTxItems; with none free
// the answer is dropped.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "DALProp.h"
#include "DalPlatformInfo.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "err.h"
#include "gpioint_dal.h"
#include "msg.h"
#include "rcevt.h"
#include "rdevmap.h"
#include "sio.h"
#include "siors232.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "tlmm.h"
#include "tlmm_dal.h"

namespace {

constexpr const char kSfrPrefix[] = "ssr:return:";
constexpr rdm_device_enum_type kHostDevice = RDM_UART3_DEV;
constexpr uint16_t kHostPort = SIO_PORT_UART_THIRD;
constexpr uint16_t kHostBitrate = 0x11;  // 115,200 bit/s
constexpr uint8_t kStreamMode = 4;

// Pin configuration words (pin number × 16 added).
constexpr uint32_t kCfgAInactive = 0x20404000, kCfgA = 0x20004000;
constexpr uint32_t kCfgBInactive = 0x204E4000, kCfgB = 0x200E4000;
constexpr uint32_t kCfgInput = 0x20008000;  // C, D, and D again for the acknowledgement
constexpr uint32_t kTriggerC = 2, kTriggerD = 3;
constexpr uint32_t kPinRowWords = 8, kPinRowEnd = 255;

TlmmGpioConfig word_for(uint32_t cfg, uint32_t pin) { return cfg + pin * 16; }

volatile int g_host = -1;  // the platform's answer, asked once per boot
uint32_t g_pin_a, g_pin_b, g_pin_c, g_pin_d;
DalDeviceHandle *g_tlmm = nullptr;
DalDeviceHandle *g_gpioint = nullptr;

// ---- the serial port
sio_stream_id_type g_stream = SIO_NO_STREAM_ID;
constexpr uint32_t kTxItems = 8, kTxItemBytes = 128;
alignas(8) uint8_t g_pool_mem[kTxItems * (kTxItemBytes + 64)];
dsm_pool_mgmt_table_type g_pool;
dsm_watermark_type g_tx_wm;
q_type g_tx_q;

// Received text: a line being gathered (receive callback only), then the
// commands waiting for the task (a ring: the callback writes at head, the
// task reads at tail).
char g_line[SYS_M_HOST_CMD_MAX + 1];
uint32_t g_line_len;
constexpr uint32_t kCmdSlots = 4;
char g_cmds[kCmdSlots][SYS_M_HOST_CMD_MAX + 1];
std::atomic<uint32_t> g_cmd_head{0}, g_cmd_tail{0};
std::atomic<uint32_t> g_cmd_dropped{0};

void line_done() {
  if (g_line_len == 0) return;
  g_line[g_line_len] = 0;
  g_line_len = 0;
  const uint32_t head = g_cmd_head.load(std::memory_order_relaxed);
  if (head - g_cmd_tail.load(std::memory_order_acquire) >= kCmdSlots) {
    g_cmd_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(g_cmds[head % kCmdSlots], g_line, sizeof g_line);
  g_cmd_head.store(head + 1, std::memory_order_release);
  sys_m_signal(kSysmHostCmdBit);
}

// A line longer than the command buffer keeps its first characters.
void rx_cb(dsm_item_type **chain) {
  for (dsm_item_type *i = chain ? *chain : nullptr; i; i = i->next_in_packet)
    for (uint32_t k = 0; k < i->length; k++) {
      const char c = static_cast<char>(i->data[k]);
      if (c == 0 || c == '\r' || c == '\n') line_done();
      else if (g_line_len < SYS_M_HOST_CMD_MAX) g_line[g_line_len++] = c;
    }
  if (chain && *chain) DSM_FREE_PACKET(chain);
}

void open_port(uint16_t port_id) {
  static bool pool_made = false;
  if (!pool_made) {
    DSM_INIT_POOL(&g_pool, g_pool_mem, sizeof g_pool_mem, kTxItemBytes, 0, nullptr);
    dsm_queue_init(&g_tx_wm, sizeof g_pool_mem, &g_tx_q);
    pool_made = true;
  }
  sio_open_type o{};
  o.stream_mode = kStreamMode;
  o.tx_queue = &g_tx_wm;
  o.rx_bitrate = o.tx_bitrate = (sio_bitrate_type)kHostBitrate;
  o.port_id = (sio_port_id_type)port_id;
  o.rx_func_ptr = rx_cb;
  g_line_len = 0;
  // The UART needs a device of the driver's own before a stream opens
  // ("already has one" is fine).
  (void)siors232_mdd_provision(port_id);
  g_stream = sio_open(&o);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: host port 0x%04x %s", (unsigned)port_id,
              g_stream == SIO_NO_STREAM_ID ? "did not open" : "open");
  rdm_notify(RDM_SYSM_SRVC, g_stream == SIO_NO_STREAM_ID ? -1 : RDM_DONE_S);
}

void close_port() {
  const sio_stream_id_type s = g_stream;
  g_stream = SIO_NO_STREAM_ID;
  if (s != SIO_NO_STREAM_ID) sio_close(s, nullptr);
  rdm_notify(RDM_SYSM_SRVC, RDM_DONE_S);
}

int32_t tlmm(uint32_t slot, uintptr_t a, uintptr_t b) {
  return g_tlmm->table[slot](reinterpret_cast<uintptr_t>(g_tlmm), a, b, 0);
}

void host_line_isr(uintptr_t) { ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0); }

void fatal_unless(bool ok, uint32_t line) {
  if (!ok) ERR_FATAL_AT("sys_m", line, 0, 0, 0);
}

void host_pins_find() {
  DalDeviceHandle *pi = nullptr;
  DalPlatformInfo info{};
  fatal_unless(DAL_DeviceAttach(nullptr, DALDEVICEID_PLATFORMINFO, &pi) == 0 && pi &&
                   DalPlatformInfo_GetPlatformInfo(pi, &info) == 0,
               __LINE__);
  DAL_DeviceDetach(pi);
  DALSYSPropertyHandle ph{};
  DALSYSPropertyVar var{};
  fatal_unless(DALSYS_GetDALPropertyHandleStr("tms_sys_m", &ph) == 0 &&
                   DALSYS_GetPropertyValue(&ph, "pl_info_struct_arr", 0, &var) == 0 && var.value != 0,
               __LINE__);
  for (const auto *row = reinterpret_cast<const uint32_t *>(var.value); row[0] != kPinRowEnd; row += kPinRowWords)
    if (row[0] == info.platform && row[1] == info.version) {
      g_pin_a = row[4];
      g_pin_b = row[5];
      g_pin_c = row[6];
      g_pin_d = row[7];
      return;
    }
  ERR_FATAL_AT("sys_m", __LINE__, info.platform, info.version, 0);
}

}  // namespace

bool sys_m_host_platform() {
  if (g_host < 0) g_host = platform_has_external_host() ? 1 : 0;
  return g_host == 1;
}

void sys_m_host_init() {
  const rdm_device_info_type dev{kHostDevice, "UART3", 1, kHostPort};
  rdm_register_device(&dev);
  rdm_set_srv_compat(RDM_SYSM_SRVC, kHostDevice);
  rdm_register_open_func(RDM_SYSM_SRVC, open_port);
  rdm_register_close_func(RDM_SYSM_SRVC, close_port);
  if (char *sfr = sys_m_sfr_buffer(); sfr && std::strncmp(sfr, kSfrPrefix, sizeof kSfrPrefix - 1) != 0)
    std::snprintf(sfr, ERR_SFR_BUFFER_SIZE, "%s", kSfrPrefix);
  sys_m_signal_on_event("initgroups", kSysmHostPortBit);
}

void sys_m_host_open_port() {
  if (rdm_get_device(RDM_SYSM_SRVC) != RDM_NULL_DEV) return;
  rdm_assign_port(RDM_SYSM_SRVC, kHostDevice, nullptr);
}

// An event name from the host: its local clients, then the modem.
void sys_m_ssr_event_notify(const char *name) {
  rcevt_signal_name(name);
  ssctl_v02_forward_ssr_event(nullptr);
}

void sys_m_host_run_command() {
  for (uint32_t tail = g_cmd_tail.load(std::memory_order_relaxed); tail != g_cmd_head.load(std::memory_order_acquire);
       g_cmd_tail.store(++tail, std::memory_order_release)) {
    char cmd[SYS_M_HOST_CMD_MAX + 1];
    std::memcpy(cmd, g_cmds[tail % kCmdSlots], sizeof cmd);
    char answer[ERR_SFR_BUFFER_SIZE];
    const sys_m_host_action a = sys_m_host_command(cmd, answer, sizeof answer);
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: host \"%s\" -> \"%s\"", cmd, answer);
    switch (a) {
      case SYS_M_HOST_EVENT:
        sys_m_ssr_event_notify(cmd);
        sys_m_host_send(answer, std::strlen(answer));
        break;
      case SYS_M_HOST_RESET:
        sys_m_host_ack(answer);
        sys_m_reset();
        break;
      case SYS_M_HOST_POWER_OFF:
        sys_m_host_ack(answer);
        sys_m_shutdown();
        break;
      case SYS_M_HOST_SEND_SFR:
        sys_m_host_send_sfr();
        break;
      case SYS_M_HOST_NONE:
        sys_m_host_send(answer, std::strlen(answer));
        break;
    }
  }
  if (const uint32_t n = g_cmd_dropped.exchange(0))
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "sys_m: %u host commands dropped, the queue was full", (unsigned)n);
}

int sys_m_host_final_ack(int restart) {
  if (!sys_m_host_platform() || g_stream == SIO_NO_STREAM_ID) return 0;
  if (restart) sys_m_host_send("ssr:ack", 7);
  else sys_m_host_ack("ssr:ack");
  return 1;
}

extern "C" {

void sys_m_gpio_init(void) {
  if (!sys_m_host_platform()) return;
  host_pins_find();
  fatal_unless(DAL_DeviceAttach(nullptr, DALDEVICEID_TLMM, &g_tlmm) == 0 && g_tlmm, __LINE__);
  fatal_unless(tlmm(TLMM_SLOT_SET_INACTIVE, g_pin_a, word_for(kCfgAInactive, g_pin_a)) == 0 &&
                   tlmm(TLMM_SLOT_CONFIG, word_for(kCfgA, g_pin_a), 1) == 0 &&
                   tlmm(TLMM_SLOT_OUT, word_for(kCfgA, g_pin_a), 0) == 0,
               __LINE__);
  fatal_unless(tlmm(TLMM_SLOT_SET_INACTIVE, g_pin_b, word_for(kCfgBInactive, g_pin_b)) == 0 &&
                   tlmm(TLMM_SLOT_CONFIG, word_for(kCfgB, g_pin_b), 1) == 0 &&
                   tlmm(TLMM_SLOT_OUT, word_for(kCfgB, g_pin_b), 1) == 0,
               __LINE__);
  fatal_unless(tlmm(TLMM_SLOT_CONFIG, word_for(kCfgInput, g_pin_c), 1) == 0 &&
                   tlmm(TLMM_SLOT_CONFIG, word_for(kCfgInput, g_pin_d), 1) == 0,
               __LINE__);
  fatal_unless(DAL_DeviceAttach(nullptr, DALDEVICEID_GPIOINT, &g_gpioint) == 0 && g_gpioint, __LINE__);
  static const uintptr_t kIsr[2] = {reinterpret_cast<uintptr_t>(host_line_isr), 0};
  const auto reg = [](uint32_t pin, uint32_t trigger) {
    return g_gpioint->table[GPIOINT_SLOT_REGISTER_EX](reinterpret_cast<uintptr_t>(g_gpioint), pin, trigger,
                                                      reinterpret_cast<uintptr_t>(kIsr)) == 0;
  };
  fatal_unless(reg(g_pin_c, kTriggerC) && reg(g_pin_d, kTriggerD), __LINE__);
  uint32_t c = 0, d = 0;
  fatal_unless(tlmm(TLMM_SLOT_IN, word_for(kCfgInput, g_pin_c), reinterpret_cast<uintptr_t>(&c)) == 0 && c != 0,
               __LINE__);
  fatal_unless(tlmm(TLMM_SLOT_IN, word_for(kCfgInput, g_pin_d), reinterpret_cast<uintptr_t>(&d)) == 0 && d != 1,
               __LINE__);
}

void sys_m_host_send(const char *text, size_t len) {
  if (!sys_m_host_platform() || g_stream == SIO_NO_STREAM_ID || !text) return;
  dsm_item_type *item = DSM_NEW_BUFFER(&g_pool);
  if (!item) return;
  const size_t n = len + 1 < item->capacity ? len + 1 : item->capacity;
  std::memcpy(item->data, text, n - 1);
  item->data[n - 1] = 0;
  item->length = (uint16_t)n;
  sio_transmit(g_stream, item);
}

void sys_m_host_ack(const char *text) {
  if (!sys_m_host_platform()) return;
  if (g_tlmm) {
    tlmm(TLMM_SLOT_CONFIG, word_for(kCfgInput, g_pin_d), 1);
    tlmm(TLMM_SLOT_OUT, word_for(kCfgInput, g_pin_d), 0);
  }
  sys_m_host_send(text, std::strlen(text));
}

void sys_m_host_send_sfr(void) {
  const char *sfr = sys_m_sfr_buffer();
  if (sfr) sys_m_host_send(sfr, strnlen(sfr, ERR_SFR_BUFFER_SIZE - 1));
}

}  // extern "C"
