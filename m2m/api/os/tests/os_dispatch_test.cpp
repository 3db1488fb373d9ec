// Application requests to the OS layer, driven through its dispatcher with
// request and response records, as the router hands them over.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "os_harness.h"
#include "rtos/rtos_module.h"
#include "ymra_os_api.h"
#include "ymra_trace.h"

namespace {

constexpr uint32_t kAppA = 0x101, kAppB = 0x202;

// Two applications' memory windows: everything they pass must lie inside.
alignas(16) uint8_t g_mem_a[4096];
alignas(16) uint8_t g_mem_b[4096];
rtos_module_instance g_inst_a, g_inst_b;

rtos_module_instance *lookup(uint32_t caller) {
  if (caller == kAppA) return &g_inst_a;
  if (caller == kAppB) return &g_inst_b;
  return nullptr;
}

void setup_instances() {
  for (auto [inst, mem] : {std::pair{&g_inst_a, g_mem_a}, std::pair{&g_inst_b, g_mem_b}}) {
    std::memset(inst, 0, sizeof *inst);
    inst->id = RTOS_MODULE_ID;
    inst->state = RTOS_MODULE_STARTED;
    inst->code_start = reinterpret_cast<uintptr_t>(mem);
    inst->code_end = inst->code_start + 1023;
    inst->data_start = inst->code_start + 1024;
    inst->data_end = inst->code_start + sizeof g_mem_a - 1;
  }
  ymra_os_set_caller_lookup(lookup);
}

// The application's view: records and arrays in its own memory.
struct App {
  uint32_t caller;
  uint8_t *mem;
  size_t used = 1024;  // data part

  template <typename T>
  T *place(const T &v) {
    used = (used + 15) & ~size_t(15);
    T *p = reinterpret_cast<T *>(mem + used);
    used += sizeof(T);
    std::memcpy(p, &v, sizeof(T));
    return p;
  }
  const char *text(const char *s) {
    char *p = reinterpret_cast<char *>(mem + used);
    std::strcpy(p, s);
    used += std::strlen(s) + 1;
    return p;
  }

  int32_t raw(uint32_t sub, void *req, YMRA_OS_RSP *rsp) { return ymra_os_dispatcher(sub, req, rsp, caller); }

  uint32_t attr(uint32_t sub, uint32_t *h, std::initializer_list<std::pair<uint32_t, uintptr_t>> items) {
    std::array<uint32_t, 16> ids{};
    std::array<uintptr_t, 16> vals{};
    uint8_t n = 0;
    for (auto [id, v] : items) {
      ids[n] = id;
      vals[n++] = v;
    }
    YMRA_OS_REQ_ATTR req{sizeof(YMRA_OS_REQ_ATTR), n, 0, *h, place(ids)->data(), place(vals)->data()};
    YMRA_OS_RSP rsp{sizeof rsp, 0, 0xEEEE, 0};
    EXPECT_EQ(raw(sub, &req, &rsp), 0);
    *h = static_cast<uint32_t>(rsp.value);
    return rsp.result;
  }

  uint32_t op(uint32_t sub, uint32_t h, uintptr_t w1 = 0, uintptr_t w2 = 0, uintptr_t w3 = 0, uintptr_t *value = nullptr) {
    YMRA_OS_REQ_OP req{sizeof(YMRA_OS_REQ_OP), 0, h, w1, w2, w3};
    YMRA_OS_RSP rsp{sizeof rsp, 0, 0xEEEE, 0};
    EXPECT_EQ(raw(sub, &req, &rsp), 0);
    if (value) *value = rsp.value;
    return rsp.result;
  }

