// What the object tests share: a client of agent 0 on the booted image with
// the custom mode asked for, its objects set up as the agent sets them up
// when it starts a client, and calls of an object's handler as the core
// makes them (the answer is the handler's own CoAP code).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent_harness.h"
#include "lwm2m_core.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_static.h"

namespace objtest {

inline void port_log(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  ostrel_lwm2m_vlog(source, line, TC_LWM2M, level, format, args);
}

// The calling task becomes agent 0's, with the custom mode in its block.
inline void setup_agent(uint32_t mode) {
  initTaskTable();
  ASSERT_EQ(0, setTaskAgentId(0, 0));
  ASSERT_EQ(0, setTaskState(0, 2));
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  ASSERT_NE(nullptr, cfg);
  lwm2m_block_put_u32(cfg->configBlock, LWM2M_BLOCK_CUSTOM_MODE, mode);
  // The handles an agent's activation opens for its task.
  EXPECT_EQ(0, ostrel_lwm2m_utils_info_init());
  EXPECT_EQ(0, ostrel_lwm2m_utils_pdp_init());
}

// A client with the objects of its custom mode (setup_agent first).
inline KiriStaticClient *client(bool setup = true) {
  Lwm2mCorePort port{};
  port.log = port_log;
  // The CoAP layer's rule on a pair, as the agent's port applies it.
  port.coap_params = [](Lwm2mContext *, uint8_t ack, uint8_t retransmit, int32_t) {
    return Lwm2mCore_CoapPairAllowed(ack, retransmit) ? 0 : -1;
  };
  Lwm2mCore_SetPort(&port);
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  Lwm2mClientSetup s{};
  s.agentId = 0;
  s.configBlock = cfg->configBlock->bytes;
  Lwm2mContext *c = Lwm2mCore_NewClient(&s);
  EXPECT_NE(nullptr, c);
  KiriStaticClient *k = Lwm2mCore_GetOwnerClient(c);
  cfg->client = k;
  if (setup) ostrel_lwm2m_maker_objects_setup(k);
  return k;
}

struct Answer {
  int32_t code;
  std::string value;
};

// One handler call: the resource's handler (else the object's).
inline Answer call(KiriStaticClient *c, int32_t op, int32_t o, int32_t i, int32_t r, int32_t ri = 0,
                   const std::string &in = std::string()) {
  Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c->context);
  const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(reg, o);
  const Lwm2mResourceDefinition *rd = r >= 0 ? Lwm2mDefinition_LookupResourceById(reg, o, r) : nullptr;
  KiriOperationHandler h = rd && rd->staticHandler ? rd->staticHandler : d ? d->staticHandler : nullptr;
  if (!h) return {-1, "<no handler>"};
  std::string buf = in;
  uint8_t *v = buf.empty() ? nullptr : reinterpret_cast<uint8_t *>(buf.data());
  int32_t n = int32_t(buf.size());
  bool changed = false;
  const int32_t code = h(c, op, o, i, r, ri, &v, &n, &changed);
  Answer a{code, {}};
  if (op == KIRI_OP_READ && code == LWM2M_RESULT_CONTENT && v) a.value.assign(reinterpret_cast<char *>(v), size_t(n));
  return a;
}

inline Answer read(KiriStaticClient *c, int32_t o, int32_t i, int32_t r, int32_t ri = 0) {
  return call(c, KIRI_OP_READ, o, i, r, ri);
}

template <typename T>
inline std::string bytes(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

template <typename T>
inline T as(const std::string &s) {
  T v{};
  if (s.size() == sizeof v) std::memcpy(&v, s.data(), sizeof v);
  return v;
}

inline Answer write(KiriStaticClient *c, int32_t o, int32_t i, int32_t r, const std::string &v, int32_t ri = 0) {
  return call(c, KIRI_OP_WRITE, o, i, r, ri, v);
}

inline Answer execute(KiriStaticClient *c, int32_t o, int32_t i, int32_t r) { return call(c, KIRI_OP_EXECUTE, o, i, r); }

// The body on an agent-like task of a booted image.
template <typename F>
inline void run(F body) {
  EXPECT_EQ(0, agenttest::boot([&] { agenttest::on_task([&] { body(); }); }));
}

}  // namespace objtest
