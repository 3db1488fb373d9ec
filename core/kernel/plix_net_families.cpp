// The network request families' registration and the table of platform
// calls they reach (plix_net.h). The table is set once by the composition
// root before boot and only read afterwards.
#include <atomic>

#include "plix_net_internal.h"
#include "zelt_txm.h"

namespace plix_net {
namespace {
std::atomic<const plix_net_calls *> g_calls{nullptr};
}  // namespace

const plix_net_calls *calls() { return g_calls.load(std::memory_order_acquire); }

bool from_module() {
  rtos_module_instance *inst = nullptr;
  return zelt_thread_get_module(&inst) == 0 && inst && inst != ZELT_KERNEL_MODULE;
}

bool copy_text_in(char *out, uintptr_t user, size_t max) {
  if (!user) return false;
  for (size_t i = 0; i < max; ++i) {
    if (zelt_copy_from_user(out + i, 1, ptr<const void>(user + i), 1) != 0) return false;
    if (out[i] == 0) return true;
  }
  return false;
}

}  // namespace plix_net

extern "C" {

void plix_net_calls_set(const plix_net_calls *calls) { plix_net::g_calls.store(calls, std::memory_order_release); }

void plix_net_families_register(void) {
  plix_register_handlers(PLIX_NET_SOCKET_FIRST, PLIX_NET_SOCKET_COUNT, plix_net::socket_requests);
  plix_register_handlers(PLIX_NET_IF_FIRST, PLIX_NET_IF_COUNT, plix_net::interface_requests);
  plix_register_handlers(PLIX_NET_DNS_FIRST, PLIX_NET_DNS_COUNT, plix_net::dns_requests);
}

}  // extern "C"
