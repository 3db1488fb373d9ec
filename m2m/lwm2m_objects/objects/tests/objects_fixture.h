// What the maker objects' tests share: a client of agent 0 on the booted
// image (its agent table slot held by the test task), and reads, writes
// and executes through the client core as a server's request makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent_harness.h"
#include "lwm2m_core.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace objtest {

inline void port_log(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  ostrel_lwm2m_vlog(source, line, TC_LWM2M, level, format, args);
}

// A fresh client of agent 0, the calling task holding agent 0's slot.
inline KiriStaticClient *client() {
  initTaskTable();
  EXPECT_EQ(0, setTaskAgentId(0, 0));
  EXPECT_EQ(0, setTaskState(0, 2));
  EXPECT_EQ(0, ostrel_lwm2m_utils_info_init()) << "the task's information handle, as activation opens it";
  static Lwm2mCorePort port{};
  port.log = port_log;
  Lwm2mCore_SetPort(&port);
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  Lwm2mClientSetup setup{};
  setup.agentId = 0;
  setup.configBlock = cfg ? cfg->configBlock->bytes : nullptr;
  Lwm2mContext *c = Lwm2mCore_NewClient(&setup);
  EXPECT_NE(nullptr, c);
  return c ? Lwm2mCore_GetOwnerClient(c) : nullptr;
}

// The value a read answers ("<fail>" when it fails).
inline std::string read(KiriStaticClient *k, int32_t o, int32_t i, int32_t r, int32_t ri = 0) {
  const uint8_t *v = nullptr;
  int32_t n = 0;
  if (Lwm2mCore_ReadResource(k->context, o, i, r, ri, &v, &n) < 0) return "<fail>";
  return v ? std::string(reinterpret_cast<const char *>(v), size_t(n)) : std::string();
}

template <typename T>
T read_as(KiriStaticClient *k, int32_t o, int32_t i, int32_t r, int32_t ri = 0) {
  const std::string s = read(k, o, i, r, ri);
  T out{};
  EXPECT_EQ(sizeof(T), s.size()) << "/" << o << "/" << i << "/" << r;
  if (s.size() == sizeof(T)) std::memcpy(&out, s.data(), sizeof(T));
  return out;
}

// The handler's answer to an operation (as the core hands it on).
inline int32_t op(KiriOperationHandler h, KiriStaticClient *k, int32_t operation, int32_t o, int32_t i, int32_t r,
                  int32_t ri, const void *data, int32_t size) {
  uint8_t *v = static_cast<uint8_t *>(const_cast<void *>(data));
  int32_t n = size;
  bool changed = false;
  return h(k, operation, o, i, r, ri, &v, &n, &changed);
}

inline int32_t write_text(KiriOperationHandler h, KiriStaticClient *k, int32_t o, int32_t r, const std::string &t,
                          int32_t ri = 0) {
  return op(h, k, KIRI_OP_WRITE, o, 0, r, ri, t.data(), int32_t(t.size()));
}

}  // namespace objtest