  uint32_t init(uint32_t sub, uint32_t attr_handle) {
    uintptr_t v = 0;
    EXPECT_EQ(op(sub, attr_handle, 0, 0, 0, &v), 0u);
    return static_cast<uint32_t>(v);
  }
};

// The body, then both applications stop: what they still hold is released
// as a module stop releases it, so nothing of one test reaches the next
// when the cases share a process (the layer's registry outlives a kernel).
int run(std::function<void(App &, App &)> body) {
  return ostest::run([&] {
    setup_instances();
    App a{kAppA, g_mem_a}, b{kAppB, g_mem_b};
    body(a, b);
    ymra_os_release_caller(kAppA);
    ymra_os_release_caller(kAppB);
  });
}

TEST(OsDispatch, RoundTripsThroughRecords) {
  EXPECT_EQ(run([](App &a, App &) {
    uint32_t sa = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &sa, {{0, 0}, {2, (uintptr_t)a.text("appSem")}, {7, 1}}), 0u);
    ASSERT_NE(sa, 0u);
    const uint32_t sem = a.init(YMRA_OS_SUB_SEM_INIT, sa);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_GET, sem, 0), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_GET, sem, 0), (uint32_t)RTOS_NO_INSTANCE);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_PUT, sem), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_INIT, sa), 254u);  // the attribute was consumed

    uint32_t qa = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_Q_SETATTR, &qa, {{0, 0}, {4, 2}, {5, 0xDEAD0000}, {6, 64}}), 0u);
    const uint32_t q = a.init(YMRA_OS_SUB_Q_INIT, qa);  // the area item is ignored
    const uint32_t out[2] = {7, 8};
    uint32_t *in = a.place(std::array<uint32_t, 2>{})->data();
    EXPECT_EQ(a.op(YMRA_OS_SUB_Q_TX, q, (uintptr_t)a.place(out), 0, 0), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_Q_RX, q, (uintptr_t)in, 0), 0u);
    EXPECT_EQ(in[0], 7u);
    EXPECT_EQ(in[1], 8u);

    uint32_t ea = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_EV_SETATTR, &ea, {{0, 0}}), 0u);
    const uint32_t ev = a.init(YMRA_OS_SUB_EV_INIT, ea);
    EXPECT_EQ(a.op(YMRA_OS_SUB_EV_SET, ev, 0x6, 0), 0u);
    uintptr_t bits = 0;
    EXPECT_EQ(a.op(YMRA_OS_SUB_EV_GET, ev, 0x2, YMRA_OS_EV_AND, 0, &bits), 0u);
    EXPECT_EQ(bits, 0x6u);

    uint32_t ma = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_MTX_SETATTR, &ma, {{0, 0}, {4, 1}}), 0u);
    const uint32_t mtx = a.init(YMRA_OS_SUB_MTX_INIT, ma);
    EXPECT_EQ(a.op(YMRA_OS_SUB_MTX_GET, mtx, 0), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_MTX_PUT, mtx), 0u);

    uint32_t ta = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_TMR_SETATTR, &ta, {{0, 0}, {6, 50}, {8, 1}}), 0u);
    const uint32_t tmr = a.init(YMRA_OS_SUB_TMR_INIT, ta);
    uintptr_t v = 0;
    EXPECT_EQ(a.op(YMRA_OS_SUB_TMR_GETATTR, tmr, 6, 0, 0, &v), 0u);
    EXPECT_EQ(v, 50u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_TMR_START, tmr), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_TMR_STOP, tmr), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_MS2TICKS, 0, 1000, 0, 0, &v), 0u);
    EXPECT_EQ(v, 99u);

    EXPECT_EQ(ymra_os_caller_count(kAppA), 5u);
    for (auto [sub, h] : {std::pair{YMRA_OS_SUB_SEM_DEINIT, sem}, {YMRA_OS_SUB_Q_DEINIT, q}, {YMRA_OS_SUB_EV_DEINIT, ev},
                          {YMRA_OS_SUB_MTX_DEINIT, mtx}, {YMRA_OS_SUB_TMR_DEINIT, tmr}})
      EXPECT_EQ(a.op(sub, h), 0u) << sub;
    EXPECT_EQ(ymra_os_caller_count(kAppA), 0u);
  }), 0);
}

