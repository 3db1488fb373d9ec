// Secure connections: one library connection over one connected
// module-API socket, its handshake within a time budget, reading with a
// read-ahead buffer, writing and shutdown.
//
// The connection object and its I/O context are made by
// ymra_ssl_secure_socket and freed together by ymra_ssl_shutdown; the
// socket is the caller's before and after. Read and the pending query
// exclude each other through the I/O context's semaphore; write is not
// guarded. The post-handshake step of TLS 1.3 uses one global semaphore
// and timer under its own mutex, so one such step runs at a time.
#include <cstring>

#include "ssl_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Pause after each handshake round that still wants I/O; it is charged to the budget as well.
constexpr uint32_t kPauseMs = 50;
constexpr uint32_t kRetransmitAfterAttempts = 10;
// A read waits longer for the semaphore than the pending query does, so a query gives up sooner
// when a read is in progress.
constexpr uint32_t kIoSemWaitMs = 100;
constexpr uint32_t kPendingSemWaitMs = 10;
// Turned into whole seconds for the select, so a value that is no multiple of 1000 would lose its
// remainder.
constexpr uint32_t kShutdownWaitMs = 2000;
constexpr uint32_t kPostHandshakeWaitMs = 5000;
constexpr uint32_t kPostHandshakeTimerTicks = 500;
constexpr uint32_t kPostHandshakePollMs = 20;
constexpr int kPeekBytes = 4096;

// The length is taken by value because the option call gets its address; each call thus works on
// its own copy.
int32_t get_opt(int32_t s, int32_t name, void *value, int32_t len) {
  return ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, name, value, &len);
}

// Raw bytes of the peer not read by the library yet: on the socket, and
// held by the handshake input.
int32_t bytes_waiting(const ymra_ssl_io_ctx *io) {
  int32_t n = 0;
  // A failed query gives -1, which the callers' test for more than 0 treats as nothing waiting.
  return get_opt(io->socket, YMRA_SO_RXDATA, &n, 4) == 0 ? n + ssl_reframe_held(io) : -1;
}

void set_nonblocking(int32_t s, int32_t on) { ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, &on); }

// sem_created is set before the creation is tried, so it does not prove that a semaphore exists;
// the handle is tested too.
void free_io_ctx(ymra_ssl_io_ctx *io) {
  ssl_reframe_free(io);
  if (io->pending_buf) ymra_os_free(io->pending_buf);
  if (io->sem_created && io->io_sem) ymra_os_sem_deinit(io->io_sem);
  ymra_os_free(io);
}

// A connection that failed during set-up: freed without a word to the peer.
ymra_ssl_conn_handle discard(ssl_lib::Conn *conn, ymra_ssl_io_ctx *io, int32_t *result, int32_t code) {
  if (io) free_io_ctx(io);
  if (conn) ssl_lib::conn_free(conn);
  *result = code;
  return nullptr;
}

// 0 created, -1 traced.
bool make_sem(YMRA_OS_SEM_HANDLE *out, const char *name, uint32_t initial) {
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  if (ymra_os_sem_setAttrItem(&sa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V(initial), YMRA_OS_V(YMRA_OS_SEM_BINARY),
                              YMRA_OS_V(name)) != 0)
    return false;
  // The attribute object is destroyed here when the semaphore could not be made from it.
  if (ymra_os_sem_init(out, &sa) != 0) {
    ymra_os_sem_setAttrItem(&sa, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return false;
  }
  return true;
}

// ---- the TLS 1.3 post-handshake step ------------------------------------------------

YMRA_OS_SEM_HANDLE g_ssl_sem = nullptr;
YMRA_OS_TMR_HANDLE g_ssl_timer = nullptr;
// The semaphore and timer were the last boot's kernel objects.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ssl_sem = nullptr;
  g_ssl_timer = nullptr;
});

zelt_mutex_t *post_lock() {
  static zelt_lazy_pimutex m;  // made again at each boot
  return m.get();
}

