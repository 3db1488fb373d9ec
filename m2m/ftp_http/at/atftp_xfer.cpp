// The transfers that outlast their command: each runs on a task
// "ATFTP_Task" of its own (it reads and writes the FTP data connection,
// never the AT port), and hands each block to the command's delegation on
// the AT FTP task (which writes the port or the file and ends the command)
// through the engine's data-out requests: one request, then the task waits
// for the delegation's acknowledgement, so the block is never used by both.
//
// A request carries a small zelt_malloc'd token naming the record (the
// engine frees what no delegation takes); the delegation frees it. The
// record is made and freed on the AT task; the task is parked after its
// last request and terminated there.
#include <cstdio>
#include <cstring>

#include "atftp.h"
#include "atftp_internal.h"
#include "ftpc_trace.h"
#include "ymra_fs.h"

namespace {

constexpr uint32_t kTaskStack = 4096, kTaskPriority = 232;
constexpr uint32_t kIdlePollMs = 50, kUploadPollMs = 100, kUploadPolls = 10;
constexpr int kReadFailuresMax = 300;

atftp_sync *g_sync[AT_INSTANCE_COUNT];

void sleep_ms(uint32_t ms) { ymra_os_taskSleep(ymra_os_ms2ticks(ms)); }

struct Token {
  atftp_sync *rec;
};

// The task's side: one request, then the acknowledgement (or a stop).
void request(atftp_sync *r, bool wait) {
  auto *t = static_cast<Token *>(zelt_malloc(sizeof(Token)));
  if (t) {
    t->rec = r;
    if (ymra_atp_data_out_process(r->h, r->instance, t, sizeof *t) != 1) zelt_free(t);
  }
  if (!wait) return;
  zelt_signal_wait(&r->ev, kAtftpAck | kAtftpStop | kAtftpError, ZELT_SIGNAL_ANY);
  zelt_signal_clear(&r->ev, kAtftpAck);
}

// The delegation's side: the record a request names, checked against the
// instance's own; the token is freed.
atftp_sync *record_of(uint8_t instance, void *data) {
  atftp_sync *r = instance < AT_INSTANCE_COUNT ? g_sync[instance] : nullptr;
  if (!data) return r;
  auto *t = static_cast<Token *>(data);
  atftp_sync *named = t->rec;
  zelt_free(t);
  return named == r ? r : nullptr;
}

void fail(atftp_sync *r, uint16_t code) {
  r->error = 1;
  r->code = code;
}

bool stopped(atftp_sync *r) {
  const uint32_t bits = zelt_signal_get(&r->ev);
  if (bits & kAtftpStop) {
    r->done = 1;
    return true;
  }
  if (bits & kAtftpError) {
    r->error = 1;
    return true;
  }
  return false;
}

void park(atftp_sync *r) {
  r->final = 1;
  request(r, false);
  for (;;) zelt_signal_wait(&r->ev, 1u << 30, ZELT_SIGNAL_ANY);
}

// Downloads of every kind: blocks from the data connection, each handed
// over as it arrives; no data for the session's time-out is 643.
void download_task(uintptr_t arg) {
  auto *r = reinterpret_cast<atftp_sync *>(arg);
  ATFTPParam &p = atftp_param();
  uint32_t idle_ms = 0;
  int failures = 0;
  while (!stopped(r)) {
    if (idle_ms >= r->timeout_ms) {
      fail(r, 643);
      break;
    }
    int32_t room = ATFTP_BLOCK_BYTES;
    if (r->work == AtftpWork::Download) {
      room = ymra_atp_tx(r->h, r->instance, nullptr, -1);
      if (room <= 0) {
        sleep_ms(kIdlePollMs);
        continue;
      }
      if (room > (int32_t)ATFTP_BLOCK_BYTES) room = ATFTP_BLOCK_BYTES;
    }
    if (!p.data || !ftpc_socket_wait(p.data, kIdlePollMs)) {
      idle_ms += kIdlePollMs;
      continue;
    }
    const int32_t n = ftpc_read(r->block, room, p.data);
    if (n == 0) break;  // end of data
    if (n < 0) {
      if (++failures >= kReadFailuresMax) {
        fail(r, 622);
        break;
      }
      sleep_ms(kIdlePollMs);
      idle_ms += kIdlePollMs;
      continue;
    }
    failures = 0;
    idle_ms = 0;
    // Progress marks first, one per 4096 bytes passed.
    const uint32_t before = r->total / ATFTP_PROGRESS_BYTES;
    r->total += (uint32_t)n;
    for (uint32_t m = before; m < r->total / ATFTP_PROGRESS_BYTES && (r->work == AtftpWork::File || r->work == AtftpWork::Ota); m++) {
      r->mark = 1;
      request(r, true);
    }
    r->mark = 0;
    r->len = (uint32_t)n;
    request(r, true);
  }
  r->len = 0;
  park(r);
}

// Online upload: what the host types, in blocks of 1220 bytes (a partial
// block goes after ten polls without more), until the escape.
void upload_task(uintptr_t arg) {
  auto *r = reinterpret_cast<atftp_sync *>(arg);
  ATFTPParam &p = atftp_param();
  uint32_t fill = 0, polls = 0;
  auto send = [&]() -> bool {
    const int32_t n = ftpc_write(r->block, (int32_t)fill, p.data);
    if (n < 0) {
      FTPC_ERR("[%s] Send failed", "atftp_upload");
      fail(r, 624);
      return false;
    }
    if (n == 0) {
      FTPC_ERR("[%s] connection CLOSED", "atftp_upload");
      r->done = 1;
      fill = 0;
      return false;
    }
    std::memmove(r->block, r->block + n, fill - (uint32_t)n);
    fill -= (uint32_t)n;
    r->total += (uint32_t)n;
    polls = 0;
    return true;
  };
  auto take = [&](bool all) {
    const int32_t pending = ymra_atp_rx(r->h, r->instance, nullptr, -1);
    if (pending <= 0 || fill >= ATFTP_UPLOAD_BLOCK_BYTES) return;
    if (!all && (uint32_t)pending < ATFTP_UPLOAD_BLOCK_BYTES - fill && polls < kUploadPolls) {
      polls++;
      return;
    }
    const int32_t want = (int32_t)(ATFTP_UPLOAD_BLOCK_BYTES - fill);
    const int32_t got = ymra_atp_rx(r->h, r->instance, r->block + fill, pending < want ? pending : want);
    if (got > 0) fill += (uint32_t)got;
  };
  while (!stopped(r)) {
    take(false);
    if (fill == ATFTP_UPLOAD_BLOCK_BYTES || (fill > 0 && polls >= kUploadPolls)) {
      if (!send()) break;
      continue;
    }
    sleep_ms(kUploadPollMs);
    if (fill > 0 || ymra_atp_rx(r->h, r->instance, nullptr, -1) > 0) polls++;
  }
  // Stopped by the host: what it typed before the escape still goes.
  if (r->done && !r->error) {
    for (;;) {
      take(true);
      if (fill == 0 || !send()) break;
    }
  }
  park(r);
}

// #FTPCMD: the first command (and the second), each with its expected
// first digit; each reply is shown before the next command goes.
void cmd_task(uintptr_t arg) {
  auto *r = reinterpret_cast<atftp_sync *>(arg);
  ATFTPParam &p = atftp_param();
  for (r->step = 0; r->step < 2 && !stopped(r); r->step++) {
    if (!r->cmd[r->step]) continue;
    ftpc_conn *c = p.ftp ? p.ftp->control : nullptr;
    if (!c || ftpc_send_cmd(r->cmd[r->step], '0' + r->digit[r->step], c) != 1) {
      fail(r, 618);
      break;
    }
    request(r, true);
  }
  zelt_signal_clear(&r->ev, kAtftpAck);
  park(r);
}

void end_work(uint8_t instance) {
  atftp_sync *r = g_sync[instance];
  if (!r) return;
  g_sync[instance] = nullptr;
  if (r->task) {
    ymra_os_taskTerminate(r->task);
    ymra_os_taskDelete(r->task);
  }
  zelt_signal_destroy(&r->ev);
  for (char *c : r->cmd)
    if (c) ymra_os_free(c);
  if (r->fd >= 0) ymra_fs_close(r->fd);
  ymra_fota_ftp_writer_free(&r->ota);
  ymra_os_free(r);
  ATFTPParam &p = atftp_param();
  p.busy = 0;
}

// Ends the transfer: the host's stop aborts it (ABOR), the end of the data
// closes it and reads the final reply; then the command's result.
void close_transfer(atftp_sync *r, bool abort) {
  ATFTPParam &p = atftp_param();
  bool closed = true;
  if (abort) {
    if (atftp_utils_ftpc_abort(p) != 1 && p.data) closed = atftp_utils_close_data_connection(&p.data) == 1;
  } else if (p.data) {
    closed = atftp_utils_close_data_connection(&p.data) == 1;
  }
  if (p.data) ftpc_release_data(&p.data);
  for (int i = 0; i < 20 && ymra_atp_tx(r->h, r->instance, nullptr, -1) <= 59; i++) sleep_ms(kIdlePollMs);
  const ymra_atp_handle_t h = r->h;
  const uint8_t instance = r->instance;
  const bool online = r->work == AtftpWork::Download || r->work == AtftpWork::Upload;
  const uint16_t code = r->code;
  const bool error = r->error;
  end_work(instance);
  if (error)
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, code, nullptr);
  else if (!closed)
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, 635, nullptr);
  else if (online)
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_SESSION, 1, nullptr);
  else
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void ack(atftp_sync *r) { zelt_signal_set(&r->ev, kAtftpAck); }