// Every handle call with a null handle, another application's handle, a
// deleted handle, a handle of another kind and a forged number.
TEST(OsDispatch, BadHandlesOfEveryCall) {
  EXPECT_EQ(run([](App &a, App &b) {
    auto make = [](App &app, uint32_t setattr, uint32_t init, std::initializer_list<std::pair<uint32_t, uintptr_t>> items) {
      uint32_t at = 0;
      EXPECT_EQ(app.attr(setattr, &at, items), 0u);
      return app.init(init, at);
    };
    const uint32_t sem_b = make(b, YMRA_OS_SUB_SEM_SETATTR, YMRA_OS_SUB_SEM_INIT, {{0, 0}});
    const uint32_t sem_a = make(a, YMRA_OS_SUB_SEM_SETATTR, YMRA_OS_SUB_SEM_INIT, {{0, 0}});
    const uint32_t gone = make(a, YMRA_OS_SUB_MTX_SETATTR, YMRA_OS_SUB_MTX_INIT, {{0, 0}});
    ASSERT_EQ(a.op(YMRA_OS_SUB_MTX_DEINIT, gone), 0u);
    uint32_t *buf = a.place(std::array<uint32_t, 4>{})->data();
    const uint32_t calls[] = {YMRA_OS_SUB_SEM_GET,   YMRA_OS_SUB_SEM_PUT,    YMRA_OS_SUB_SEM_DEINIT, YMRA_OS_SUB_MTX_GET,
                              YMRA_OS_SUB_MTX_PUT,   YMRA_OS_SUB_MTX_DEINIT, YMRA_OS_SUB_EV_SET,     YMRA_OS_SUB_EV_GET,
                              YMRA_OS_SUB_EV_DEINIT, YMRA_OS_SUB_Q_TX,       YMRA_OS_SUB_Q_RX,       YMRA_OS_SUB_Q_DEINIT,
                              YMRA_OS_SUB_TMR_START, YMRA_OS_SUB_TMR_STOP,   YMRA_OS_SUB_TMR_GETATTR, YMRA_OS_SUB_TMR_DEINIT,
                              YMRA_OS_SUB_TASK_DELETE, YMRA_OS_SUB_SEM_INIT, YMRA_OS_SUB_Q_INIT, YMRA_OS_SUB_TASK_CREATE};
    for (uint32_t sub : calls) {
      EXPECT_EQ(a.op(sub, 0, (uintptr_t)buf), 3u) << sub << " null";
      EXPECT_EQ(a.op(sub, gone, (uintptr_t)buf), 254u) << sub << " deleted";
      EXPECT_EQ(a.op(sub, 0x12345678, (uintptr_t)buf), 254u) << sub << " forged";
      // B's semaphore is unknown to A, whatever the call.
      EXPECT_EQ(a.op(sub, sem_b, (uintptr_t)buf), 254u) << sub << " other application";
      if (sub < YMRA_OS_SUB_SEM_BASE || sub >= YMRA_OS_SUB_MTX_BASE) {
        EXPECT_EQ(a.op(sub, sem_a, (uintptr_t)buf), 254u) << sub << " other kind";
      }
    }
    EXPECT_EQ(b.op(YMRA_OS_SUB_SEM_PUT, sem_b), 0u);  // B's handle still works for B
    // A firmware pointer is no handle either.
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_PUT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ymra_os_heap()))), 254u);
  }), 0);
}

TEST(OsDispatch, WrongAttributeRecordsAndPointers) {
  EXPECT_EQ(run([](App &a, App &b) {
    uint32_t sa = 0;
    EXPECT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &sa, {{0, 0}, {9, 1}}), 254u);  // unknown item, record made
    ASSERT_NE(sa, 0u);
    uint32_t qa = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_Q_SETATTR, &qa, {{0, 0}, {4, 1}, {6, 16}}), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_INIT, qa), 254u);  // a queue attribute to the semaphore init
    uint32_t copy = sa;
    EXPECT_EQ(a.attr(YMRA_OS_SUB_Q_SETATTR, &copy, {{4, 1}}), 254u);  // a semaphore attribute to the queue setter
    copy = sa;
    EXPECT_EQ(b.attr(YMRA_OS_SUB_SEM_SETATTR, &copy, {{7, 1}}), 254u);  // A's record, set by B
    EXPECT_EQ(b.op(YMRA_OS_SUB_SEM_INIT, sa), 254u);
    // Item arrays or names outside the caller's memory.
    static uint32_t ids_outside[1] = {0};
    static uintptr_t vals_outside[1] = {0};
    YMRA_OS_REQ_ATTR req{sizeof req, 1, 0, 0, ids_outside, vals_outside};
    YMRA_OS_RSP rsp{sizeof rsp, 0, 0, 0};
    EXPECT_EQ(a.raw(YMRA_OS_SUB_SEM_SETATTR, &req, &rsp), 0);
    EXPECT_EQ(rsp.result, 3u);
    uint32_t na = 0;
    EXPECT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &na, {{0, 0}, {2, (uintptr_t)"firmware text"}}), 3u);
    EXPECT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &na, {{0, 0}, {2, (uintptr_t)b.text("b")}}), 3u);
    // A queue message outside the caller's memory.
    const uint32_t q = a.init(YMRA_OS_SUB_Q_INIT, qa);
    static uint32_t msg_outside = 5;
    EXPECT_EQ(a.op(YMRA_OS_SUB_Q_TX, q, (uintptr_t)&msg_outside, 0, 0), 3u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_Q_RX, q, (uintptr_t)&msg_outside, 0), 3u);
    // Timer callback and task entry must be the application's code.
    uint32_t ta = 0;
    EXPECT_EQ(a.attr(YMRA_OS_SUB_TMR_SETATTR, &ta, {{0, 0}, {4, (uintptr_t)&ymra_os_genSleep}}), 3u);
    uint32_t ka = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_TASK_SETATTR, &ka, {{0, 0}, {6, 100}}), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_TASK_CREATE, ka, (uintptr_t)&ymra_os_genSleep), 3u);
    // Item 1 destroys the record and its handle.
    ASSERT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &sa, {{1, 0}}), 0u);
    EXPECT_EQ(sa, 0u);
  }), 0);
}

