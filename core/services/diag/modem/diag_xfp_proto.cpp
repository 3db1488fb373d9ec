// The file-programming protocol (diag_xfp_proto.h).
#include "diag_xfp_proto.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

enum State : uint8_t { kIdle, kCommand, kPieces, kSum, kFiles, kFileHeader, kFilePieces, kFileSum, kError };

constexpr uint16_t kCmdProg = 1, kCmdReset = 4, kCmdSix = 0x4154;
constexpr uint16_t kNoSku = 0x4130, kSku = 0x4131, kTest = 0x4132, kCstDel = 0x4133;
constexpr uint16_t kFilesOn = 0x4330, kDelete = 0x4331, kMkdir = 0x4332, kOpen = 0x4333, kFilesEnd = 0x4334,
                   kSync = 0x4335;
constexpr uint32_t kHeader = 12;
constexpr uint32_t kTypeFirst = 16, kTypeLast = 20;
constexpr uint32_t kChunkWordsMax = XFP_PROG_DATA_MAX / 2;  // a chunk fits the programming record whole
constexpr int kNoEnt = 1002, kExists = 1006, kSyncBusy = 306;

struct xfp_ctx {
  std::atomic<uint8_t> active{0};
  uint8_t test = 0, sku = 0;
  uint8_t state = kIdle;
  uint16_t last_cmd = 0;
  // the frame buffer, and how the framing cuts it
  uint8_t frame[XFP_FRAME_MAX];
  uint32_t held = 0;       // bytes held
  uint32_t frame_len = 0;  // bytes of the whole frame at the start, 0 none yet
  uint8_t framing = 0;     // 0 commands, 1 file mode, 2 file-write header, 3 file data
  uint32_t remaining = 0, expected = 0;
  // transfer record
  uint32_t type = 0, total_words = 0, received = 0, sum = 0;
  uint16_t chunk_words = 0;
  // file-write record
  int fd = -1;
  uint32_t f_total = 0, f_words = 0, f_sum = 0;
  uint16_t f_chunk = 0;
  uint8_t f_pad = 0;
  char path[XFP_PATH_MAX];
  uint8_t record[XFP_PROG_RECORD_BYTES];
  uint16_t record_len = 0;
  xfp_io io{};
  xfp_file_ops ops{};
} g;

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void status(uint8_t code) {
  if (g.io.status) g.io.status(code);
}
void engine(uint32_t event) {
  if (g.io.engine) g.io.engine(event);
}

void log_line(const char *text, size_t n) {
  if (!g.io.log) return;
  uint8_t line[XFP_LOG_LINE_BYTES] = {};
  std::memcpy(line, text, n < 14 ? n : 14);
  line[14] = 0x0A;
  line[15] = 0x0D;
  g.io.log(line);
}
// A label: its first 14 characters.
void xfp_log_text(const char *label) { log_line(label, std::strlen(label)); }
// A formatted result or a path: its last 14 characters.
template <typename... A>
void xfp_log_tail(const char *fmt, A... args) {
  char scratch[128];
  const int n = std::snprintf(scratch, sizeof scratch, fmt, args...);
  const size_t len = n < 0 ? 0 : (size_t)n < sizeof scratch ? (size_t)n : sizeof scratch - 1;
  const size_t from = len > 14 ? len - 14 : 0;
  log_line(scratch + from, len - from);
}

void fill_record(const uint8_t *data, uint32_t n, uint32_t offset) {
  std::memset(g.record, 0, sizeof g.record);
  g.record[0] = 0x4B;
  g.record[1] = 0x13;
  g.record[2] = 0x05;
  for (int i = 0; i < 4; i++) g.record[8 + i] = (uint8_t)(offset >> (8 * i));
  std::memcpy(g.record + 12, data, n);
  g.record_len = (uint16_t)(n + 12);
  g.record[550] = (uint8_t)g.record_len;
  g.record[551] = (uint8_t)(g.record_len >> 8);
  g.record[552] = 1;
}

void fail(const char *text, uint8_t code = XFP_ST_FAILED) {
  if (text) xfp_log_text(text);
  g.state = kError;
  status(code);
}

// ---- command state ------------------------------------------------------
// A refused transfer sends no pieces: the framing expects commands again.
void refuse_transfer(uint8_t code) {
  g.remaining = g.expected = 0;
  status(code);
}