// Runs from the timer and wakes the wait in post_handshake. It uses the global handle, so the
// timer must be stopped before the semaphore goes.
void ssl_tmr_cb(uintptr_t) {
  const uint32_t rc = ymra_os_sem_put(g_ssl_sem);
  if (rc != 0) SSL_TRACE_ERR("ssl_tmr_cb: ymra_os_sem_put failed= %d", (int)rc);
}

// Copes with a half-finished timer_init, as each handle is tested by itself. The timer goes first
// because its callback puts the semaphore; clearing both handles leaves a clean start for the next
// step.
void timer_deinit() {
  if (g_ssl_timer) {
    ymra_os_tmr_stop(g_ssl_timer);
    ymra_os_tmr_deinit(g_ssl_timer);
  }
  if (g_ssl_sem) {
    ymra_os_sem_put(g_ssl_sem);
    ymra_os_sem_deinit(g_ssl_sem);
  }
  g_ssl_timer = nullptr;
  g_ssl_sem = nullptr;
}

// The caller holds post_lock, since both handles are global.
bool timer_init() {
  if (!make_sem(&g_ssl_sem, "ssl_Sem", 1)) {
    SSL_TRACE_ERR("timer_init: Failed to init semaphore");
    return false;
  }
  // The semaphore starts at 1 and is taken at once, so that the next get succeeds only after the
  // timer's put. Without this the wait in post_handshake would end immediately.
  if (ymra_os_sem_get(g_ssl_sem, ymra_os_ms2ticks(kPostHandshakeWaitMs)) != 0) {
    SSL_TRACE_ERR("timer_init: Failed to get semaphore");
    timer_deinit();
    return false;
  }
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  if (ymra_os_tmr_setAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                              YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_V(0), YMRA_OS_V("ssl_timer"),
                              YMRA_OS_V(ssl_tmr_cb), YMRA_OS_V(0), YMRA_OS_V(kPostHandshakeTimerTicks)) != 0) {
    SSL_TRACE_ERR("timer_init: Failed to set timer attribute");
    timer_deinit();
    return false;
  }
  if (ymra_os_tmr_init(&g_ssl_timer, &ta) != 0) {
    SSL_TRACE_ERR("timer_init: Failed to init timer");
    ymra_os_tmr_setAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    // Keeps timer_deinit from stopping a timer that was never made.
    g_ssl_timer = nullptr;
    timer_deinit();
    return false;
  }
  if (ymra_os_tmr_start(g_ssl_timer) != 0) {
    SSL_TRACE_ERR("timer_init: Failed to start timer");
    timer_deinit();
    return false;
  }
  return true;
}

// Lets the library take what the server sends after its Finished (new
// session tickets). The wait ends when the timer gives the semaphore or as
// soon as bytes are waiting, so a server that sends its tickets at once
// costs no time.
int32_t post_handshake(ssl_lib::Conn *conn, ymra_ssl_io_ctx *io) {
  zelt_lock_guard g(*post_lock());
  if (!timer_init()) return YMRA_SSL_ERR_FAILURE;
  const uint32_t slice = ymra_os_ms2ticks(kPostHandshakePollMs);
  // At most 5000 / 20 = 250 slices, each ended early by the timer's put.
  for (uint32_t waited = 0; waited < kPostHandshakeWaitMs; waited += kPostHandshakePollMs) {
    // Includes bytes the handshake input has already taken off the socket; the socket's own count
    // would miss them.
    if (bytes_waiting(io) > 0) break;
    if (ymra_os_sem_get(g_ssl_sem, slice) == 0) break;
  }
  int32_t rc = YMRA_SSL_OK;
  if (bytes_waiting(io) > 0) {
    // The peek must not wait for application data on a blocking socket.
    if (!io->nonblocking) set_nonblocking(io->socket, 1);
    auto *buf = static_cast<char *>(ymra_os_malloc(kPeekBytes));
    if (buf == nullptr) {
      rc = YMRA_SSL_ERR_FAILURE;
    } else {
      // A peek makes the library process the waiting records while any application data stays
      // there for ymra_ssl_read.
      const int r = ssl_lib::peek(conn, buf, kPeekBytes);
      // Want-read is the normal result when only tickets came and no application data follows.
      if (r < 1 && ssl_lib::get_error(conn, r) != ssl_lib::kErrorWantRead) rc = YMRA_SSL_ERR_FAILURE;
      ymra_os_free(buf);
    }
    // Gives the socket back its blocking mode, also after a failed allocation or peek.
    if (!io->nonblocking) set_nonblocking(io->socket, 0);
  }
  timer_deinit();
  return rc;
}

