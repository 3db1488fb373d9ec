// What the agent's tests share: the booted in-process image, a body run on
// a module-API task of its own (as agent tasks are), the LWM2M trace lines
// caught, files laid in and read back, and the calling task as agent 0.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "efs.h"
#include "in_process_image.h"
#include "ymra_fs.h"
#include "lwm2m_client.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace agenttest {

// Boots the image and runs the scenario once the main task has made the
// module-API pool: the scenario thread waits below the main task's
// priority, which makes the pool before it first blocks.
// The image's LWM2M start task has run first (it readies the agent table
// and sets the current carrier at boot), so the scenario owns both.
inline int boot(const std::function<void()> &scenario) {
  testsupport::InProcessImageOptions o;
  o.scenario_priority = 240;
  return testsupport::run_in_process_image([&] {
    for (int i = 0; i < 1000 && !lwm2m_start_finished(); i++) ymra_os_taskSleep(ymra_os_ms2ticks(10));
    EXPECT_EQ(1, lwm2m_start_finished()) << "the LWM2M start task did not finish";
    scenario();
  }, o);
}

// Runs fn on a new module-API task and waits for it to end.
inline void on_task(const std::function<void()> &fn) {
  struct Ctx {
    const std::function<void()> *fn;
    YMRA_OS_SEM_HANDLE done;
  };
  static Ctx ctx;
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  ASSERT_EQ(0u, ymra_os_sem_setAttrItem(&sa, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_SEM_ATTR_INITIAL,
                                        YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(0)));
  ctx.fn = &fn;
  ASSERT_EQ(0u, ymra_os_sem_init(&ctx.done, &sa));
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  ASSERT_EQ(0u, ymra_os_taskSetAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0),
                                        YMRA_OS_V("agenttest"), YMRA_OS_V(32768), YMRA_OS_V(200), YMRA_OS_V(1)));
  YMRA_OS_TASK_HANDLE t = nullptr;
  ASSERT_EQ(0u, ymra_os_taskCreate(&t, &ta, [](uintptr_t) {
    (*ctx.fn)();
    ymra_os_sem_put(ctx.done);
  }, 0));
  ASSERT_EQ(0u, ymra_os_sem_get(ctx.done, YMRA_OS_WAIT_FOREVER));
  ymra_os_sem_deinit(ctx.done);
}

// The LWM2M class's trace lines while alive.
class TraceLines {
 public:
  TraceLines() {
    lines().clear();
    ymra_trace_set_class(TC_LWM2M, 1);
    ymra_trace_set_class(TC_FOTA, 1);
    ymra_trace_set_sink([](uint32_t cls, uint32_t, const char *text) {
      if (cls != TC_LWM2M && cls != TC_FOTA) return;
      std::lock_guard<std::mutex> l(lock());
      lines().push_back(text);
    });
  }
  ~TraceLines() { ymra_trace_set_sink(nullptr); }
  bool has(const std::string &text) const {
    std::lock_guard<std::mutex> l(lock());
    for (const auto &s : lines())
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> l(lock());
    return lines();
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock());
    lines().clear();
  }

 private:
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
};

inline void put_file(const std::string &path, const std::string &data) {
  const int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << path;
  // A write takes at most one transfer's worth: the rest goes in further ones.
  for (size_t at = 0; at < data.size();) {
    const int32_t n = efs_write(fd, data.data() + at, uint32_t(data.size() - at));
    ASSERT_GT(n, 0) << path;
    at += size_t(n);
  }
  efs_close(fd);
}

inline std::string get_file(const std::string &path) {
  std::string out;
  const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
  if (fd < 0) return "<missing>";
  char buf[1024];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  efs_close(fd);
  return out;
}

// The calling task as agent 0 in custom mode 3, with a configuration
// record of its own (cleared at every call).
inline LwM2MAppConfig &as_agent0() {
  static LwM2MAppConfig cfg;
  static LwM2MAppConfigBlock block;
  cfg = {};
  block = {};
  lwm2m_block_put_u32(&block, LWM2M_BLOCK_CUSTOM_MODE, 3);
  cfg.configBlock = &block;
  EXPECT_EQ(0, setTaskAgentId(0, 0));
  EXPECT_EQ(0, setTaskAppConfig(0, &cfg));
  EXPECT_EQ(0, setTaskState(0, 1));
  return cfg;
}

inline void mkdirs(const std::string &path) {
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) efs_mkdir(path.substr(0, p).c_str(), 0777);
  efs_mkdir(path.c_str(), 0777);
}

}  // namespace agenttest