TEST(OsDispatch, RouterContract) {
  EXPECT_EQ(run([](App &a, App &) {
    YMRA_OS_REQ_OP req{sizeof req, 0, 0, 0, 0, 0};
    YMRA_OS_RSP rsp{sizeof rsp, 0, 0, 0};
    EXPECT_EQ(a.raw(300, &req, &rsp), 2);  // between the ranges
    EXPECT_EQ(a.raw(519, &req, &rsp), 2);
    EXPECT_EQ(a.raw(YMRA_OS_SUB_SEM_BASE + 6, &req, &rsp), 2);  // in range, not served
    EXPECT_EQ(a.raw(YMRA_OS_SUB_SEM_GET, nullptr, &rsp), 11);
    EXPECT_EQ(a.raw(YMRA_OS_SUB_SEM_GET, &req, nullptr), 11);
    EXPECT_EQ(ymra_os_param_size(512, 0), sizeof(YMRA_OS_REQ_ATTR));
    EXPECT_EQ(ymra_os_param_size(515, 0), sizeof(YMRA_OS_REQ_OP));
    EXPECT_EQ(ymra_os_param_size(1802, 1), sizeof(YMRA_OS_RSP));
    EXPECT_EQ(ymra_os_param_size(283, 0), 0u);
    EXPECT_EQ(ymra_os_param_size(1803, 1), 0u);
    uintptr_t v = 0;
    EXPECT_EQ(a.op(YMRA_OS_SUB_MEM_INFO, 0, YMRA_OS_MEM_INFO_SIZE, 0, 0, &v), 0u);
    EXPECT_GT(v, 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_MEM_INFO, 0, 7), 254u);
  }), 0);
}

// An application that stops while it holds objects and attribute records:
// all are released, a task blocked on one of them included.
TEST(OsDispatch, StoppedApplicationReleasesEverything) {
  EXPECT_EQ(run([](App &a, App &b) {
    uint32_t at = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_SEM_SETATTR, &at, {{0, 0}}), 0u);
    const uint32_t sem = a.init(YMRA_OS_SUB_SEM_INIT, at);
    uint32_t qa = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_Q_SETATTR, &qa, {{0, 0}, {4, 1}, {6, 16}}), 0u);
    a.init(YMRA_OS_SUB_Q_INIT, qa);
    uint32_t ta = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_TMR_SETATTR, &ta, {{0, 0}, {6, 100}, {9, 1}}), 0u);
    a.init(YMRA_OS_SUB_TMR_INIT, ta);
    uint32_t pending = 0;
    ASSERT_EQ(a.attr(YMRA_OS_SUB_EV_SETATTR, &pending, {{0, 0}}), 0u);  // an attribute never used
    uint32_t bsem_attr = 0;
    ASSERT_EQ(b.attr(YMRA_OS_SUB_SEM_SETATTR, &bsem_attr, {{0, 0}}), 0u);
    const uint32_t bsem = b.init(YMRA_OS_SUB_SEM_INIT, bsem_attr);
    // A firmware thread waits on A's semaphore through A's handle.
    static uint32_t waited = 0xFFFF;
    static App *app = &a;
    static uint32_t s = sem;
    std::function<void()> waiter = [] { waited = app->op(YMRA_OS_SUB_SEM_GET, s, YMRA_OS_WAIT_FOREVER); };
    ktest::spawn("waiter", 90, &waiter);
    ymra_os_genSleep(2);
    EXPECT_EQ(ymra_os_caller_count(kAppA), 4u);
    uint32_t before = 0;
    ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &before);
    EXPECT_EQ(ymra_os_release_caller(kAppA), 4u);
    ymra_os_genSleep(2);
    EXPECT_EQ(waited, (uint32_t)RTOS_DELETED);
    EXPECT_EQ(ymra_os_caller_count(kAppA), 0u);
    EXPECT_EQ(a.op(YMRA_OS_SUB_SEM_PUT, sem), 254u);
    EXPECT_EQ(b.op(YMRA_OS_SUB_SEM_PUT, bsem), 0u);  // B is untouched
    EXPECT_EQ(ymra_os_caller_count(kAppB), 1u);
    EXPECT_EQ(ymra_os_release_caller(kAppA), 0u);
  }), 0);
}

}  // namespace