// Turns a failed library call into a module code. Both want-read and want-write become
// would-block, so the caller does not learn which direction is awaited.
int32_t lib_failure(ssl_lib::Conn *conn, int r) {
  const int e = ssl_lib::get_error(conn, r);
  if (e == ssl_lib::kErrorWantRead || e == ssl_lib::kErrorWantWrite) return YMRA_SSL_ERR_WOULD_BLOCK;
  return ymra_ssl_translate_return_code(e);
}

// Gives null both for a null connection and for one without an I/O context, so callers need a
// single test.
ymra_ssl_io_ctx *io_of(ymra_ssl_conn_handle conn) {
  return conn ? static_cast<ymra_ssl_io_ctx *>(ssl_lib::conn_io_ctx(conn)) : nullptr;
}

}  // namespace

extern "C" {

// Builds the library context, loads the attached certificates, then makes the connection and its
// I/O context. No handshake takes place here; that is left to ymra_ssl_connect. A failure returns
// null with the code in *result.
ymra_ssl_conn_handle ymra_ssl_secure_socket(ymra_ssl_config_handle config, ymra_ssl_ctxt_handle ctxt,
                                            int32_t socket, int32_t *result) {
  if (result == nullptr) return nullptr;
  *result = YMRA_SSL_OK;
  if (config == nullptr || ctxt == nullptr) return discard(nullptr, nullptr, result, YMRA_SSL_ERR_ARG);
  // Kept in the I/O context too, so the PSK callback looks up the keys of the application that
  // made the connection, whichever task runs the handshake.
  const uint32_t owner = ssl_caller_owner();
  int32_t rc = ssl_make_lib_ctx(config, ctxt);
  if (rc == YMRA_SSL_OK && config->min_version_set) rc = ssl_apply_min_version(config, ctxt);
  // Has to follow ssl_make_lib_ctx, because items are parsed into the library context it provides.
  if (rc == YMRA_SSL_OK) rc = ssl_cert_load_attached(ctxt, owner);
  if (rc != YMRA_SSL_OK) return discard(nullptr, nullptr, result, rc);

  ssl_lib::Conn *conn = ssl_lib::conn_new(ctxt->lib);
  if (conn == nullptr) return discard(nullptr, nullptr, result, YMRA_SSL_ERR_NOMEM);
  ymra_ssl_io_ctx *io = config->io_ctx;
  // Ownership passes from the configuration to the connection. Clearing the pointer prevents a
  // second free, and another connection from the same configuration starts with a zero-filled
  // context.
  config->io_ctx = nullptr;
  if (io == nullptr) io = static_cast<ymra_ssl_io_ctx *>(ymra_os_calloc(sizeof(ymra_ssl_io_ctx)));
  if (io == nullptr) return discard(conn, nullptr, result, YMRA_SSL_ERR_NOMEM);
  io->socket = socket;
  io->ctxt = ctxt;
  io->owner = owner;

  int32_t nb = 0;
  if (get_opt(socket, SO_NONBLOCK, &nb, 4) != 0) {
    SSL_TRACE_ERR("ERROR getting Block Option");
    return discard(conn, io, result, YMRA_SSL_ERR_FAILURE);
  }
  io->nonblocking = nb == 1;
  if (ssl_version_is_dtls(config->version) && io->nonblocking) ssl_lib::conn_set_dtls_nonblocking(conn);
  // Only TLS gets the handshake input, and it must be in place before the first receive callback;
  // DTLS keeps its datagrams whole.
  if (!ssl_version_is_dtls(config->version) && !ssl_reframe_start(io))
    return discard(conn, io, result, YMRA_SSL_ERR_NOMEM);
  ssl_lib::conn_set_io_ctx(conn, io);
  // An auth_mode of 0 turns peer verification off; any other value requires it.
  ssl_lib::conn_set_verify(conn, config->auth_mode != 0, ymra_ssl_verify_cb);

  if ((rc = ssl_set_cipher_list(config, conn)) != YMRA_SSL_OK) {
    SSL_TRACE_ERR("ymra_ssl_secure_socket _ymra_ssl_set_cipher_list failed:%d", (int)rc);
    return discard(conn, io, result, YMRA_SSL_ERR_FAILURE);
  }
  if (config->sni != nullptr) {
    const int r = ssl_lib::conn_use_sni(conn, config->sni, (uint16_t)std::strlen(config->sni));
    if (r < 0) {
      SSL_TRACE_ERR("ymra_ssl_secure_socket wolfSSL_UseSNI failed:%d", r);
      return discard(conn, io, result, YMRA_SSL_ERR_FAILURE);
    }
  }
  if (config->domain_name != nullptr && ssl_lib::conn_check_domain_name(conn, config->domain_name) != 1) {
    SSL_TRACE_ERR("%s: domain name check refused", __func__);
    return discard(conn, io, result, YMRA_SSL_ERR_FAILURE);
  }
  // A configured 0 selects the default budget. The field holds milliseconds only until
  // ymra_ssl_connect takes them out and reuses it as a counter.
  io->handshake = config->handshake_timeout ? config->handshake_timeout : YMRA_SSL_HS_TIMEOUT_DEFAULT_MS;

  // A non-blocking socket returns at once, so it has no receive time-out to fit into the budget.
  if (!io->nonblocking) {
    ymra_socket_timeval tv{};
    if (get_opt(socket, YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      SSL_TRACE_ERR("ERROR getting socket timeout Option");
      return discard(conn, io, result, YMRA_SSL_ERR_FAILURE);
    }
    // In milliseconds: {2 s, 500000 us} gives 2500.
    const uint32_t current = (uint32_t)tv.sec * 1000u + (uint32_t)tv.usec / 1000u;
    if (io->handshake > current) {
      // The socket's own time-out is shorter than the budget and is kept; ymra_ssl_connect charges
      // it for each read that came back empty.
      io->rcv_timeout_ms = current;
    } else {
      // Each blocking read of the handshake must end a second before the
      // budget does; a budget of a second or less is one read's own (a
      // time-out of 0 would not end at all).
      const int64_t lowered = (int64_t)io->handshake - 1000 + tv.usec / 1000;
      // With a budget of 10000 and a socket time-out of 30 s, lowered is 9000 and the socket gets
      // {9, 0}. With a budget of 800, lowered is -200, so t stays 800 and the socket gets {0,
      // 800000}.
      const uint32_t t = lowered >= 1 ? (uint32_t)lowered : io->handshake;
      const ymra_socket_timeval nt{(int32_t)(t / 1000u), (int32_t)((t % 1000u) * 1000u)};
      ymra_socket_bsd_set_sock_opt(socket, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &nt, sizeof nt);
      io->rcv_timeout_ms = t;
    }
  }
  // Decided once, at set-up: a PSK stored after this point does not enable the callback on this
  // connection.
  if (ssl_cert_has_psk(owner)) ssl_lib::conn_set_psk_client(conn, ymra_ssl_psk_client_cb);
  return conn;
}

// Repeats the library's connect until it succeeds, fails for good or uses up the budget. Time is
// added up from the known waits and not read from a clock, so the time spent computing is not
// counted.
int32_t ymra_ssl_connect(ymra_ssl_conn_handle conn) {
  if (conn == nullptr) return YMRA_SSL_ERR_ARG;
  ymra_ssl_io_ctx *io = io_of(conn);
  if (io == nullptr) return YMRA_SSL_ERR_FAILURE;
  const bool dtls = ssl_lib::conn_is_dtls(conn);
  const uint32_t budget = io->handshake;
  // From here the field counts rounds. The I/O callbacks reset it to 0 when data moves, so the
  // budget must be saved before the first library call.
  io->handshake = 0;
  // t stays 0 for TLS, which turns off the check of the remaining time further down.
  uint32_t elapsed = 0, t = 0;
  int e = YMRA_SSL_ERR_WOULD_BLOCK;
  bool ok = false;
  while (elapsed < budget) {
    const int r = ssl_lib::connect(conn);
    if (r == ssl_lib::kSuccess) {
      ok = true;
      break;
    }
    e = ssl_lib::get_error(conn, r);
    if (e != ssl_lib::kErrorWantRead && e != ssl_lib::kErrorWantWrite) break;
    if (!dtls) {
      // A blocking read that came back empty is taken to have used its whole time-out. A
      // non-blocking round costs only the pause, so a budget of 1000 allows 20 rounds.
      if (!io->nonblocking) elapsed += io->rcv_timeout_ms;
    } else {
      t = (uint32_t)ssl_lib::dtls_current_timeout_s(conn);
      // Counts rounds since the callbacks last reset the field, so retransmission is forced only
      // after a quiet stretch.
      if (io->handshake >= kRetransmitAfterAttempts) ssl_lib::dtls_got_timeout(conn);
      // A blocking DTLS socket has already waited this long inside its receive; a non-blocking one
      // has to wait here, or the rounds would run through at once.
      if (ssl_lib::conn_dtls_nonblocking(conn)) ssl_sleep_ms(t * 1000u);
      elapsed += t * 1000u;
    }
    ssl_sleep_ms(kPauseMs);
    elapsed += kPauseMs;
    const uint32_t left = budget - elapsed;
    // Another full DTLS wait would not fit. With a budget of 10000 and rounds of t = 1, 2 and 4,
    // elapsed is 1050, 3100 and 7150; the 2850 left is less than 4000, so it sleeps that long and
    // reports would-block.
    if (left < t * 1000u) {
      ssl_sleep_ms(left);
      e = YMRA_SSL_ERR_WOULD_BLOCK;
      break;
    }
    io->handshake++;
  }
  if (ok) {
    // Must come before the post-handshake step, so that bytes still held by the input are passed
    // on as they are and no longer cut as handshake messages.
    ssl_reframe_end(io);
    return ssl_lib::conn_is_tls13(conn) ? post_handshake(conn, io) : YMRA_SSL_OK;
  }
  int32_t rc;
  // e can hold the module's own would-block in place of a library error; the translation does not
  // know that code and must not see it.
  if (e == YMRA_SSL_ERR_WOULD_BLOCK)
    rc = YMRA_SSL_ERR_WOULD_BLOCK;
  else
    rc = ymra_ssl_translate_return_code(e);
  SSL_TRACE_ERR("%s: handshake failed %d (%d ms of %u)", __func__, (int)rc, (int)elapsed, (unsigned)budget);
  return rc;
}

// Serves bytes stored by ymra_ssl_get_pending_bytes before asking the library, as they are older
// in the stream. One call uses one source only, so it may return less than len although more is
// ready.
int32_t ymra_ssl_read(ymra_ssl_conn_handle conn, void *buf, int32_t len) {
  ymra_ssl_io_ctx *io = io_of(conn);
  if (io == nullptr || buf == nullptr) return YMRA_SSL_ERR_ARG;
  if (!io->sem_created) {
    io->sem_created = 1;  // set before the attempt: a failed creation is not retried
    if (!make_sem(&io->io_sem, "IOSemInit", 1)) io->io_sem = nullptr;
  }
  if (io->io_sem == nullptr) return YMRA_SSL_ERR_FAILURE;
  // From here on every path must reach the put at the end; an early return would leave the
  // semaphore taken and make later reads fail after 100 ms.
  if (ymra_os_sem_get(io->io_sem, ymra_os_ms2ticks(kIoSemWaitMs)) != 0) return YMRA_SSL_ERR_FAILURE;
  int32_t rc;
  if (io->pending_len > 0) {
    if (io->pending_buf == nullptr) {
      io->pending_len = io->pending_off = 0;
      rc = YMRA_SSL_ERR_FAILURE;
    } else {
      // With 100 bytes stored and len 30, 30 are returned, the offset becomes 30 and 70 remain for
      // the next call.
      rc = len < io->pending_len ? len : io->pending_len;
      std::memcpy(buf, io->pending_buf + io->pending_off, (size_t)rc);
      io->pending_off += rc;
      io->pending_len -= rc;
      if (io->pending_len == 0) {
        // Freed as soon as it is drained, so a stored buffer exists only while it has unread
        // bytes.
        ymra_os_free(io->pending_buf);
        io->pending_buf = nullptr;
        io->pending_off = 0;
      }
    }
  } else {
    const int r = ssl_lib::read(conn, buf, len);
    rc = r >= 1 ? r : lib_failure(conn, r);
    if (r < 1) SSL_TRACE_INFO("ymra_ssl_read: failed: %d", (int)rc);
  }
  ymra_os_sem_put(io->io_sem);
  return rc;
}

// May send less than len; the return value tells how much was taken. A result of 0 is handled as a
// failure.
int32_t ymra_ssl_write(ymra_ssl_conn_handle conn, const void *buf, int32_t len) {
  if (conn == nullptr || buf == nullptr) return YMRA_SSL_ERR_ARG;
  const int r = ssl_lib::write(conn, buf, len);
  return r > 0 ? r : lib_failure(conn, r);
}

// Not a pure query: waiting bytes are read and decrypted into the stored buffer, because the raw
// count on the socket says nothing exact about the plaintext. The socket must be the connection's
// own, since the count comes from it but the read goes through the I/O context.
int32_t ymra_ssl_get_pending_bytes(int32_t socket, ymra_ssl_conn_handle conn) {
  static const char *const fn = "ymra_ssl_get_pending_bytes";
  if (conn == nullptr) {
    SSL_TRACE_ERR("%s: ssl object is NULL", fn);
    return YMRA_SSL_ERR_ARG;
  }
  ymra_ssl_io_ctx *io = io_of(conn);
  if (io == nullptr) {
    SSL_TRACE_ERR("%s: ioCtx is NULL", fn);
    return YMRA_SSL_ERR_ARG;
  }
  // Enough is stored already, so nothing more is read and the buffer stops growing until the
  // caller reads.
  if (io->pending_len >= YMRA_SSL_PENDING_MAX) return YMRA_SSL_PENDING_MAX;
  if (!io->sem_created) {
    io->sem_created = 1;
    if (!make_sem(&io->io_sem, "IOSemInit", 1)) {
      io->io_sem = nullptr;
      SSL_TRACE_ERR("%s: semaphore init failed", fn);
      return YMRA_SSL_ERR_FAILURE;
    }
  }
  // A semaphore whose creation failed earlier counts as a failed get.
  const uint32_t got = io->io_sem ? ymra_os_sem_get(io->io_sem, ymra_os_ms2ticks(kPendingSemWaitMs)) : 1u;
  if (got != 0) {
    SSL_TRACE_ERR("%s: failed to get semaphore: %d", fn, (int)got);
    return YMRA_SSL_ERR_FAILURE;
  }
  int32_t rc;
  int32_t waiting = 0;
  if (get_opt(socket, YMRA_SO_RXDATA, &waiting, 4) != 0) {
    SSL_TRACE_ERR("%s: ymra_socket_bsd_get_sock_opt failed", fn);
    rc = YMRA_SSL_ERR_FAILURE;
  } else if ((waiting += ssl_reframe_held(io)) <= 0) {
    // Nothing raw is waiting, but the library may still hold decrypted bytes of a record read in
    // part.
    rc = io->pending_len + ssl_lib::pending(conn);
  } else {
    // Bounds the temporary buffer; what does not fit is left for a later call.
    if (waiting > YMRA_SSL_PENDING_MAX) waiting = YMRA_SSL_PENDING_MAX;
    auto *tmp = static_cast<uint8_t *>(ymra_os_malloc((uint32_t)waiting));
    const int r = tmp ? ssl_lib::read(conn, tmp, waiting) : -1;
    if (r < 1) {
      SSL_TRACE_ERR("%s: wolfSSL_read failed: %d", fn, r);
      // Bytes stored earlier are still readable, so their count is reported in spite of the failed
      // read.
      rc = io->pending_len > 0 ? io->pending_len : YMRA_SSL_ERR_FAILURE;
    } else {
      // Keep the unread part at the start, then append the new bytes.
      const int32_t keep = io->pending_len;
      auto *nb = static_cast<uint8_t *>(ymra_os_malloc((uint32_t)(keep + r)));
      if (nb == nullptr) {
        SSL_TRACE_ERR("%s: %s", fn, io->pending_buf ? "Reallocation failed" : "pending buffer alloc error");
        if (io->pending_buf) ymra_os_free(io->pending_buf);
        io->pending_buf = nullptr;
        io->pending_len = io->pending_off = 0;
        rc = YMRA_SSL_ERR_FAILURE;
      } else {
        // With nothing kept, the old buffer may be null, so the copy is skipped.
        if (keep > 0) std::memcpy(nb, io->pending_buf + io->pending_off, (size_t)keep);
        std::memcpy(nb + keep, tmp, (size_t)r);
        if (io->pending_buf) ymra_os_free(io->pending_buf);
        io->pending_buf = nb;
        io->pending_off = 0;
        // With 10 bytes kept and 20 new ones, 30 are stored, starting again at offset 0.
        io->pending_len = keep + r;
        rc = io->pending_len;
      }
    }
    if (tmp) ymra_os_free(tmp);
  }
  ymra_os_sem_put(io->io_sem);
  // Only the reported number is capped: the buffer may hold more, as the new bytes are added to
  // those kept.
  return rc > YMRA_SSL_PENDING_MAX ? YMRA_SSL_PENDING_MAX : rc;
}

// Frees the connection whatever it returns, so the handle must not be used again even after a
// failure. Null is accepted and gives YMRA_SSL_OK.
int32_t ymra_ssl_shutdown(ymra_ssl_conn_handle conn) {
  if (conn == nullptr) return YMRA_SSL_OK;
  ymra_ssl_io_ctx *io = io_of(conn);
  const int r = ssl_lib::shutdown(conn);
  int32_t rc = YMRA_SSL_OK;
  if (r < 0) {
    rc = YMRA_SSL_ERR_FAILURE;
  } else if (io != nullptr && r != ssl_lib::kSuccess) {
    // Our close-notify went out: give the peer's up to 2 s to arrive.
    ymra_socket_fd_set rd;
    ymra_socket_bsd_fd_zero(&rd);
    ymra_socket_bsd_fd_set(io->socket, &rd);
    const ymra_socket_timeval tv{(int32_t)(kShutdownWaitMs / 1000), 0};
    // The second call lets the library take the peer's close-notify. Its result is ignored: a peer
    // that stays silent or answers badly does not make the shutdown fail.
    if (ymra_socket_bsd_select(io->socket + 1, &rd, nullptr, nullptr, &tv) > 0) ssl_lib::shutdown(conn);
  }
  if (io != nullptr) {
    // Detached first, so the library holds no pointer to the freed context while the connection
    // itself is freed.
    ssl_lib::conn_set_io_ctx(conn, nullptr);
    free_io_ctx(io);
  }
  ssl_lib::conn_free(conn);
  return rc;
}

// Takes both return values and error codes of the library. An orderly close reported as
// kErrorZeroReturn becomes YMRA_SSL_OK, so a read that ends this way returns that and no error;
// codes not listed become YMRA_SSL_ERR_FAILURE.
int32_t ymra_ssl_translate_return_code(int32_t code) {
  int32_t rc;
  if (code == ssl_lib::kSuccess || code == ssl_lib::kErrorZeroReturn || code == ssl_lib::kPeerClosed)
    rc = YMRA_SSL_OK;
  else if (code == ssl_lib::kZeroReturn)
    rc = YMRA_SSL_ERR_PEER_CLOSED;
  else
    rc = YMRA_SSL_ERR_FAILURE;
  SSL_TRACE_INFO("ymra_ssl_translate_return_code %d->%d\n", (int)code, (int)rc);
  return rc;
}

// Number of DTLS datagrams dropped for coming from a source other than the configured peer; 0 also
// when there is no connection.
uint32_t ymra_ssl_dtls_dropped(ymra_ssl_conn_handle conn) {
  ymra_ssl_io_ctx *io = io_of(conn);
  return io ? io->dropped : 0;
}

}  // extern "C"
