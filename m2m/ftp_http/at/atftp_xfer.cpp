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
#include <atomic>
#include <cstdio>
#include <cstring>

#include "atftp.h"
#include "atftp_internal.h"
#include "ftpc_trace.h"
#include "hw/hw.h"
#include "ymra_fs.h"

namespace {

constexpr uint32_t kTaskStack = 4096, kTaskPriority = 232;
constexpr uint32_t kIdlePollMs = 50, kUploadPollMs = 100, kUploadPolls = 10;
constexpr int kReadFailuresMax = 300;

atftp_sync *g_sync[AT_INSTANCE_COUNT];
// What each instance's inactivity timer wrote when it ran out: the
// generation of the work it was made for (a later work has another).
std::atomic<uint32_t> g_expired[AT_INSTANCE_COUNT];
std::atomic<uint32_t> g_timer_gen{0};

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
  atftp_sync *r = atftp_currentSync(instance);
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

// The loop head of every task: the host's stop, an error from the
// delegation, then the inactivity timer's expiry (643).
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
  if (g_expired[r->instance].load() == r->timer_gen) {
    fail(r, 643);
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
// over as it arrives (to_port: no larger than the port's free room; marks:
// a progress request for every 4096 bytes passed); the inactivity timer is
// restarted by every block read, so no data for the session's time-out is
// 643.
void download_blocks(atftp_sync *r, bool to_port, bool marks) {
  ATFTPParam &p = atftp_param();
  int failures = 0;
  if (atftp_startTimer(r) != 1) fail(r, 622);
  while (!r->error && !stopped(r)) {
    int32_t room = ATFTP_BLOCK_BYTES;
    if (to_port) {
      // A full port: the wait ends with its transmit progress (the
      // delegation hears it), kIdlePollMs at most.
      zelt_signal_clear(&r->ev, kAtftpRoom);
      room = ymra_atp_tx(r->h, r->instance, nullptr, -1);
      if (room <= 0) {
        uint32_t bits = 0;
        zelt_signal_wait_timed(&r->ev, kAtftpRoom | kAtftpStop | kAtftpError, ZELT_SIGNAL_ANY, &bits,
                               hw::ms_to_ticks(kIdlePollMs));
        continue;
      }
      if (room > (int32_t)ATFTP_BLOCK_BYTES) room = ATFTP_BLOCK_BYTES;
    }
    if (!p.data || !ftpc_socket_wait(p.data, kIdlePollMs)) continue;
    const int32_t n = ftpc_read(r->block, room, p.data);
    if (n == 0) break;  // end of data
    if (n < 0) {
      // Nothing after all (a TLS record still in part): the next wait is
      // for the socket again.
      if (++failures >= kReadFailuresMax) {
        fail(r, 622);
        break;
      }
      continue;
    }
    failures = 0;
    if (atftp_startTimer(r) != 1) {
      fail(r, 622);
      break;
    }
    // Progress marks first, one per 4096 bytes passed.
    const uint32_t before = r->total / ATFTP_PROGRESS_BYTES;
    r->total += (uint32_t)n;
    for (uint32_t m = before; marks && m < r->total / ATFTP_PROGRESS_BYTES; m++) {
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

// #FTPGET and #FTPLIST.
void atftp_dwnld_taskEntryFn(uintptr_t arg) { download_blocks(reinterpret_cast<atftp_sync *>(arg), true, false); }
// #FTPGETF.
void atftp_file_dwnld_taskEntryFn(uintptr_t arg) {
  download_blocks(reinterpret_cast<atftp_sync *>(arg), false, true);
}
// #FTPGETOTA.
void atftp_ota_dwnld_taskEntryFn(uintptr_t arg) {
  download_blocks(reinterpret_cast<atftp_sync *>(arg), false, true);
}

// Online upload: what the host types, in blocks of 1220 bytes (a partial
// block goes after ten polls without more), until the escape.
void atftp_upload_taskEntryFn(uintptr_t arg) {
  auto *r = reinterpret_cast<atftp_sync *>(arg);
  ATFTPParam &p = atftp_param();
  uint32_t fill = 0, polls = 0;
  // The timer goes again after every write and every pause.
  auto restart = [&]() -> bool {
    if (atftp_startTimer(r) == 1) return true;
    fail(r, 624);
    return false;
  };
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
    return restart();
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
  bool running = restart();
  while (running && !stopped(r)) {
    take(false);
    if (fill == ATFTP_UPLOAD_BLOCK_BYTES || (fill > 0 && polls >= kUploadPolls)) {
      if (!send()) break;
      continue;
    }
    sleep_ms(kUploadPollMs);
    if (fill > 0 || ymra_atp_rx(r->h, r->instance, nullptr, -1) > 0) polls++;
    running = restart();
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
void atftp_cmd_exec_taskEntryFn(uintptr_t arg) {
  auto *r = reinterpret_cast<atftp_sync *>(arg);
  ATFTPParam &p = atftp_param();
  atftp_cmd_rec *x = r->cmd_rec;
  if (atftp_startTimer(r) != 1) fail(r, 622);
  for (x->step = 0; !r->error && x->step < 2 && !stopped(r); x->step++) {
    if (!x->cmd[x->step]) continue;
    ftpc_conn *c = p.ftp ? p.ftp->control : nullptr;
    if (!c || ftpc_send_cmd(x->cmd[x->step], '0' + x->digit[x->step], c) != 1) {
      fail(r, 618);
      break;
    }
    request(r, true);
  }
  zelt_signal_clear(&r->ev, kAtftpAck);
  park(r);
}

// Ends the transfer: the host's stop (done) aborts it (ABOR), the end of
// the data closes it and reads the final reply; then the command's result.
void atftp_utils_download_close_connection(atftp_sync *r) {
  ATFTPParam &p = atftp_param();
  const bool abort = r->done && !r->error;
  bool closed = true;
  if (abort) {
    if (atftp_utils_download_abort_connection(p) != 1 && p.data)
      closed = atftp_utils_close_data_connection(&p.data) == 1;
  } else if (p.data) {
    closed = atftp_utils_close_data_connection(&p.data) == 1;
  }
  if (p.data) ftpc_release_data(&p.data);
  // #FTPGETF's file replaces the local one only when the download ended
  // well: not failed, not stopped by the host, the server's final reply
  // good.
  if (r->work == AtftpWork::File) {
    if (!r->error && !r->done && closed) {
      if (ftpc_local_file_commit(&r->file) != 1) fail(r, 629);
    } else {
      ftpc_local_file_drop(&r->file);
    }
  }
  for (int i = 0; i < 20 && ymra_atp_tx(r->h, r->instance, nullptr, -1) <= 59; i++) sleep_ms(kIdlePollMs);
  const ymra_atp_handle_t h = r->h;
  const uint8_t instance = r->instance;
  const bool online = r->work == AtftpWork::Download || r->work == AtftpWork::Upload;
  const uint16_t code = r->code;
  const bool error = r->error;
  if (atftp_utils_deinit_sync(instance) != 1) FTPC_ERR("[%s] Cannot deinit sync", "atftp");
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

// A start that cannot go on: what the work was given is let go, the data
// connection released and the command ended with 618.
int32_t refuse_work(ymra_atp_handle_t h, uint8_t instance, ftpc_local_file *file, atftp_cmd_rec *cmd) {
  FTPC_ERR("[%s] %s", "atftp", "Cannot init sync");
  atftp_utils_free_cmd(cmd);
  ftpc_local_file_drop(file);
  ATFTPParam &p = atftp_param();
  if (p.data) ftpc_release_data(&p.data);
  ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, 618, nullptr);
  return -1;
}

// The instance's record for one piece of work, owning file (when given)
// and cmd from now on: 1; 0 no memory; -1 no handle, a bad instance or one
// already working.
int32_t atftp_utils_init_sync(ymra_atp_handle_t h, uint8_t instance, AtftpWork work, ftpc_local_file *file,
                              atftp_cmd_rec *cmd) {
  if (!h || instance >= AT_INSTANCE_COUNT || g_sync[instance]) return -1;
  auto *r = static_cast<atftp_sync *>(ymra_os_calloc(sizeof(atftp_sync)));
  if (!r) return 0;
  ATFTPParam &p = atftp_param();
  r->h = h;
  r->instance = instance;
  r->work = work;
  r->file.fd = -1;
  if (file) {
    r->file = *file;
    file->fd = -1;
  }
  r->cmd_rec = cmd;
  r->timeout_ms = (uint32_t)p.timeout * 100u;
  r->timer_gen = ++g_timer_gen;
  if (r->timer_gen == 0) r->timer_gen = ++g_timer_gen;  // 0 is "never ran out"
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  const uintptr_t arg = (uintptr_t)r->timer_gen << 8 | instance;
  if (ymra_os_tmr_setAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                              YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0),
                              YMRA_OS_V("ATFTP_Timer"), YMRA_OS_V(&atftp_timerCallBack), YMRA_OS_V(arg),
                              YMRA_OS_V(ymra_os_ms2ticks(r->timeout_ms)), YMRA_OS_V(0)) != 0 ||
      ymra_os_tmr_init(&r->timer, &ta) != 0) {
    FTPC_ERR("[%s] Cannot create timer", "atftp");
    ymra_os_free(r);
    return 0;
  }
  zelt_signal_init(&r->ev);
  g_sync[instance] = r;
  p.busy = 1;
  p.busy_instance = instance;
  return 1;
}

// The instance into the work's data mode, then the work's task "ATFTP_Task"
// (after the mode, so that the task never writes to a port in command
// mode). 1; otherwise the record is gone and the command ended with 618.
int32_t run_work(atftp_sync *r, YMRA_OS_TASK_ENTRY entry) {
  const uint32_t mode = r->work == AtftpWork::Download || r->work == AtftpWork::Upload ? YMRA_ATP_MODE_ONLINE
                                                                                       : YMRA_ATP_MODE_DATA;
  if (ymra_atp_change_input_mode(r->h, r->instance, mode) != 1) {
    fail(r, 618);
    FTPC_ERR("[%s] Cannot set online mode", "atftp");
  }
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V("ATFTP_Task"), YMRA_OS_V(kTaskStack), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(kTaskPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&r->task, &ta, entry, reinterpret_cast<uintptr_t>(r)) != 0) {
    const ymra_atp_handle_t h = r->h;
    const uint8_t instance = r->instance;
    ftpc_local_file file = r->file;
    atftp_cmd_rec *cmd = r->cmd_rec;
    r->task = nullptr;
    r->cmd_rec = nullptr;
    r->file.fd = -1;
    atftp_utils_deinit_sync(instance);
    return refuse_work(h, instance, &file, cmd);
  }
  return 1;
}

// The record, then the mode and the task, of work that needs no more.
int32_t start_work(ymra_atp_handle_t h, uint8_t instance, AtftpWork work, YMRA_OS_TASK_ENTRY entry,
                   atftp_cmd_rec *cmd = nullptr) {
  if (atftp_utils_init_sync(h, instance, work, nullptr, cmd) != 1) return refuse_work(h, instance, nullptr, cmd);
  return run_work(g_sync[instance], entry);
}

}  // namespace

atftp_sync *atftp_currentSync(uint8_t instance) { return instance < AT_INSTANCE_COUNT ? g_sync[instance] : nullptr; }

int32_t atftp_startTimer(atftp_sync *r) {
  if (!r || !r->timer) return 0;
  uint32_t state = 0;
  if (ymra_os_tmr_getAttrItem(r->timer, YMRA_OS_TMR_ATTR_STATE, &state, 0) != 0) return 0;
  if (state == YMRA_OS_TMR_STATE_RUNNING && ymra_os_tmr_stop(r->timer) != 0) return 0;
  return ymra_os_tmr_start(r->timer) == 0 ? 1 : 0;
}

// Runs in the timer service's context. It only records, for the instance,
// the generation of the work the timer was made for (arg: generation << 8
// | instance); the transfer task compares it with its own at its loop head.
// The work's record is never touched here, so an expiry racing the work's
// end cannot reach freed memory.
void atftp_timerCallBack(uintptr_t arg) {
  const uint32_t instance = (uint32_t)(arg & 0xFFu);
  if (instance < AT_INSTANCE_COUNT) g_expired[instance].store((uint32_t)(arg >> 8));
}

int32_t atftp_utils_deinit_sync(uint8_t instance) {
  atftp_sync *r = atftp_currentSync(instance);
  if (!r) return -1;
  g_sync[instance] = nullptr;
  if (r->timer) {
    ymra_os_tmr_stop(r->timer);
    ymra_os_tmr_deinit(r->timer);
  }
  if (r->task) {
    ymra_os_taskTerminate(r->task);
    ymra_os_taskDelete(r->task);
  }
  zelt_signal_destroy(&r->ev);
  atftp_utils_free_cmd(r->cmd_rec);
  ftpc_local_file_drop(&r->file);
  ymra_fota_ftp_writer_free(&r->ota_session);
  ymra_os_free(r);
  atftp_param().busy = 0;
  return 1;
}

void atftp_utils_free_cmd(atftp_cmd_rec *cmd) {
  if (!cmd) return;
  for (char *&text : cmd->cmd) utils_free_and_clear(&text);
  ymra_os_free(cmd);
}

int32_t atftp_utils_exec_cmd(ymra_atp_handle_t h, uint8_t instance, atftp_cmd_rec *cmd) {
  return start_work(h, instance, AtftpWork::Cmd, atftp_cmd_exec_taskEntryFn, cmd);
}

int32_t atftp_utils_online_data_download(ymra_atp_handle_t h, uint8_t instance) {
  return start_work(h, instance, AtftpWork::Download, atftp_dwnld_taskEntryFn);
}

int32_t atftp_utils_online_data_upload(ymra_atp_handle_t h, uint8_t instance) {
  return start_work(h, instance, AtftpWork::Upload, atftp_upload_taskEntryFn);
}

int32_t atftp_utils_file_download(ymra_atp_handle_t h, uint8_t instance, uint8_t progress, ftpc_local_file *file) {
  if (atftp_utils_init_sync(h, instance, AtftpWork::File, file, nullptr) != 1)
    return refuse_work(h, instance, file, nullptr);
  atftp_sync *r = g_sync[instance];
  r->progress = progress;
  return run_work(r, atftp_file_dwnld_taskEntryFn);
}

int32_t atftp_utils_ota_download(ymra_atp_handle_t h, uint8_t instance, uint8_t progress, uint32_t offset,
                                 uint32_t size) {
  if (atftp_utils_init_sync(h, instance, AtftpWork::Ota, nullptr, nullptr) != 1)
    return refuse_work(h, instance, nullptr, nullptr);
  atftp_sync *r = g_sync[instance];
  r->progress = progress;
  r->ota_session.offset = offset;
  r->ota_start = offset;
  r->ota_size = size;
  if (ymra_fota_ftp_writer_begin(&r->ota_session) != 0) {
    atftp_utils_deinit_sync(instance);
    return refuse_work(h, instance, nullptr, nullptr);
  }
  return run_work(r, atftp_ota_dwnld_taskEntryFn);
}

void at_ftp_download_data_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind == YMRA_ATP_IND_SENT) {
    if (atftp_sync *r = atftp_currentSync(instance)) zelt_signal_set(&r->ev, kAtftpRoom);
    return;
  }
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) return atftp_utils_download_close_connection(r);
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
  if (r && r->final) {
    // The host's escape ends an upload as its end: no ABOR.
    r->done = 0;
    atftp_utils_download_close_connection(r);
  }
}

