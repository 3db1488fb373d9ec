// Port-map test fixture: a boot of the serial I/O service and the port map
// with fake serial ports under the mapped devices, and loopback services
// that open their stream through the serial I/O service when the map asks
// and send every received chain straight back out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../sio/tests/sio_fake_driver.h"
#include "dsm.h"
#include "file_seam.h"
#include "kernel_harness.h"
#include "rdevmap.h"
#include "sio.h"

namespace rdmtest {

inline std::vector<std::string> &events() {
  static std::vector<std::string> e;
  return e;
}

// One loopback service per service id; `defer` leaves the notification to
// the test, `open_status` is what an open reports.
struct Service {
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
  bool defer = false;
  int32_t open_status = 0;
};

inline Service &svc(int s) {
  static Service table[RDM_SRVC_MAX];
  return table[s];
}

template <int S>
void echo(dsm_item_type **chain) {
  sio_transmit(svc(S).stream, *chain);
  *chain = nullptr;
}

template <int S>
void open_stream(uint16_t port) {
  sio_open_type o{};
  o.port_id = port;
  o.stream_mode = SIO_GENERIC_MODE;
  o.rx_func_ptr = echo<S>;
  o.rx_bitrate = o.tx_bitrate = SIO_BITRATE_BEST;
  o.tx_flow = o.rx_flow = SIO_FCTL_OFF;
  static q_type q;
  static dsm_watermark_type wm;
  static bool made = false;
  if (!made) {
    q_init(&q);
    dsm_queue_init(&wm, 10000, &q);
    made = true;
  }
  o.tx_queue = &wm;
  svc(S).stream = sio_open(&o);
}

template <int S>
void single_open(uint16_t port) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "open %s 0x%04x", rdm_get_service_name(S), port);
  events().push_back(buf);
  if (svc(S).open_status == 0) open_stream<S>(port);
  if (!svc(S).defer)
    rdm_notify(S, svc(S).stream >= 0 || svc(S).open_status != 0 ? svc(S).open_status : 5);
}

template <int S>
void single_close() {
  events().push_back(std::string("close ") + rdm_get_service_name(S));
  if (svc(S).stream >= 0) sio_close(svc(S).stream, nullptr);
  svc(S).stream = SIO_NO_STREAM_ID;
  if (!svc(S).defer) rdm_notify(S, 0);
}

// Multi-port: records only (no stream), reports at once.
template <int S>
void multi_open(uint16_t port, void *) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "open %s 0x%04x", rdm_get_service_name(S), port);
  events().push_back(buf);
  if (!svc(S).defer) rdm_notify(S, svc(S).open_status);
}

template <int S>
void multi_close(uint16_t port, void *) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "close %s 0x%04x", rdm_get_service_name(S), port);
  events().push_back(buf);
  if (!svc(S).defer) rdm_notify(S, 0);
}

template <int S>
void register_single() {
  rdm_register_open_func(S, single_open<S>);
  rdm_register_close_func(S, single_close<S>);
}

template <int S>
void register_multi() {
  rdm_register_open_close_funcs(S, multi_open<S>, multi_close<S>, nullptr);
}

// The serial ports under the devices the tests use.
inline void register_ports() {
  fakesio::ports().assign(16, fakesio::Port{});
  for (sio_port_id_type p : {0x0101, 0x0102, 0x0201, 0x021B, 0x0202, 0x0307, 0x021D})
    fakesio::register_port(p);
}

// Start-up as the image runs it: sio_init (with rdm_init), the services'
// registrations, then the last group's persistence and opens.
inline void boot(void (*register_services)() = nullptr) {
  events().clear();
  for (int s = 0; s < RDM_SRVC_MAX; ++s) svc(s).stream = SIO_NO_STREAM_ID;
  sio_init();
  register_ports();
  if (register_services) register_services();
  rdm_persistence();
  rdm_opens();
}

inline std::string file(const char *path) {
  std::string out;
  const int fd = file_seam_open(path);
  if (fd < 0) return "<missing>";
  char buf[256];
  int32_t n;
  while ((n = file_seam_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  file_seam_close(fd);
  return out;
}

inline std::string config_text() {
  const std::string f = file(RDM_CONFIG_FILE);
  return f.substr(0, f.find('\0'));
}

inline void put_config(const std::string &text) {
  std::string f = text;
  f.resize(RDM_CONFIG_FILE_SIZE, '\0');
  ASSERT_EQ(file_seam_mem_put(RDM_CONFIG_FILE, f.data(), f.size()), 0);
}

inline void run(std::function<void()> body) {
  for (int s = 0; s < RDM_SRVC_MAX; ++s) svc(s) = Service{};
  EXPECT_EQ(ktest::run_in_kernel([&] {
              dsm_init();
              file_seam_mem_clear();
              body();
            }),
            0);
}

struct Result {
  int calls = 0;
  int32_t status = 99;
  int service = -2;
  int device = -2;
};
inline Result &result() {
  static Result r;
  return r;
}
inline void record_result(int32_t status, rdm_service_enum_type s, rdm_device_enum_type d) {
  Result &r = result();
  r.calls++;
  r.status = status;
  r.service = s;
  r.device = d;
}

}  // namespace rdmtest
