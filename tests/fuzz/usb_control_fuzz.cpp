// Control transfers as a USB host sends them, through the device core's EP0
// entry on a stack started afresh for each input on the controller-driver
// double of the core's tests (core_double.h). The composition holds the
// double's vendor function, an ACM, an OBEX and an Ethernet (ECM)
// function, so standard requests reach chapter 9 and class requests the
// CDC functions (line coding, encapsulated commands, multicast and power
// filters, statistics).
// Octet 0 picks the bus speed; then each transfer is its 8-octet setup
// packet, followed for an OUT request with a data stage by its wLength
// octets (fewer when the input ends). Each stage the core hands over
// completes at once, as a host that reads everything offered. An IN data
// stage is never longer than the host asked for.
#include <cstdlib>
#include <cstring>

#include "acm_app.h"
#include "core_double.h"
#include "fuzz_kernel.h"
#include "zelt.h"

namespace {

struct ObexApp {
  int enables = 0;
} g_obex;

int obex_app_init(cdc_ctx *, cdc_app_cbs *cb, cdc_init_info *info, void **app) {
  *app = &g_obex;
  info->subclass = 0xFF;
  info->protocol = 0x30;
  info->comm_string = "DIAG";
  info->data_string = "DIAG";
  cb->enabled = [](void *a) {
    static_cast<ObexApp *>(a)->enables++;
    return 0;
  };
  cb->disabled = [](void *) {};
  cb->write_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->read_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  return 0;
}

// An Ethernet function's layer that takes every filter and answers every
// statistic.
int ecm_app_init(cdc_ctx *, cdc_app_cbs *cb, cdc_init_info *info, void **app) {
  *app = &g_obex;
  info->max_segment_size = 2048;
  info->subclass = 0xFF;
  info->protocol = 0xFF;
  info->comm_string = "ECM";
  info->data_string = "ECM";
  std::strcpy(info->ecm.mac_string, "02A0C6123450");
  info->ecm.statistics = 0x1FFFFFFF;
  info->ecm.power_filters = 4;
  info->ecm.mc_filters = 8;
  cb->enabled = [](void *) { return 0; };
  cb->disabled = [](void *) {};
  cb->write_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->read_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->set_packet_filter = [](uint16_t, void *) { return 0; };
  cb->set_multicast_filters = [](const uint8_t *f, uint16_t n, void *) {
    fuzz_touch(f, 6u * n);
    return 0;
  };
  cb->set_power_filter = [](uint16_t, uint16_t, uint16_t mask_size, const uint8_t *mask, const uint8_t *pattern,
                            uint16_t pattern_size, void *) {
    fuzz_touch(mask, mask_size);
    fuzz_touch(pattern, pattern_size);
    return 0;
  };
  cb->get_power_filter = [](uint16_t, uint32_t *active, void *) {
    *active = 1;
    return 0;
  };
  cb->get_statistic = [](uint32_t bit, uint32_t *out, void *) {
    *out = bit;
    return 0;
  };
  return 0;
}

fd_instance_t g_functions[4] = {{FD_VENDOR, 1, usbtest::fn_init},
                                {FD_VENDOR, 1, cdc_init_acm},
                                {FD_VENDOR, 1, cdc_init_obex},
                                {FD_VENDOR, 1, cdc_init_ecm}};
config_param_t g_composition = {4, g_functions, nullptr, CONFIG_REMOTE_WAKEUP, 250};

void *g_pool = nullptr;
uint32_t g_phys = 0;

}  // namespace

void fuzz_setup() {
  if (!usb_alloc_memory(usbtest::kPoolBytes, &g_pool, &g_phys)) std::abort();
  cdc_set_acm_app_init(acmtest::app_init);
  cdc_set_obex_app_init(obex_app_init);
  cdc_set_ecm_app_init(ecm_app_init);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t speed = data[0] % 4;
  usbtest::g_dcd = usbtest::Dcd{};
  acmtest::g_app = acmtest::App{};
  g_obex = ObexApp{};
  if (usbtest::start_on(usbtest::kRegistrations, [](device_params_t &p) { p.config_param = &g_composition; }, {},
                        g_pool, g_phys) != 0 ||
      !usbtest::g_dcd.core)
    std::abort();
  size_t at = 1;
  while (at + 8 <= size) {
    const uint8_t *s = data + at;
    at += 8;
    const uint16_t value = uint16_t(s[2] | s[3] << 8), index = uint16_t(s[4] | s[5] << 8),
                   length = uint16_t(s[6] | s[7] << 8);
    std::vector<uint8_t> out;
    if (!(s[0] & 0x80) && length) {
      const size_t n = std::min<size_t>(length, size - at);
      out.assign(data + at, data + at + n);
      at += n;
    }
    const usbtest::Answer a = usbtest::control(s[0], s[1], value, index, length, out, speed);
    if (a.in && a.data.size() > length) std::abort();
  }
  jstop_stack();
  // The stack's task thread has ended; no idle thread here frees its stack.
  zelt_thread_reap_exited();
  return 0;
}