void stop(uint8_t instance) {
  if (atftp_sync *r = record_of(instance, nullptr)) zelt_signal_set(&r->ev, kAtftpStop);
}

}  // namespace

int32_t atftp_start_work(ymra_atp_handle_t h, uint8_t instance, AtftpWork work, uint8_t progress, int fd,
                         char *cmd1, uint8_t d1, char *cmd2, uint8_t d2) {
  ATFTPParam &p = atftp_param();
  auto refuse = [&](const char *why) {
    FTPC_ERR("[%s] %s", "atftp", why);
    if (cmd1) ymra_os_free(cmd1);
    if (cmd2) ymra_os_free(cmd2);
    if (fd >= 0) ymra_fs_close(fd);
    if (p.data) ftpc_release_data(&p.data);
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, 618, nullptr);
    return -1;
  };
  if (instance >= AT_INSTANCE_COUNT || g_sync[instance]) return refuse("Cannot init sync");
  auto *r = static_cast<atftp_sync *>(ymra_os_calloc(sizeof(atftp_sync)));
  if (!r) return refuse("Cannot init sync");
  r->h = h;
  r->instance = instance;
  r->work = work;
  r->progress = progress;
  r->fd = fd;
  r->cmd[0] = cmd1;
  r->cmd[1] = cmd2;
  r->digit[0] = d1;
  r->digit[1] = d2;
  r->timeout_ms = (uint32_t)p.timeout * 100u;
  zelt_signal_init(&r->ev);
  g_sync[instance] = r;
  p.busy = 1;
  p.busy_instance = instance;
  const uint32_t mode = work == AtftpWork::Download || work == AtftpWork::Upload ? YMRA_ATP_MODE_ONLINE
                                                                                 : YMRA_ATP_MODE_DATA;
  if (ymra_atp_change_input_mode(h, instance, mode) != 1) {
    fail(r, 618);
    FTPC_ERR("[%s] Cannot set online mode", "atftp");
  }
  YMRA_OS_TASK_ENTRY entry = work == AtftpWork::Cmd ? cmd_task : work == AtftpWork::Upload ? upload_task : download_task;
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V("ATFTP_Task"), YMRA_OS_V(kTaskStack), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(kTaskPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&r->task, &ta, entry, reinterpret_cast<uintptr_t>(r)) != 0) {
    r->task = nullptr;
    r->cmd[0] = r->cmd[1] = nullptr;
    r->fd = -1;
    end_work(instance);
    return refuse("Cannot init sync");
  }
  return 1;
}