void at_ftp_download_f_delegation(ymra_atp_handle_t, uint8_t instance, uint8_t ind, void *data) {
  if (ind == YMRA_ATP_IND_ESCAPE || ind == YMRA_ATP_IND_CLOSE) return stop(instance);
  if (ind != YMRA_ATP_IND_DATA || !data) return;
  atftp_sync *r = record_of(instance, data);
  if (!r) return;
  if (r->final) return atftp_utils_download_close_connection(r);
  if (r->mark) {
    if (r->progress) ymra_atp_tx(r->h, r->instance, reinterpret_cast<const uint8_t *>("#"), 1);
    return ack(r);
  }
  if (ymra_fs_write(r->file.fd, r->block, r->len) != (int32_t)r->len) {
    FTPC_ERR("[%s] file write ERROR", "atftp");
    fail(r, 624);
    zelt_signal_set(&r->ev, kAtftpError);
    return;
  }
  ack(r);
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
      } else if (ymra_fota_ftp_write_last_block(&r->ota_session) < 0) {
        FTPC_ERR("[%s] fota write ERROR", "atftp");
        fail(r, 624);
      } else if (ymra_fota_ftp_restart_set(0, 2) != 1) {
        FTPC_ERR("[%s] ERROR removing FOTA restart file", "atftp");
      }
    }
    ymra_fota_ftp_writer_free(&r->ota_session);
    return atftp_utils_download_close_connection(r);
  }
  if (r->mark) {
    if (r->progress) ymra_atp_tx(r->h, r->instance, reinterpret_cast<const uint8_t *>("#"), 1);
    return ack(r);
  }
  const uint32_t committed = r->ota_session.offset;
  if (ymra_fota_ftp_write_partition(&r->ota_session, r->block, r->len) < 0) {
    FTPC_ERR("[%s] fota write ERROR", "atftp");
    fail(r, 624);
    zelt_signal_set(&r->ev, kAtftpError);
    return;
  }
  // The record follows whole erase units: a resumed download erases the
  // unit it starts in again, so a unit cut short is never written twice.
  uint32_t unit = 0;
  if (r->ota_session.offset != committed && ymra_fota_ftp_partition_info_get(0, &unit) == 1 && unit &&
      r->ota_session.offset / unit != committed / unit &&
      ymra_fota_ftp_restart_set(r->ota_session.offset - r->ota_session.offset % unit, 1) != 1)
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
    atftp_utils_deinit_sync(instance);
    if (error)
      ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, 618, nullptr);
    else
      ymra_atp_release(h, instance, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  ATFTPParam &p = atftp_param();
  const char *reply = atftp_utils_ftpc_last_response(p);
  const atftp_cmd_rec &x = *r->cmd_rec;
  char text[FTPC_REPLY_MAX + 210];
  if (reply) {
    std::snprintf(text, sizeof text, "%s\r\n%s", x.cmd[x.step], reply);
    const size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  } else {
    std::snprintf(text, sizeof text, "%s\r\n%dXX", x.cmd[x.step], x.digit[x.step]);
  }
  ymra_atp_msgout(h, instance, text);
  ack(r);
}
