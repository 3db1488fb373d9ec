// The empty forms of the services still to come (ostrel_lwm2m_forms.h),
// all in this one file: what the agents do without them.
#include "ostrel_lwm2m_forms.h"

#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_forms";
constexpr int32_t kNotStored = -3;
Lwm2mConnStore g_store = {};

}  // namespace

extern "C" {

// ---- DTLS: the PSK on the endpoints is not set from here.
int32_t KiriStaticClient_SetPskOnEndpoints(void *, const char *, const uint8_t *, uint32_t) { return 0; }

// The connection persistence answers "not stored" unless a store is put in
// (a test's stand-in until the objects' own store is there).
void ostrel_conn_persistency_set_store(const Lwm2mConnStore *store) { g_store = store ? *store : Lwm2mConnStore{}; }
int32_t ostrel_conn_persistency_load_cfg(uint32_t agent, uint32_t feature, Lwm2mList *list, int32_t *error) {
  if (error) *error = 0;
  return g_store.load ? g_store.load(agent, feature, list, error) : kNotStored;
}
int32_t ostrel_conn_persistency_update_cfg(uint32_t agent, uint32_t feature, const void *data, int32_t *error) {
  if (error) *error = 0;
  return g_store.update ? g_store.update(agent, feature, data, error) : kNotStored;
}
int32_t ostrel_conn_persistency_reset_cfg(uint32_t agent, uint32_t feature) {
  return g_store.reset ? g_store.reset(agent, feature) : kNotStored;
}

}  // extern "C"