void on_prog(const uint8_t *f, uint32_t n) {
  if (n < kHeader) return;
  xfp_log_text("CMD_PROG");
  g.type = rd32(f + 2);
  g.total_words = rd32(f + 6);
  g.chunk_words = rd16(f + 10);
  g.received = 0;
  g.sum = 0;
  if (g.type < kTypeFirst || g.type > kTypeLast) return refuse_transfer(XFP_ST_BAD_TYPE);
  if (g.chunk_words >= 512 || g.chunk_words > kChunkWordsMax) return refuse_transfer(XFP_ST_BAD_CHUNK);
  const uint32_t data = n - kHeader;
  if ((uint64_t)data == 2ull * g.total_words && data <= XFP_PROG_DATA_MAX) {
    g.state = kSum;
  } else if (n == 2u * g.chunk_words) {
    g.state = kPieces;
  } else {
    xfp_log_text("FRAG_PKT??");
    return refuse_transfer(XFP_ST_FRAGMENT);
  }
  fill_record(f + kHeader, data, 0);
  g.sum += xfp_word_sum(f + kHeader, data);
  g.received = data;
  engine(XFP_PROG_START);
}

void on_six(const uint8_t *f) {
  if (rd16(f + 2) != 2) {
    xfp_log_text("BD_CMD_CST_LN");
    return status(XFP_ST_BAD_LENGTH);
  }
  switch (rd16(f + 4)) {
    case kNoSku: xfp_log_text("NO_SKU_FW"); g.sku = 0; return engine(XFP_PROG_SKU);
    case kSku: xfp_log_text("SKU_FW"); g.sku = 1; return engine(XFP_PROG_SKU);
    case kTest: xfp_log_text("CMD_CST_TEST"); g.test = 1; return status(XFP_ST_DONE);
    case kCstDel: xfp_log_text("CMD_CST_DEL"); return engine(XFP_PROG_CST_DEL);
    case kFilesOn: xfp_log_text("AFS_MODE_ON"); g.state = kFiles; return status(XFP_ST_DONE);
    default: xfp_log_text("BAD_CMD_CST"); return status(XFP_ST_BAD_SUBWORD);
  }
}

void on_command(const uint8_t *f, uint32_t n) {
  if (n < 2) return;
  const uint16_t word = rd16(f);
  g.last_cmd = word;
  if (word == kCmdProg) return on_prog(f, n);
  if (word == kCmdReset && n == 2) {
    xfp_log_text("CMD_RESET");
    return engine(XFP_PROG_RESET);
  }
  if (word == kCmdSix && n == 6) return on_six(f);
  g.last_cmd = 0;
  status(XFP_ST_BAD_COMMAND);
}

// ---- programming pieces and checksum ---------------------------------------
void on_piece(const uint8_t *f, uint32_t n) {
  const uint64_t total = 2ull * g.total_words;
  const bool full = n == 2u * g.chunk_words;
  if (!(full || g.received + n == total) || g.received + n > total || n > XFP_PROG_DATA_MAX) return;
  g.received += n;
  fill_record(f, n, g.received - n);
  g.sum += xfp_word_sum(f, n);
  if (g.received == total) g.state = kSum;
  engine(XFP_PROG_PIECE);
}

void on_sum(const uint8_t *f, uint32_t n) {
  if (n != 4) return;
  if (rd32(f) == g.sum) {
    g.state = kCommand;
    engine(XFP_PROG_GOOD_SUM);
  } else {
    g.state = kError;
    engine(XFP_PROG_BAD_SUM);
  }
}

// ---- file mode -------------------------------------------------------------
void on_files(const uint8_t *f, uint32_t n) {
  if (n == 6 && rd16(f) == kCmdSix && rd16(f + 2) == 2) {
    const uint16_t sub = rd16(f + 4);
    int err = 0;
    switch (sub) {
      case kDelete:
        xfp_log_tail("%s", g.path);
        if (g.ops.remove_tree && g.ops.remove_tree(g.path, &err) == 0) xfp_log_text("deleted");
        else if (err == kNoEnt) xfp_log_text("del ENOENT");
        else return xfp_log_tail("del ERR %x", err), fail(nullptr);
        return status(XFP_ST_DONE);
      case kMkdir:
        xfp_log_tail("%s", g.path);
        if (g.ops.mkdir && g.ops.mkdir(g.path, &err) == 0) xfp_log_text("dir created");
        else if (err == kExists) xfp_log_text("mkdir EEXIST");
        else return xfp_log_tail("mkdir ERR %x", err), fail(nullptr);
        return status(XFP_ST_DONE);
      case kOpen: {
        xfp_log_tail("%s", g.path);
        g.state = kFileHeader;
        g.fd = -1;
        g.f_total = g.f_words = g.f_sum = 0;
        g.f_chunk = 0;
        g.f_pad = 0;
        const int fd = g.ops.open_write ? g.ops.open_write(g.path, &err) : -1;
        if (fd < 0) return xfp_log_tail("open ERR %d", err), fail(nullptr);
        g.fd = fd;
        xfp_log_tail("opened %d", fd);
        return status(XFP_ST_DONE);
      }
      case kFilesEnd: xfp_log_text("AFS_MODE_END"); g.state = kCommand; return status(XFP_ST_DONE);
      case kSync:
        xfp_log_tail("%s", g.path);
        if ((g.ops.sync && g.ops.sync("/", &err) == 0) || err == kSyncBusy) xfp_log_text("afs sync OK");
        else return xfp_log_tail("sync ERR %x", err), fail(nullptr);
        return status(XFP_ST_DONE);
      default: return status(XFP_ST_BAD_SUBWORD);
    }
  }
  if (n >= XFP_PATH_MAX - 1) return fail("TOO_LONG_ERR", XFP_ST_PATH_TOO_LONG);
  std::memset(g.path, 0, sizeof g.path);
  std::memcpy(g.path, f, n);
  status(XFP_ST_DONE);
}

