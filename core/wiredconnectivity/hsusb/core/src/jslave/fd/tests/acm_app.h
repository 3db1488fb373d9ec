// A fake serial adaptation layer for an ACM function: it records what
// every callback got, keeps a line coding (0 baud, 5 data bits until the
// host sets one) and describes the function through its init info.
#ifndef ACM_APP_H
#define ACM_APP_H

#include <cstring>
#include <utility>
#include <vector>

#include "cdc_fd.h"

namespace acmtest {

// The adaptation layer as the function sees it: what each callback got.
struct App {
  cdc_ctx *ctx = nullptr;
  uint32_t flags = 0;
  // Bits 0-3 land in the ACM descriptor and bits 4-5 in call management: 0x32 gives 0x02 and 0x03.
  // Bits 0 and 2 are clear, so comm feature and break requests are not offered.
  uint32_t caps = 0x32;
  uint16_t max_seg = 0;
  uint8_t subclass = 0, protocol = 0;
  bool both_write_forms = false;
  bool single_read_cb = false;  // the layer also takes single reads on their own callback
  struct SingleRead {
    int status;
    uint32_t bytes;
    int ended_short;
  };
  std::vector<SingleRead> single_reads;
  // Wire layout: four bytes of little-endian baud rate, then stop bits, parity and data bits.
  // 115200 is sent as 00 C2 01 00.
  uint8_t coding[7] = {0, 0, 0, 0, 0, 0, 5};
  std::vector<uint16_t> line_states;
  int set_coding_calls = 0;
  std::vector<uint8_t> command;
  std::vector<std::pair<int, uint32_t>> response_done;
  // One inner vector per completed chain, with one entry per buffer in it.
  std::vector<std::vector<int8_t>> write_status, read_status;
  std::vector<std::vector<uint32_t>> write_sizes, read_sizes;
  std::vector<std::vector<void *>> read_bufs;
};
// Assigning a fresh App before the stack starts sets the options and also drops the records of the
// previous case.
inline App g_app;

// Options are copied out here, so changing them in g_app after initialisation does not reach the
// function.
inline int app_init(cdc_ctx *ctx, cdc_app_cbs *cb, cdc_init_info *info, void **app) {
  g_app.ctx = ctx;
  *app = &g_app;
  info->flags = g_app.flags;
  info->acm_capabilities = g_app.caps;
  info->max_segment_size = g_app.max_seg;
  info->subclass = g_app.subclass;
  info->protocol = g_app.protocol;
  info->comm_string = "MODEM";
  info->data_string = "MODEM data";
  cb->set_line_coding = [](const uint8_t *c, void *a) {
    auto *s = static_cast<App *>(a);
    std::memcpy(s->coding, c, 7);
    s->set_coding_calls++;
    return 0;
  };
  cb->get_line_coding = [](uint8_t *out, void *a) {
    std::memcpy(out, static_cast<App *>(a)->coding, 7);
    return 0;
  };
  cb->set_control_line_state = [](uint16_t v, void *a) {
    static_cast<App *>(a)->line_states.push_back(v);
    return 0;
  };
  // These four accept everything and record nothing, so a stall seen for such a request comes from
  // the function and not from this layer.
  cb->set_comm_feature = [](uint8_t, const uint8_t *, void *) { return 0; };
  cb->get_comm_feature = [](uint8_t, uint8_t *, void *) { return 0; };
  cb->clear_comm_feature = [](uint8_t, void *) { return 0; };
  cb->send_break = [](uint16_t, void *) { return 0; };
  cb->encap_command = [](void *buf, uint16_t len, void *a) {
    auto *b = static_cast<uint8_t *>(buf);
    // Replaces the previous command, so only the latest is kept, as a copy independent of the
    // caller's buffer.
    static_cast<App *>(a)->command.assign(b, b + len);
    return 0;
  };
  cb->encap_response_done = [](int st, uint32_t sent, void *a) {
    static_cast<App *>(a)->response_done.emplace_back(st, sent);
  };
  cb->write_multi_done = [](const int8_t *st, void **, const uint32_t *sz, uint32_t n, void *a) {
    static_cast<App *>(a)->write_status.emplace_back(st, st + n);
    static_cast<App *>(a)->write_sizes.emplace_back(sz, sz + n);
  };
  // Sets the second write form next to write_multi_done, to provoke the fatal check that allows
  // only one.
  if (g_app.both_write_forms) cb->write_done = [](int, void *, void *) {};
  if (g_app.single_read_cb)
    cb->read_done = [](int st, void *, uint32_t n, int ended_short, void *a) {
      static_cast<App *>(a)->single_reads.push_back({st, n, ended_short});
    };
  // Status, sizes and buffers are appended together, so the same index in the three lists means
  // the same completion. Only the buffer pointers are kept, not the received bytes.
  cb->read_multi_done = [](const int8_t *st, void **bufs, const uint32_t *sz, uint32_t n, void *a) {
    auto *s = static_cast<App *>(a);
    s->read_status.emplace_back(st, st + n);
    s->read_sizes.emplace_back(sz, sz + n);
    s->read_bufs.emplace_back(bufs, bufs + n);
  };
  return 0;
}

inline fd_instance_t g_acm[1] = {{FD_VENDOR, 1, cdc_init_acm}};
inline config_param_t g_acm_config = {1, g_acm, nullptr, CONFIG_REMOTE_WAKEUP, 250};

}  // namespace acmtest

#endif