void at_ftp_download_data_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) return close_transfer(r, r->done && !r->error);
  if (ymra_atp_tx(r->h, r->instance, r->block, (int32_t)r->len) < 0) {
    FTPC_ERR("[%s] data printing ERROR", "atftp");
    fail(r, 624);
    zelt_signal_set(&r->ev, kAtftpError);
    return;
  }
  ack(r);
}

void at_ftp_upload_data_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (r && r->final) close_transfer(r, false);
}

void at_ftp_download_f_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) {
    if (r->fd >= 0) {
      ymra_fs_close(r->fd);
      r->fd = -1;
    }
    return close_transfer(r, r->done && !r->error);
  }
  if (r->mark) {
    if (r->progress) ymra_atp_tx(r->h, r->instance, reinterpret_cast<const uint8_t *>("#"), 1);
    return ack(r);
  }
  if (ymra_fs_write(r->fd, r->block, r->len) != (int32_t)r->len) {
    FTPC_ERR("[%s] file write ERROR", "atftp");
    fail(r, 624);
    zelt_signal_set(&r->ev, kAtftpError);
    return;
  }
  ack(r);
}

void atftp_ota_setup(uint8_t instance, uint32_t offset, uint32_t size) {
  atftp_sync *r = record_of(instance, nullptr);
  if (!r) return;
  r->ota.offset = offset;
  r->ota_start = offset;
  r->ota_size = size;
}

