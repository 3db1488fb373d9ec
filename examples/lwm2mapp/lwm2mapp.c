/* Sample application of the LWM2M API through router module 25
 * (ymra_lwm2m_api.h), for the maker's agent (agent 0).
 *
 * The application opens a handle with its indication handler; shows that
 * a handle it does not hold and a buffer outside its memory are refused;
 * injects an endpoint name and keys for the agent's next start; enables
 * the agent with acknowledgement mode 1 (window 5 s; idle time-out
 * 20 s, so that its calls fall inside the session also on a loaded host,
 * where one call can take seconds) and answers the registration's ring with an ACK; once registered
 * it reads /1/0/1 into its buffer, writes it, executes /1/0/8, creates
 * /16/1, asks whether /16 exists, lists the object instances, gets /16/0
 * as text and sets /16/1 from it, monitors object 1, lists /1/0/1 for the
 * notify acknowledgement, sets the Device object's whitelisted /3/0/17 and
 * gets it back, and inserts a device-management server for the next start;
 * then it waits for the session's end (the window and idle time-out
 * passed), for the server's write of /1/0/1 that its monitoring reports,
 * for the ring of its notification, held out of the session (which it
 * ACKs, so that the notification goes out), for that session's end, for
 * the ring of a notification about to fall due (which it ACKs), and
 * disables the agent (acknowledging the disable's ring); it ends
 * with one more read due.
 *
 * Each step logs "lwm2mapp: ..." on the console; a failed step logs
 * "lwm2mapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_lwm2m_api.h"
#include "zelt_module.h"

#define RECORD_BYTES 256u
#define RECORDS 16u
#define WAIT_TICKS 2u
#define EVENTS 128u /* a ring: the events since the oldest one still looked at */

static uint8_t g_area[RECORD_BYTES * RECORDS] __attribute__((aligned(8)));

/* The events heard, in order (event n in slot n % EVENTS): the id, the
 * module handle and the first bytes of the record. */
static struct {
  uint32_t event;
  uint32_t handle;
  uint32_t size;
  uint8_t record[128];
} g_events[EVENTS];
static volatile uint32_t g_heard;