void file_write(const uint8_t *data, uint32_t n) {
  int err = 0;
  const int32_t w = g.ops.write ? g.ops.write(g.fd, data, n, &err) : -1;
  if (w < 0) return xfp_log_tail("wrt ERR %x", err), fail(nullptr);
  if ((uint32_t)w != n) return xfp_log_tail("wrt %x - %x", (unsigned)w, (unsigned)n), fail(nullptr);
  status(XFP_ST_DONE);
}

void on_file_header(const uint8_t *f, uint32_t n) {
  if (n <= kHeader || rd16(f) != 1 || (rd16(f + 2) & ~1u) != 0x20 || rd16(f + 4) != 0) return;
  g.f_pad = f[2] & 1;
  g.f_total = rd32(f + 6);
  g.f_chunk = rd16(f + 10);
  const uint8_t *data = f + kHeader;
  const uint32_t len = n - kHeader;
  if ((uint64_t)len == 2ull * g.f_total) {
    g.state = kFileSum;
    xfp_log_text("write all");
    g.f_sum = xfp_word_sum(data, len);
    g.f_words = g.f_total;
    if (g.f_pad) xfp_log_text("unpadding");
    return file_write(data, g.f_pad ? len - 1 : len);
  }
  if (n == 2u * g.f_chunk) {
    g.state = kFilePieces;
    xfp_log_text("write first");
    g.f_sum = xfp_word_sum(data, len);
    g.f_words = (len + 1) / 2;
    return file_write(data, len);
  }
}

void on_file_piece(const uint8_t *f, uint32_t n) {
  const uint32_t words = n / 2;
  if (!(words == g.f_chunk || g.f_words + words == g.f_total) || g.f_words + words > g.f_total) {
    xfp_log_text("fragmented!");
    return;
  }
  g.f_sum += xfp_word_sum(f, n);
  g.f_words += words;
  uint32_t len = n;
  if (g.f_words == g.f_total) {
    xfp_log_text("last chunk");
    g.state = kFileSum;
    if (g.f_pad) {
      xfp_log_text("unpadding");
      len--;
    }
  }
  file_write(f, len);
}

void on_file_sum(const uint8_t *f, uint32_t n) {
  if (n != 4) return;
  if (rd32(f) != g.f_sum) return fail("AFS_CRC_ERR");
  xfp_log_text("crc ok");
  int err = 0;
  if (!g.ops.close || g.ops.close(g.fd, &err) != 0) return xfp_log_tail("close ERR %x", err), fail(nullptr);
  g.fd = -1;
  g.state = kFiles;
  xfp_log_text("efs_close OK");
  if (g.ops.sync && g.ops.sync(g.path, &err) != 0 && err != kSyncBusy)
    return xfp_log_tail("sync ERR %x", err), fail(nullptr);
  status(XFP_ST_DONE);
}

// The framing after a whole frame of n bytes (the transfer's remaining
// bytes and what comes next).
void after_frame(const uint8_t *f, uint32_t n) {
  if (g.framing == 1 && n == 6 && rd16(f) == kCmdSix) {
    const uint16_t sub = rd16(f + 4);
    if (sub == kFilesEnd) g.framing = 0;
    if (sub == kOpen) g.framing = 2;
  }
  if (g.framing == 0 && n == 6 && rd16(f) == kCmdSix && rd16(f + 4) == kFilesOn) g.framing = 1;
  if (g.remaining) {
    g.remaining = n >= g.remaining ? 0 : g.remaining - n;
    if (!g.remaining) {
      g.expected = 4;  // the checksum
      if (g.framing == 2) g.framing = 3;
    } else if (g.expected > g.remaining) {
      g.expected = g.remaining;
    }
  } else {
    g.expected = 0;
    if (g.framing == 3) g.framing = 1;
  }
}