// The update-partition download: blocks into the partition writer; the
// resume record follows every erase block committed. At the end the last
// partial block is written; a download short of the file's size, or a
// write that fails, is +CME ERROR: 622 (write: 624) with the resume record
// kept, so a resumed #FTPGETOTA continues from the last committed block.
// The host's escape keeps the record too and ends with OK.
void at_ftp_download_ota_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) {
    if (!r->error && !r->done) {
      if (r->ota_start + r->total != r->ota_size) {
        FTPC_ERR("[%s] update download short: %u of %u", "atftp", (unsigned)(r->ota_start + r->total),
                 (unsigned)r->ota_size);
        fail(r, 622);
      } else if (ymra_fota_ftp_write_last_block(&r->ota) < 0) {
        FTPC_ERR("[%s] fota write ERROR", "atftp");
        fail(r, 624);
      } else if (ymra_fota_ftp_restart_set(0, 2) != 1) {
        FTPC_ERR("[%s] ERROR removing FOTA restart file", "atftp");
      }
    }
    ymra_fota_ftp_writer_free(&r->ota);
    return close_transfer(r, r->done && !r->error);
  }
  if (r->mark) {
    if (r->progress) ymra_atp_tx(r->h, r->instance, reinterpret_cast<const uint8_t *>("#"), 1);
    return ack(r);
  }
  const uint32_t committed = r->ota.offset;
  if (ymra_fota_ftp_write_partition(&r->ota, r->block, r->len) < 0) {
    FTPC_ERR("[%s] fota write ERROR", "atftp");
    fail(r, 624);
    zelt_signal_set(&r->ev, kAtftpError);
    return;
  }
  if (r->ota.offset != committed && ymra_fota_ftp_restart_set(r->ota.offset, 1) != 1)
    FTPC_ERR("[%s] ERROR writing restart data", "atftp");
  ack(r);
}

void at_ftp_cmd_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data) {
  if (ind != YMRA_ATP_IND_DATA || !data) {
    FTPC_INFO("[%s] Received invalid indication", "atftp");
    return;
  }
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) {
    const bool error = r->error;
    end_work(instance);
    if (error)
      ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, 618, nullptr);
    else
      ymra_atp_release(h, instance, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  ATFTPParam &p = atftp_param();
  const char *reply = atftp_utils_ftpc_last_response(p);
  char text[FTPC_REPLY_MAX + 210];
  if (reply) {
    std::snprintf(text, sizeof text, "%s\r\n%s", r->cmd[r->step], reply);
    const size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  } else {
    std::snprintf(text, sizeof text, "%s\r\n%dXX", r->cmd[r->step], r->digit[r->step]);
  }
  ymra_atp_msgout(h, instance, text);
  ack(r);
}