static int failed(const char *step, int32_t code) {
  zm_logf("lwm2mapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* The indication of an answer or an event, on the callback thread. */
static void on_indication(uintptr_t record, uintptr_t module, uintptr_t event, uintptr_t bytes, uintptr_t seq,
                          uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)module, (void)event, (void)bytes, (void)seq, (void)w5, (void)w6, (void)w7;
  uint8_t *busy = (uint8_t *)record;
  uint32_t id = 0, size = 0;
  const uint8_t *r = (const uint8_t *)ymra_lwm2m_api_record(busy + 4, &id, &size);
  const uint32_t n = g_heard, k = n % EVENTS;
  g_events[k].event = id;
  g_events[k].handle = (uint32_t)(busy[4 + 32] | busy[4 + 33] << 8 | busy[4 + 34] << 16 | (uint32_t)busy[4 + 35] << 24);
  g_events[k].size = size;
  for (uint32_t i = 0; i < size && i < sizeof g_events[k].record; i++) g_events[k].record[i] = r[i];
  __atomic_store_n(&g_heard, n + 1, __ATOMIC_RELEASE);
  busy[0] = busy[1] = busy[2] = busy[3] = 0;
}

/* The record of the first event id heard from index *from on, within
 * seconds; *from then points past it. Null on time-out. */
static const uint8_t *wait_event(uint32_t id, uint32_t *from, uint32_t seconds) {
  for (uint32_t t = 0; t < seconds * 100 / WAIT_TICKS; t++) {
    const uint32_t n = __atomic_load_n(&g_heard, __ATOMIC_ACQUIRE);
    if (n - *from > EVENTS) {
      failed("events overrun", (int32_t)(n - *from));
      return 0;
    }
    for (uint32_t i = *from; i < n; i++)
      if (g_events[i % EVENTS].event == id) {
        *from = i + 1;
        return g_events[i % EVENTS].record;
      }
    zm_sleep_ticks(WAIT_TICKS);
  }
  return 0;
}

static uint32_t g_h;

static int32_t call(uint32_t sub, uintptr_t a0, uintptr_t a1, uintptr_t a2) {
  return ymra_lwm2m_api_call(sub, g_h, a0, a1, a2, 0);
}

/* Waits for a ring and acknowledges it ("ring %d", "acked result %d state
 * %d"): the ACK's answer, or 0 after logging the failed step. */
static const uint8_t *answer_ring(const char *ring_step, const char *ack_step, uint32_t *at, uint32_t seconds) {
  const uint8_t *r = wait_event(YMRA_LWM2M_CONN_REQ_IND, at, seconds);
  if (!r) {
    failed(ring_step, 0);
    return 0;
  }
  zm_logf("lwm2mapp: ring %d", r[0]);
  int32_t rc = call(YMRA_LWM2M_SUB_ACK, 1, 0, 0);
  if (rc != 1 || !(r = wait_event(YMRA_LWM2M_ACK_RES, at, 20))) {
    failed(ack_step, rc);
    return 0;
  }
  zm_logf("lwm2mapp: acked result %d state %d", r[0], r[1]);
  return r;
}

static YMRA_LWM2M_RES_PATH path3(uint16_t o, uint16_t i, uint16_t r) {
  YMRA_LWM2M_RES_PATH p = {3, o, i, r, 0};
  return p;
}

static uint8_t g_buffer[64];
static char g_text[512];
static YMRA_LWM2M_LIST_ENTRY g_list[16];
static YMRA_LWM2M_RES_PATH g_nfy[6];

void module_main(void) {
  zm_log("lwm2mapp: started");
  int32_t rc = -1;
  for (uint32_t t = 0; t < 3000; t++) {
    rc = ymra_lwm2m_api_call(YMRA_LWM2M_SUB_INIT, 0, (uintptr_t)on_indication, (uintptr_t)g_area,
                             (RECORD_BYTES << 16) | RECORDS, &g_h);
    if (rc != -1000 - 1) break; /* the module is not registered yet */
    zm_sleep_ticks(WAIT_TICKS);
  }
  if (rc != 1 || !g_h) {
    failed("init", rc);
    return;
  }
  zm_log("lwm2mapp: handle");

  /* Refusals: a handle not held, a buffer outside the module's memory. */
  YMRA_LWM2M_RES_PATH p = path3(1, 0, 1);
  zm_logf("lwm2mapp: foreign handle %d",
          (int)ymra_lwm2m_api_call(YMRA_LWM2M_SUB_READ, g_h + 77, (uintptr_t)&p, (uintptr_t)g_buffer, 16, 0));
  zm_logf("lwm2mapp: outside buffer %d", (int)call(YMRA_LWM2M_SUB_READ, (uintptr_t)&p, 0x1000, 16));

  uint32_t at = 0;
  /* The endpoint name and keys the agent registers with from its next
   * start (the agent keeps them sealed). */
  {
    static const YMRA_LWM2M_KEYS_T keys = {"lwm2mapp-ep", "lwm2mapp-id", "73656372657431323334"};
    for (uint32_t t = 0; t < 3000; t++) {
      rc = call(YMRA_LWM2M_SUB_INJKEYS, 0, (uintptr_t)&keys, 0);
      if (rc != -2 && rc != 0) break; /* the agent is not taking work yet */
      zm_sleep_ticks(WAIT_TICKS);
    }
    const uint8_t *k = rc == 1 ? wait_event(YMRA_LWM2M_INJKEYS_RES, &at, 20) : 0;
    if (!k) {
      failed("injkeys", rc);
      return;
    }
    zm_logf("lwm2mapp: injkeys result %d", k[0]);
  }
  const YMRA_LWM2M_ENABLE_PARAMS en = {1, 1, 5, 20, 0};
  for (uint32_t t = 0; t < 3000; t++) {
    rc = call(YMRA_LWM2M_SUB_ENABLE, (uintptr_t)&en, 0, 0);
    if (rc != 0) break; /* the agent is not taking work yet */
    zm_sleep_ticks(WAIT_TICKS);
  }
  if (rc != 1) {
    failed("enable", rc);
    return;
  }
  const uint8_t *r = wait_event(YMRA_LWM2M_ENABLE_RES, &at, 20);
  if (!r) {
    failed("enable answer", 0);
    return;
  }
  zm_logf("lwm2mapp: enabled result %d state %d", r[0], r[1]);
  r = wait_event(YMRA_LWM2M_CONN_REQ_IND, &at, 20);
  if (!r) {
    failed("ring", 0);
    return;
  }
  zm_logf("lwm2mapp: ring %d", r[0]);
  /* The registration waits for the ACK. */
  zm_sleep_ticks(200);
  zm_log("lwm2mapp: acking");
  if ((rc = call(YMRA_LWM2M_SUB_ACK, 1, 0, 0)) != 1 || !(r = wait_event(YMRA_LWM2M_ACK_RES, &at, 20))) {
    failed("ack", rc);
    return;
  }
  zm_logf("lwm2mapp: acked result %d state %d", r[0], r[1]);
  for (;;) {
    r = wait_event(YMRA_LWM2M_SRV_INFO_EV, &at, 60);
    if (!r) {
      failed("registration", 0);
      return;
    }
    if (r[0] == 4) break;
  }
  zm_log("lwm2mapp: registered");
  /* The session may end while the calls below are still answered. */
  uint32_t session_from = at;

  /* Read /1/0/1 (the lifetime) into the module's own buffer. */
  p = path3(1, 0, 1);
  if ((rc = call(YMRA_LWM2M_SUB_READ, (uintptr_t)&p, (uintptr_t)g_buffer, sizeof g_buffer)) != 1 ||
      !(r = wait_event(YMRA_LWM2M_READ_RES, &at, 20))) {
    failed("read", rc);
    return;
  }
  {
    const YMRA_LWM2M_READ_RES_T *rr = (const YMRA_LWM2M_READ_RES_T *)r;
    int64_t v = 0;
    for (uint32_t i = 0; i < rr->length && i < 8; i++) v |= (int64_t)g_buffer[i] << (8 * i);
    zm_logf("lwm2mapp: read /1/0/1 result %d length %u value %d %s", rr->path.result, (unsigned)rr->length, (int)v,
            rr->data == (uintptr_t)g_buffer ? "in own buffer" : "elsewhere");
  }
  /* Write the lifetime 30 (the client's 32-bit integer). */
  {
    static const uint8_t thirty[4] = {30, 0, 0, 0};
    if ((rc = call(YMRA_LWM2M_SUB_WRITE, (uintptr_t)&p, (uintptr_t)thirty, sizeof thirty)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_WRITE_RES, &at, 20))) {
      failed("write", rc);
      return;
    }
    zm_logf("lwm2mapp: write /1/0/1 result %d", r[0]);
  }
  p = path3(1, 0, 8);
  if ((rc = call(YMRA_LWM2M_SUB_EXEC, (uintptr_t)&p, 0, 0)) != 1 || !(r = wait_event(YMRA_LWM2M_EXEC_RES, &at, 20))) {
    failed("exec", rc);
    return;
  }
  zm_logf("lwm2mapp: exec /1/0/8 result %d", r[0]);
  {
    YMRA_LWM2M_RES_PATH ni = {2, 16, 1, 0, 0};
    const uint16_t agent = 0;
    if ((rc = call(YMRA_LWM2M_SUB_NEWINST, (uintptr_t)&ni, (uintptr_t)&agent, 0)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_NEW_INST_RES, &at, 20))) {
      failed("newinst", rc);
      return;
    }
    zm_logf("lwm2mapp: newinst /16/1 result %d", r[0]);
    YMRA_LWM2M_RES_PATH ex = {1, 16, 0, 0, 0};
    if ((rc = call(YMRA_LWM2M_SUB_EXIST, (uintptr_t)&ex, 0, 0)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_EXIST_RES, &at, 20))) {
      failed("exist", rc);
      return;
    }
    const YMRA_LWM2M_EXIST_RES_T *er = (const YMRA_LWM2M_EXIST_RES_T *)r;
    zm_logf("lwm2mapp: exist /16 result %d exists %d", er->path.result, er->exists);
  }
  if ((rc = call(YMRA_LWM2M_SUB_LIST, (uintptr_t)g_list, 16, 0)) != 1 ||
      !(r = wait_event(YMRA_LWM2M_LIST_RES, &at, 20))) {
    failed("list", rc);
    return;
  }
  {
    const YMRA_LWM2M_LIST_RES_T *lr = (const YMRA_LWM2M_LIST_RES_T *)r;
    int has16 = 0;
    for (uint32_t i = 0; i < lr->entries && i < 16; i++) has16 += g_list[i].object == 16;
    zm_logf("lwm2mapp: list result %d first /%u/%u, %d of /16", lr->result, g_list[0].object, g_list[0].instance,
            has16);
  }
  {
    const YMRA_LWM2M_OBJGET_PARAMS og = {16, 0, 65535, 2};
    if ((rc = call(YMRA_LWM2M_SUB_OBJGET, (uintptr_t)&og, (uintptr_t)g_text, sizeof g_text)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_OBJGET_RES, &at, 20))) {
      failed("objget", rc);
      return;
    }
    const YMRA_LWM2M_OBJGET_RES_T *gr = (const YMRA_LWM2M_OBJGET_RES_T *)r;
    zm_logf("lwm2mapp: objget /16/0 status %u length %u text %s", (unsigned)gr->status, (unsigned)gr->length,
            gr->buffer == (uintptr_t)g_text ? g_text : "?");
    uint32_t len = 0;
    while (len < sizeof g_text && g_text[len]) len++;
    const YMRA_LWM2M_OBJSET_PARAMS os = {16, 1, g_text, len};
    if ((rc = call(YMRA_LWM2M_SUB_OBJSET, (uintptr_t)&os, 0, 0)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_OBJSET_RES, &at, 20))) {
      failed("objset", rc);
      return;
    }
    zm_logf("lwm2mapp: objset /16/1 result %d", r[0]);
  }
  {
    YMRA_LWM2M_RES_PATH mp = {3, 1, 0, 0, 0};
    const uint16_t on = 0x0100; /* mode 0 (set), on */
    if ((rc = call(YMRA_LWM2M_SUB_MON, (uintptr_t)&mp, (uintptr_t)&on, 0)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_MON_RES, &at, 20))) {
      failed("mon", rc);
      return;
    }
    zm_logf("lwm2mapp: monitoring object 1 result %d", r[0]);
  }
  p = path3(1, 0, 1);
  if ((rc = call(YMRA_LWM2M_SUB_NFYACK_URI, 1, (uintptr_t)&p, 0)) != 1 ||
      !(r = wait_event(YMRA_LWM2M_NFYACK_URI_RES, &at, 20)) || r[0] != 0 ||
      (rc = call(YMRA_LWM2M_SUB_NFYACK_STATUS, 1, 1, 0)) != 1 ||
      !(r = wait_event(YMRA_LWM2M_NFYACK_STATUS_RES, &at, 20)) ||
      (rc = call(YMRA_LWM2M_SUB_NFYACK_LIST, (uintptr_t)g_nfy, 6, 0)) != 1 ||
      !(r = wait_event(YMRA_LWM2M_NFYACK_LIST_RES, &at, 20))) {
    failed("nfyack", rc);
    return;
  }
  {
    const YMRA_LWM2M_NFYACK_RES_T *nr = (const YMRA_LWM2M_NFYACK_RES_T *)r;
    zm_logf("lwm2mapp: nfyack list result %d entries %d first /%u/%u/%u", nr->result, nr->entries, g_nfy[0].object,
            g_nfy[0].instance, g_nfy[0].resource);
  }
  {
    YMRA_LWM2M_RES_PATH sp = path3(3, 0, 17);
    if ((rc = call(YMRA_LWM2M_SUB_SET, (uintptr_t)&sp, (uintptr_t)"X", 1)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_SET_RES, &at, 20))) {
      failed("set", rc);
      return;
    }
    zm_logf("lwm2mapp: set /3/0/17 result %d", r[0]);
    if ((rc = call(YMRA_LWM2M_SUB_GET, (uintptr_t)&sp, (uintptr_t)g_buffer, sizeof g_buffer)) != 1 ||
        !(r = wait_event(YMRA_LWM2M_GET_RES, &at, 20))) {
      failed("get", rc);
      return;
    }
    const YMRA_LWM2M_GET_RES_T *gr = (const YMRA_LWM2M_GET_RES_T *)r;
    zm_logf("lwm2mapp: get /3/0/17 result %d length %u first %c", gr->path.result, (unsigned)gr->length,
            gr->length ? g_buffer[0] : '-');
  }
  /* A device-management server inserted for the agent's next start: its
   * Security instance is built with the injected keys and left pending. */
  {
    static const char dm[] = "coaps://10.64.0.1:5684";
    const YMRA_LWM2M_STS_PARAMS sts = {1, dm, sizeof dm - 1, 0, 0};
    if ((rc = call(YMRA_LWM2M_SUB_STS, (uintptr_t)&sts, 0, 0)) != 1 || !(r = wait_event(YMRA_LWM2M_STS_RES, &at, 20))) {
      failed("sts", rc);
      return;
    }
    zm_logf("lwm2mapp: sts result %d", r[0]);
  }
  zm_logf("lwm2mapp: calls done, %u events", (unsigned)g_heard);

  /* The session ends once the window and the idle time-out passed. */
  if (!(r = wait_event(YMRA_LWM2M_END_SESSION_IND, &session_from, 60))) {
    failed("session end", 0);
    return;
  }
  zm_logf("lwm2mapp: session end %d", r[0]);
  /* The server writes /1/0/1: the monitoring names this handle. */
  if (!(r = wait_event(YMRA_LWM2M_MON_INFO_IND, &at, 120))) {
    failed("monitor event", 0);
    return;
  }
  {
    const YMRA_LWM2M_MON_INFO *m = (const YMRA_LWM2M_MON_INFO *)r;
    zm_logf("lwm2mapp: monitor /%u/%u/%u %s", m->object, m->instance, m->resource,
            m->owner == g_h ? "mine" : "not mine");
  }
  /* The server observes /1/0/1: out of the session its notification is
   * held, the agent rings for it, and the ACK lets it out. */
  if (!answer_ring("held notification ring", "held notification ack", &at, 40)) return;
  if ((r = wait_event(YMRA_LWM2M_NFYACK_INFO_IND, &at, 20))) {
    const YMRA_LWM2M_NFYACK_INFO *n = (const YMRA_LWM2M_NFYACK_INFO *)r;
    zm_logf("lwm2mapp: nfyack /%u/%u/%u acknowledged %d", n->object, n->instance, n->resource, n->acknowledged);
  } else {
    zm_log("lwm2mapp: no nfyack");
  }
  session_from = at;
  if (!(r = wait_event(YMRA_LWM2M_END_SESSION_IND, &session_from, 60))) {
    failed("notification session end", 0);
    return;
  }
  zm_logf("lwm2mapp: notification session end %d", r[0]);
  /* Out of the session, a notification about to fall due rings first
   * (the server shortened its period); the ACK opens a session. */
  if (!(r = answer_ring("notification ring", "notification ack", &at, 40))) return;
  /* A second handle: the disable's answer reaches every handle. */
  uint32_t h2 = 0;
  if ((rc = ymra_lwm2m_api_call(YMRA_LWM2M_SUB_INIT, 0, (uintptr_t)on_indication, (uintptr_t)g_area,
                                (RECORD_BYTES << 16) | RECORDS, &h2)) != 1) {
    failed("second handle", rc);
    return;
  }
  const uint32_t before = at;
  if ((rc = call(YMRA_LWM2M_SUB_DISABLE, 0, 0, 0)) != 1 || !(r = wait_event(YMRA_LWM2M_DISABLE_RES, &at, 30))) {
    failed("disable", rc);
    return;
  }
  zm_logf("lwm2mapp: disabled result %d state %d", r[0], r[1]);
  {
    uint32_t from = before, mine = 0, second = 0;
    zm_sleep_ticks(50);
    while (wait_event(YMRA_LWM2M_DISABLE_RES, &from, 1)) {
      mine += g_events[(from - 1) % EVENTS].handle == g_h;
      second += g_events[(from - 1) % EVENTS].handle == h2;
    }
    zm_logf("lwm2mapp: disable heard by %u and %u", (unsigned)mine, (unsigned)second);
  }
  /* A closed handle is refused. */
  zm_logf("lwm2mapp: closed second handle %d", (int)ymra_lwm2m_api_call(YMRA_LWM2M_SUB_DEINIT, h2, 0, 0, 0, 0));
  zm_logf("lwm2mapp: stale handle %d", (int)ymra_lwm2m_api_call(YMRA_LWM2M_SUB_GET_STAT, h2, 0, 0, 0, 0));
  /* Out of the session the disable rings first; its ACK de-registers. */
  if (r[1] == 5) {
    if (!answer_ring("disable ring", "disable ack", &at, 20)) return;
  }
  zm_log("lwm2mapp: done");
  /* Ends with a read due: the firmware drops its answer with the handle. */
  p = path3(1, 0, 1);
  zm_logf("lwm2mapp: left with a read due %d", (int)call(YMRA_LWM2M_SUB_READ, (uintptr_t)&p, (uintptr_t)g_buffer, 16));
}