// The expected length of the frame at the start of the buffer (0 not yet
// known).
uint32_t expected_length() {
  const uint32_t count = g.held;
  if (g.framing == 1) return count;
  if (count < 2) return 0;
  const uint16_t word = rd16(g.frame);
  if (word == kCmdProg) {
    if (count < kHeader) return 0;
    g.remaining = kHeader + 2 * rd32(g.frame + 6);
    const uint32_t chunk = 2u * rd16(g.frame + 10);
    return chunk < g.remaining ? chunk : g.remaining;
  }
  if (word == kCmdReset) return 2;
  if (word == kCmdSix) return count >= 6 ? 6 : 0;
  return count;  // an unknown word: the read is the frame, answered 0xB3
}

// Whether the count bytes held make a whole frame at the start of the
// buffer; when they do, its length is kept for xfp_process.
int xfp_frame_complete(uint32_t count) {
  if (!count) return 0;
  if (!g.expected || count > g.expected) g.expected = expected_length();
  if (count == XFP_FRAME_MAX && (!g.expected || g.expected > count)) g.expected = count;  // no room for more
  if (!g.expected || count < g.expected) return 0;
  g.frame_len = g.expected;
  return 1;
}

}  // namespace

extern "C" {

uint32_t xfp_word_sum(const uint8_t *data, uint32_t len) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < len; i += 2) s += data[i] + (i + 1 < len ? 256u * data[i + 1] : 0u);
  return s;
}

void xfp_proto_setup(const xfp_io *io, const xfp_file_ops *ops) {
  g.active = 0;
  g.test = g.sku = 0;
  g.state = kIdle;
  g.held = g.frame_len = g.remaining = g.expected = 0;
  g.framing = 0;
  g.record[552] = 0;
  g.io = io ? *io : xfp_io{};
  g.ops = ops ? *ops : xfp_file_ops{};
}

int xfp_frame_append(const uint8_t *data, uint32_t len) {
  if (g.frame_len) return 1;  // the last one is not processed yet
  const uint32_t room = XFP_FRAME_MAX - g.held;
  const uint32_t take = len < room ? len : room;
  if (take) std::memcpy(g.frame + g.held, data, take);
  g.held += take;
  return xfp_frame_complete(g.held);
}

void xfp_process(uint32_t request) {
  if (request == 0) {
    if (g.state != kIdle) return status(XFP_ST_FAILED);
    g.state = kCommand;
    g.last_cmd = 0;
    g.type = g.total_words = g.received = g.sum = 0;
    g.chunk_words = 0;
    g.fd = -1;
    g.f_total = g.f_words = g.f_sum = 0;
    g.held = g.frame_len = g.remaining = g.expected = 0;
    g.framing = 0;
    return status(XFP_ST_DONE);
  }
  if (request != 1) return status(XFP_ST_BAD_REQUEST);
  if (!g.frame_len) return;
  const uint32_t n = g.frame_len;
  uint8_t f[XFP_FRAME_MAX];
  std::memcpy(f, g.frame, n);
  // The frame leaves the buffer; what came after it stays for the next.
  std::memmove(g.frame, g.frame + n, g.held - n);
  g.held -= n;
  g.frame_len = 0;
  after_frame(f, n);
  switch (g.state) {
    case kCommand: return on_command(f, n);
    case kPieces: return on_piece(f, n);
    case kSum: return on_sum(f, n);
    case kFiles: return on_files(f, n);
    case kFileHeader: return on_file_header(f, n);
    case kFilePieces: return on_file_piece(f, n);
    case kFileSum: return on_file_sum(f, n);
    default: return;  // idle or error: ignored
  }
}

uint32_t xfp_frame_held(void) { return g.held; }
uint8_t xfp_state(void) { return g.state; }
int xfp_is_active(void) { return g.active.load(); }
void xfp_set_active(int on) { g.active = on ? 1 : 0; }

const uint8_t *xfp_prog_record(uint16_t *len) {
  if (len) *len = g.record[552] ? g.record_len : 0;
  return g.record;
}
void xfp_prog_record_consume(void) { g.record[552] = 0; }
uint32_t xfp_transfer_type(void) { return g.type; }
uint8_t xfp_sku_flag(void) { return g.sku; }

}  // extern "C"