// An application's trace line: sent under its class, dropped while the
// class is off, and refused for a class or level out of range and for a
// text that is not wholly in the application's memory.
TEST(OsDispatch, TraceRequests) {
  EXPECT_EQ(run([](App &a, App &) {
    static std::string seen;
    seen.clear();
    ymra_trace_set_sink([](uint32_t cls, uint32_t, const char *text) {
      seen += std::to_string(cls) + ":" + text + ";";
    });
    const uintptr_t text = (uintptr_t)a.text("app line");
    // The last bytes of its memory, with no end of text before the end.
    char *tail = reinterpret_cast<char *>(g_mem_a + sizeof g_mem_a - 4);
    std::memcpy(tail, "abcd", 4);
    uintptr_t v = 9;
    EXPECT_EQ(a.op(YMRA_OS_SUB_TRACE, 0, text, YMRA_OS_TRACE_CLASS_USER, 3, &v), 0u);
    EXPECT_EQ(v, 0u) << "sent";
    ymra_trace_set_class(YMRA_OS_TRACE_CLASS_USER, 0);
    EXPECT_EQ(a.op(YMRA_OS_SUB_TRACE, 0, text, YMRA_OS_TRACE_CLASS_USER, 3, &v), 0u);
    EXPECT_EQ(v, 1u) << "class switched off";
    ymra_trace_set_class(YMRA_OS_TRACE_CLASS_USER, 1);
    const struct {
      uintptr_t text, cls, level;
      uint32_t want;
    } bad[] = {{text, YMRA_OS_TRACE_CLASS_COUNT, 3, 254u}, {text, 0, 0, 254u},  {text, 0, 6, 254u},
               {0, 0, 3, 3u},                           {(uintptr_t)g_mem_b, 0, 3, 3u}, {(uintptr_t)tail, 0, 3, 3u}};
    for (const auto &c : bad)
      EXPECT_EQ(a.op(YMRA_OS_SUB_TRACE, 0, c.text, c.cls, c.level), c.want) << c.text << " " << c.cls << " " << c.level;
    ymra_trace_set_sink(nullptr);
    EXPECT_EQ(seen, "5:app line;");
  }), 0);
}

TEST(OsDispatch, ArgumentsOfTheCallingApplication) {
  EXPECT_EQ(run([](App &a, App &b) {
    // Application A was started with "up udp"; B with nothing the lookup knows.
    ymra_os_set_args_lookup([](const rtos_module_instance *m, char *out, uint32_t size) -> int32_t {
      if (m != &g_inst_a) return -1;
      std::snprintf(out, size, "%s", "up udp");
      return 6;
    });
    char *buf = reinterpret_cast<char *>(g_mem_a + 3000);
    const struct {
      uint32_t size;
      const char *text;
      uintptr_t length;
    } fits[] = {{64, "up udp", 6}, {3, "up", 6}, {1, "", 6}};
    for (const auto &c : fits) {
      std::memset(buf, 'x', 64);
      uintptr_t len = 99;
      EXPECT_EQ(a.op(YMRA_OS_SUB_TASK_ARGS, 0, (uintptr_t)buf, c.size, 0, &len), 0u) << c.size;
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(len, c.length);
    }
    uintptr_t len = 99;
    char *bbuf = reinterpret_cast<char *>(g_mem_b + 3000);
    EXPECT_EQ(b.op(YMRA_OS_SUB_TASK_ARGS, 0, (uintptr_t)bbuf, 16, 0, &len), 0u);
    EXPECT_STREQ(bbuf, "");
    EXPECT_EQ(len, 0u);
    // A buffer that is not all the caller's, or of no size.
    char *tail = reinterpret_cast<char *>(g_mem_a + sizeof g_mem_a - 4);
    for (auto [at, size] : {std::pair<uintptr_t, uint32_t>{(uintptr_t)bbuf, 16}, {(uintptr_t)tail, 16},
                            {(uintptr_t)buf, 0}, {0, 16}})
      EXPECT_EQ(a.op(YMRA_OS_SUB_TASK_ARGS, 0, at, size), 3u) << at << " " << size;
    ymra_os_set_args_lookup(nullptr);
  }), 0);
}
