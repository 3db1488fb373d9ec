// Stored request files, replayed at start-up before the tool is served:
// ".DIAGCFG" (written by the service after an event-report request) and
// ".DIAGIN". Requests are stored HDLC-framed. The files come through the
// file seam until the flash file system lands; ".DIAGCFG" is written into
// the seam's in-memory table, so it lasts for the run only.
#include <cstring>

#include "diag.h"
#include "file_seam.h"
#include "zelt.h"

namespace {

constexpr uint32_t kChunk = 256;
constexpr uint8_t kEventReportCmd = 0x60;
const char *const kFiles[] = {".DIAGCFG", ".DIAGIN"};
constexpr uint32_t kFileCount = 2;

struct Replay {
  bool started = false;
  uint32_t file = 0;
  int fd = -1;
  uint8_t chunk[kChunk];
  uint32_t len = 0, pos = 0;
  diag_hdlc_decode_type dec{};
  bool replaying = false;
} g_r;

}  // namespace

extern "C" {

int diag_replay_step(uint8_t *buf, uint32_t size) {
  if (!g_r.started) {
    g_r.started = true;
    g_r.file = 0;
    g_r.fd = file_seam_open(kFiles[0]);
  }
  g_r.dec.dest_ptr = buf;
  g_r.dec.dest_size = size;
  while (g_r.file < kFileCount) {
    if (g_r.fd < 0) {
      if (++g_r.file < kFileCount) g_r.fd = file_seam_open(kFiles[g_r.file]);
      g_r.dec.dest_idx = 0;
      g_r.len = g_r.pos = 0;
      continue;
    }
    if (g_r.pos >= g_r.len) {
      const int32_t n = file_seam_read(g_r.fd, g_r.chunk, kChunk);
      if (n <= 0) {
        file_seam_close(g_r.fd);
        g_r.fd = -1;
        continue;
      }
      g_r.len = (uint32_t)n;
      g_r.pos = 0;
    }
    g_r.dec.src_ptr = g_r.chunk;
    g_r.dec.src_idx = g_r.pos;
    g_r.dec.src_size = g_r.len;
    const int done = diag_unframe_pkt(&g_r.dec);
    g_r.pos = g_r.dec.src_idx;
    if (done) {
      const uint32_t n = g_r.dec.dest_idx;
      g_r.dec.dest_idx = 0;
      diagpkt_dispatch(buf, (uint16_t)n, nullptr, nullptr, 0);
      return 1;
    }
  }
  return 0;
}

void diag_save_event_config(const uint8_t *req, uint32_t len) {
  if (!req || len < 1 || req[0] != kEventReportCmd) return;
  uint8_t raw[2] = {kEventReportCmd, (uint8_t)(event_reporting_enabled() ? 1 : 0)};
  uint8_t frame[20];
  const uint32_t n = diag_hdlc_encode(raw, sizeof raw, frame, sizeof frame);
  file_seam_mem_remove(".DIAGCFG");
  if (n) file_seam_mem_put(".DIAGCFG", frame, n);
}

}  // extern "C"
