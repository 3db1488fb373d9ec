// The module host below the image: the handler table's registration and
// dispatch, the checked copies and callbacks seen from a module thread,
// the kernel-call entry, the registry and address-space ids, and the
// module manager's refusal of bad images (with the failure bit of each).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "file_seam.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "module_file_raw.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "secure/secure.h"
#include "tiny_module.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

// Each case stands for a fresh boot.
using ModuleHost = ktest::BootTest;
using ModuleHostDeathTest = ktest::BootTest;

constexpr uint32_t kCodeSize = testsupport::kTinyModuleCodeBytes, kDataSize = 4096;
constexpr uint32_t kEntryOffset = testsupport::kTinyModuleEntryOffset;
constexpr uint32_t kTinyId = 0x54494E59;

void wr32(std::vector<uint8_t> &b, size_t off, uint32_t v) { testsupport::put_le32(b.data(), off, v); }

std::vector<uint8_t> tiny_image(uint32_t module_id = kTinyId, uint32_t code_size = kCodeSize) {
  return testsupport::tiny_module_image(module_id, kDataSize, code_size);
}

// An ELF container (32-bit layout) around an image: the loadable segment
// holds the image, the hash segment a digest the test's secure world checks.
uint64_t digest(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::vector<uint8_t> elf_image(const std::vector<uint8_t> &code, bool good_signature) {
  constexpr uint32_t kHdr = 52, kPh = 32, kCodeOff = 256;
  const uint32_t hash_off = kCodeOff + (uint32_t)code.size();
  std::vector<uint8_t> f(hash_off + 8, 0);
  wr32(f, 0, 0x464C457F);
  f[4] = 1;
  wr32(f, 28, kHdr);
  f[44] = 2;
  wr32(f, kHdr + 0, 1);  // loadable
  wr32(f, kHdr + 4, kCodeOff);
  wr32(f, kHdr + 16, (uint32_t)code.size());
  wr32(f, kHdr + 20, (uint32_t)code.size());
  wr32(f, kHdr + kPh + 4, hash_off);  // hash segment
  wr32(f, kHdr + kPh + 16, 8);
  wr32(f, kHdr + kPh + 24, 2u << 24);
  std::memcpy(&f[kCodeOff], code.data(), code.size());
  uint64_t d = digest(code.data(), code.size()) ^ (good_signature ? 0 : 1);
  std::memcpy(&f[hash_off], &d, 8);
  return f;
}

// The test's secure world: checks the hash segment against the code.
struct AuthState {
  uint64_t expected = 0;
  uint32_t code_pa = 0, code_len = 0;
  bool ok = false;
} g_auth;

int32_t auth_handler(void *, uint32_t fn, const uint32_t *args, uint32_t nargs, uint32_t results[3]) {
  results[0] = 0;
  if (nargs < 1 || args[0] != ZELT_MODULE_AUTH_IMAGE) return SECURE_E_INVALID;
  switch (fn) {
    case ZELT_SCM_AUTH_INIT: {
      const auto *m = static_cast<const uint8_t *>(hw_phys_ptr(args[1], 52 + 64 + 8));
      if (!m) return SECURE_E_INVALID;
      std::memcpy(&g_auth.expected, m + 52 + 64, 8);
      return 0;
    }
    case ZELT_SCM_AUTH_MEM:
      g_auth.code_pa = args[1];
      g_auth.code_len = args[2];
      return 0;
    case ZELT_SCM_AUTH_RESET: {
      const auto *c = static_cast<const uint8_t *>(hw_phys_ptr(g_auth.code_pa, kCodeSize));
      g_auth.ok = c && digest(c, kCodeSize) == g_auth.expected;
      return 0;
    }
    case ZELT_SCM_AUTH_CHECK:
      results[0] = g_auth.ok ? 0 : 1;
      return 0;
    default:
      return SECURE_E_UNSUPPORTED;
  }
}

void host_up() { ASSERT_TRUE(testsupport::module_host_up()); }

int32_t echo_handler(uint32_t request, uintptr_t p0, uintptr_t, uintptr_t a0, uintptr_t, uintptr_t, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t a9) {
  return (int32_t)(request - PLIX_REQUEST_BASE + p0 + a0 + a9);
}

rtos_module_instance *start_tiny(const std::vector<uint8_t> &image = tiny_image()) {
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  auto *m = reinterpret_cast<rtos_module_instance *>(record);
  EXPECT_EQ(testsupport::tiny_module_start(m, image, "tiny", "/datatx/tiny.bin"), 0);
  return m;
}

void run_probe(rtos_module_instance *m, std::function<void(rtos_module_instance *)> body) {
  ASSERT_TRUE(testsupport::run_on_module_thread(m, std::move(body)));
}

}  // namespace

TEST_F(ModuleHost, RegistrationRangesAndDispatch) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              EXPECT_EQ(plix_builtin_failure_mask(), 0u);
              EXPECT_NE(plix_handler_at(1344), nullptr);  // the self-test family ends the table
              struct Case {
                uint32_t first, count;
                plix_handler_t h;
                int rc;
              } cases[] = {
                  {0x10538, 10, echo_handler, -1},  // first + count beyond the table
                  {0xFFFF, 1, echo_handler, -1},
                  {0x10000, 1346, echo_handler, -1},
                  {0x10060, 1, nullptr, -1},
                  {0x10060, 0, echo_handler, 0},
                  {0x10060, 4, echo_handler, 0},
                  {0x10060, 4, echo_handler, -1},  // already registered
                  {0x1005E, 4, echo_handler, -1},  // runs into the taken slots
              };
              for (const Case &c : cases) EXPECT_EQ(plix_register_handlers(c.first, c.count, c.h), c.rc) << c.first;
              EXPECT_EQ(plix_handler_at(0x1005E - PLIX_REQUEST_BASE), echo_handler);  // filled before the stop
              uintptr_t block[PLIX_ARG_WORDS] = {5, 0, 0, 0, 0, 0, 0, 0, 0, 7};
              EXPECT_EQ(plix_dispatch(0x60, 100, 0, PLIX_NO_ARGS), 0x60 + 100);
              EXPECT_EQ(plix_dispatch(0x60, 100, 0, reinterpret_cast<uintptr_t>(block)), 0x60 + 100 + 5 + 7);
              EXPECT_EQ(plix_dispatch(0x60, 100, 0, 0), -1);
              EXPECT_EQ(plix_dispatch(0x70, 0, 0, PLIX_NO_ARGS), PLIX_EMPTY_SLOT);
              EXPECT_EQ(plix_dispatch(1345, 0, 0, PLIX_NO_ARGS), -1);
              EXPECT_EQ(zelt_app_request_dispatch(0x40000, 1, 0, 0), 0);   // request 0x50000, operation 1
              EXPECT_EQ(zelt_app_request_dispatch(0x40000, 9, 0, 0), -5);
            }),
            0);
}

TEST_F(ModuleHost, KernelCallerIsNoModule) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              EXPECT_EQ(rtos_module_kernel_call(0x10539, 0, 0, PLIX_NO_ARGS), (int32_t)RTOS_MODULE_NOT_A_MODULE);
              rtos_module_instance *m = nullptr;
              uint32_t id = 0;
              EXPECT_EQ(caller_module_info_get(&id, &m), 0);
              EXPECT_EQ(m, ZELT_KERNEL_MODULE);
              EXPECT_EQ(id, ZELT_KERNEL_MODULE_ID);
              uint8_t a[8] = {1, 2, 3}, b[8] = {};
              EXPECT_EQ(zelt_copy_from_user(b, sizeof b, a, sizeof a), 0);
              EXPECT_EQ(b[2], 3);
              EXPECT_EQ(zelt_copy_to_user(b, sizeof b, a, sizeof a), -9);
              EXPECT_EQ(zelt_copy_to_user_ext(ZELT_KERNEL_MODULE, b, sizeof b, a, sizeof a), 0);
            }),
            0);
}

// A debugger trap in module code: the breakpoint instruction reaches the
// trap hook with the thread's context; the hook parks the thread in a wait
// (another thread runs meanwhile), changes a register and sets the
// single-step flag; the thread goes on with the changed register and stops
// once more after one instruction.
struct TrapLog {
  uint32_t kinds[4];
  uint64_t rip[4];
  uint32_t n;
} g_trap_log;
zelt_signal_t g_release;
volatile int g_parked = 0;

int trap_hook(rtos_thread *, uint32_t kind, rtos_module_context *ctx) {
  if (g_trap_log.n < 4) {
    g_trap_log.kinds[g_trap_log.n] = kind;
    g_trap_log.rip[g_trap_log.n++] = ctx->rip;
  }
  if (kind == RTOS_MODULE_TRAP_BREAK) {
    ctx->gpr[0] = 0x1234;  // rax
    ctx->eflags |= RTOS_MODULE_EFLAGS_TF;
    g_parked = 1;
    zelt_signal_wait(&g_release, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    g_parked = 0;
  } else {
    ctx->eflags &= ~RTOS_MODULE_EFLAGS_TF;
  }
  return 0;
}

TEST_F(ModuleHost, ATrapParksTheThreadAndItResumesWithTheContextAsChanged) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              zelt_signal_init(&g_release);
              zelt_module_trap_hook_set(trap_hook);
              rtos_module_instance *m = start_tiny();
              bool saw_parked = false;
              std::function<void()> releaser = [&] {
                while (!g_parked) zelt_sleep(1);
                saw_parked = true;  // the trapped thread is off the CPU
                zelt_sleep(5);
                zelt_signal_set(&g_release, 1);
              };
              ktest::spawn("releaser", 90, &releaser);
              uint64_t rax = 0;
              run_probe(m, [&](rtos_module_instance *) {
                uint64_t v = 0;
                asm volatile("int3\n\tnop" : "=a"(v) : "a"(0ull) : "memory");
                rax = v;
              });
              EXPECT_TRUE(saw_parked);
              EXPECT_EQ(rax, 0x1234u);
              ASSERT_EQ(g_trap_log.n, 2u);
              EXPECT_EQ(g_trap_log.kinds[0], RTOS_MODULE_TRAP_BREAK);
              EXPECT_EQ(g_trap_log.kinds[1], RTOS_MODULE_TRAP_STEP);
              EXPECT_EQ(g_trap_log.rip[1], g_trap_log.rip[0] + 1) << "one instruction (a nop) later";
              EXPECT_EQ(m->faults, 0u);
              zelt_module_trap_hook_set(nullptr);
            }),
            0);
}

TEST_F(ModuleHost, ChecksAndCallbacksFromAModuleThread) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              rtos_module_instance *m = start_tiny();
              run_probe(m, [](rtos_module_instance *m) {
                auto *data = reinterpret_cast<uint8_t *>(m->data_start);
                uint8_t k[16] = {9};
                // Into module memory.
                EXPECT_EQ(zelt_copy_to_user(data, 16, k, 16), 0);
                EXPECT_EQ(zelt_copy_to_user(data, 0, k, 16), -4);
                EXPECT_EQ(zelt_copy_to_user(nullptr, 16, k, 16), -4);
                auto *last = reinterpret_cast<uint8_t *>(m->data_end);
                EXPECT_EQ(zelt_copy_to_user(last - 3, 4, k, 4), 0);
                EXPECT_EQ(zelt_copy_to_user(last - 3, 5, k, 5), -9);
                EXPECT_EQ(zelt_copy_to_user(k, 16, k, 16), -9);  // kernel memory is no target
                // Out of module memory.
                EXPECT_EQ(zelt_copy_from_user(k, 16, data, 16), 0);
                EXPECT_EQ(zelt_copy_from_user(k, 16, data, 0), -2);
                EXPECT_EQ(zelt_copy_from_user(data + 4, 16, data, 16), -2);  // overlap
                uint8_t other[16] = {};
                EXPECT_EQ(zelt_copy_from_user(k, 16, other, 16), -9);
                EXPECT_EQ(zelt_copy_from_user(data + 64, 16, data, 16), -9);  // target is module memory
                EXPECT_EQ(zelt_module_addr_in_range(m->data_end, 0).in_range, 1u);
                EXPECT_EQ(zelt_module_addr_in_range(m->data_end, 2).in_range, 0u);
                void *kbuf = nullptr;
                size_t ksize = 0;
                uint32_t id = 0;
                zelt_module_get_id(m, &id);
                EXPECT_EQ(caller_module_copy_in(id, m, &kbuf, &ksize, data, 0), -4);
                EXPECT_EQ(caller_module_copy_in(id + 1, m, &kbuf, &ksize, data, 8), -7);

                // Kernel calls.
                EXPECT_EQ(rtos_module_kernel_call(0xFFFF, 0, 0, 0), 29);
                EXPECT_EQ(rtos_module_kernel_call(0x10541, 0, 0, PLIX_NO_ARGS), -1);
                EXPECT_EQ(rtos_module_kernel_call(0x50000, 1, 0, 0), 0);
                EXPECT_EQ(zelt_req_stacks_in_use(), 0u);

                // Callback registration rules.
                const uintptr_t handler = m->code_start + kEntryOffset;
                uintptr_t *out = reinterpret_cast<uintptr_t *>(k);
                struct Case {
                  uint32_t id;
                  uintptr_t code, handler;
                  uintptr_t *out;
                  int rc;
                } cases[] = {
                    {101999, 0, handler, out, 0},        {3000000, 0, handler, out, 0},
                    {102000, 0, handler, out, -1},       {2999999, 0, handler, out, -1},
                    {100000, 0, 0, out, -1},             {100000, 0, handler, nullptr, -1},
                    {100000, 0, m->data_start, out, 3},  {100000, m->data_start, handler, out, 3},
                    {100000, 0, handler, reinterpret_cast<uintptr_t *>(data), 3},
                };
                for (const Case &c : cases) EXPECT_EQ(plix_callback_register(c.id, 0, 0, c.code, c.handler, c.out), c.rc) << c.id;
                const uint32_t used = plix_callback_slots_used();
                uintptr_t first = 0, again = 0;
                EXPECT_EQ(plix_callback_register(101999, 0, 0, 0, handler, &first), 0);
                EXPECT_EQ(plix_callback_register(101999, 0, 0, 0, handler, &again), 0);
                EXPECT_EQ(again, first);
                EXPECT_EQ(plix_callback_slots_used(), used);

                // Releasing one registration: a shared record stays until its
                // last one goes; the module's other records stay; a delivery
                // through a freed slot is dropped.
                uintptr_t own = 0, twice = 0;
                ASSERT_EQ(plix_callback_register(100500, 0, 0, 0, handler, &own), 0);
                ASSERT_EQ(plix_callback_register(100500, 0, 0, 0, handler, &twice), 0);
                const uint32_t records = plix_callback_record_count();
                EXPECT_EQ(plix_callback_release(nullptr, own), -1);  // not the kernel's
                EXPECT_EQ(plix_callback_release(m, handler), -1);    // no trampoline
                EXPECT_EQ(plix_callback_release(m, own), 0);
                EXPECT_EQ(plix_callback_record_count(), records);
                EXPECT_EQ(plix_callback_release(m, own), 0);
                EXPECT_EQ(plix_callback_record_count(), records - 1);
                EXPECT_EQ(plix_callback_slots_used(), used);
                EXPECT_EQ(plix_callback_release(m, own), -1);
                const uint32_t dropped = plix_callback_failure_count();
                reinterpret_cast<plix_trampoline_t>(own)(1, 2, 3, 4, 5, 6, 7, 8);
                EXPECT_EQ(plix_callback_failure_count(), dropped + 1);
                EXPECT_EQ(m->callbacks_merged, 0u);
                uintptr_t t = 0;
                for (uint32_t i = 0; i < PLIX_CALLBACK_SLOTS - used; i++)
                  EXPECT_EQ(plix_callback_register(100000 + i, 0, 0, 0, handler, &t), 0);
                EXPECT_EQ(plix_callback_register(101000, 0, 0, 0, handler, &t), 3);

                // Two equal deliveries while queued are one message.
                auto tramp = reinterpret_cast<plix_trampoline_t>(again);
                tramp(1, 2, 3, 4, 5, 6, 7, 8);
                tramp(1, 2, 3, 4, 5, 6, 7, 8);
                EXPECT_EQ(m->callbacks_merged, 1u);
              });
              zelt_sleep(2);
              EXPECT_EQ(m->callbacks_run, 1u);
              ASSERT_EQ(rtos_module_stop(m), 0u);
              const uint32_t failures = plix_callback_failure_count();
              plix_callback_trampoline(0)(0, 0, 0, 0, 0, 0, 0, 0);  // the module is stopped: dropped
              EXPECT_EQ(plix_callback_failure_count(), failures + 1);
              ASSERT_EQ(rtos_module_unload(m), 0u);
              EXPECT_EQ(plix_callback_slots_used(), 0u);  // the module's slots came back
            }),
            0);
}

// The table of module objects: one entry per (id, type), an owner's
// entries reached only by that owner's threads (and by firmware threads),
// and all of them gone with the owner's stop or a new table.
TEST_F(ModuleHost, ModuleObjectsAreTheirOwnersAndGoWithThem) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
              rtos_module_instance *a = testsupport::tiny_module_started(0x4F424A41, "obja", rec_a);
              rtos_module_instance *b = testsupport::tiny_module_started(0x4F424A42, "objb", rec_b);
              ASSERT_TRUE(a && b);
              int object = 0;
              plix_module_object o{};
              // Nothing before the table exists.
              EXPECT_EQ(plix_module_handle_add(7, 8, a, &object, 0x1234), -7);
              ASSERT_EQ(plix_module_handle_table_init(), 0);
              struct Add {
                uint32_t id, type;
                rtos_module_instance *owner;
                int rc;
              } adds[] = {
                  {7, 8, a, 0},   {7, 8, a, -1},  {7, 8, b, -1},  // one entry per (id, type)
                  {7, 3, a, 0},   {9, 8, b, 0},   {0, 8, a, -4},  // id 0 names nothing
                  {5, 8, nullptr, -4}, {5, 8, ZELT_KERNEL_MODULE, -4},
              };
              for (const Add &c : adds)
                EXPECT_EQ(plix_module_handle_add(c.id, c.type, c.owner, &object, 0x1234), c.rc) << c.id << "/" << c.type;
              EXPECT_EQ(plix_module_handle_count(), 3u);
              ASSERT_EQ(plix_module_handle_lookup(7, 8, &o), 0);
              EXPECT_EQ(o.instance, a);
              EXPECT_EQ(o.object, &object);
              EXPECT_EQ(netif_lookup_attr(7, 8), 0x1234u);
              EXPECT_EQ(netif_lookup_attr(7, 9), 0u);  // another kind
              run_probe(b, [&](rtos_module_instance *self) {
                plix_module_object seen{};
                EXPECT_EQ(plix_module_handle_lookup(7, 8, &seen), -1);  // a's, not b's
                EXPECT_EQ(plix_module_handle_remove(7, 8), -2);
                EXPECT_EQ(plix_module_handle_add(11, 8, a, &object, 0), -4);  // for another module
                EXPECT_EQ(plix_module_handle_lookup(9, 8, &seen), 0);
                EXPECT_EQ(seen.instance, self);
              });
              EXPECT_EQ(plix_module_handle_count(), 3u);
              run_probe(a, [](rtos_module_instance *) { EXPECT_EQ(plix_module_handle_remove(7, 3), 0); });
              EXPECT_EQ(plix_module_handle_count(), 2u);
              ASSERT_EQ(rtos_module_stop(a), 0u);
              EXPECT_EQ(plix_module_handle_lookup(7, 8, &o), -1);
              EXPECT_EQ(netif_lookup_attr(7, 8), 0u);
              EXPECT_EQ(plix_module_handle_count(), 1u);  // b's stays
              ASSERT_EQ(plix_module_handle_table_init(), 0);
              EXPECT_EQ(plix_module_handle_count(), 0u);
              rtos_module_unload(a);
              rtos_module_stop(b);
              rtos_module_unload(b);
            }),
            0);
}

// Further threads made by firmware code (the module API's tasks) give
// their slot back when released after their code ended, so a module that
// makes and deletes tasks never runs out of them.
TEST_F(ModuleHost, ReleasedThreadsGiveTheirSlotsBack) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              rtos_module_instance *m = start_tiny();
              static zelt_signal_t hold;
              zelt_signal_init(&hold);
              rtos_thread *held = nullptr;
              ASSERT_EQ(rtos_module_thread_create(
                            m, "held", [](uintptr_t) { zelt_signal_wait(&hold, 1, ZELT_SIGNAL_ANY); }, 0,
                            testsupport::kModuleThreadPriority, &held),
                        0u);
              EXPECT_EQ(rtos_module_thread_release(held), RTOS_MODULE_STATE_ERROR);  // still running
              for (uint32_t i = 0; i < 2 * RTOS_MODULE_EXTRA_THREADS; i++) {
                rtos_thread *t = nullptr;
                ASSERT_EQ(rtos_module_thread_create(m, "brief", [](uintptr_t) {}, 0,
                                                    testsupport::kModuleThreadPriority, &t),
                          0u)
                    << i;
                while (t->state != RTOS_COMPLETED) zelt_sleep(1);
                ASSERT_EQ(rtos_module_thread_release(t), 0u) << i;
              }
              rtos_thread *own[4] = {};
              ASSERT_EQ(rtos_module_threads(m, own, 4), 2u);  // the callback thread and held (start returned)
              EXPECT_EQ(own[1], held);
              EXPECT_EQ(rtos_module_thread_release(own[0]), RTOS_MODULE_INVALID);  // not a further thread
              zelt_signal_set(&hold, 1);
              ASSERT_EQ(rtos_module_stop(m), 0u);
              rtos_module_unload(m);
            }),
            0);
}

TEST_F(ModuleHost, RegistryAndAddressSpaces) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              static rtos_module_instance inst[9];
              int ids = 0;
              for (auto &m : inst) {
                const int rc = zelt_module_prepare(&m);
                if (ids < 8) {
                  EXPECT_EQ(rc, 0);
                  ids++;
                } else {
                  EXPECT_EQ(rc, -7);  // ids 1 to 8 only
                }
              }
              for (auto &m : inst) zelt_module_release_asid(&m);
              rtos_module_instance *m = start_tiny();
              EXPECT_EQ(zelt_module_registry_count(), 1u);
              EXPECT_EQ(zelt_module_registry_update(m, 1), -4);  // present already
              EXPECT_EQ(zelt_module_registry_check(m), -7);
              rtos_module_stop(m);
              EXPECT_EQ(zelt_module_registry_count(), 0u);
              rtos_module_unload(m);
            }),
            0);
}

TEST_F(ModuleHost, BadImagesAreRefusedWithTheirFailureBit) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              const std::vector<uint8_t> good = tiny_image();
              std::vector<uint8_t> wrong_magic = good;
              wrong_magic[0] = 'X';
              std::vector<uint8_t> no_code = tiny_image(0x54494E59, 0);
              std::vector<uint8_t> truncated(good.begin(), good.begin() + 200);
              std::vector<uint8_t> tiny(good.begin(), good.begin() + 40);
              struct Case {
                const char *name;
                const std::vector<uint8_t> *file;
                int rc;
                uint32_t bit;
              } cases[] = {
                  {"missing", nullptr, ZELT_MODULE_LOAD_FAILED, ZELT_LOADFAIL_OPEN},
                  {"wrong magic", &wrong_magic, ZELT_MODULE_BAD_FORMAT, ZELT_LOADFAIL_FORMAT},
                  {"no code", &no_code, ZELT_MODULE_BAD_FORMAT, ZELT_LOADFAIL_NO_CODE},
                  {"truncated", &truncated, ZELT_MODULE_LOAD_FAILED, ZELT_LOADFAIL_MEMORY},
                  {"under 52 bytes", &tiny, ZELT_MODULE_LOAD_FAILED, ZELT_LOADFAIL_PROBE},
              };
              const uint32_t pool_free = rtos_module_pool()->available;
              for (const Case &c : cases) {
                zelt_module_load_failure_mask_clear();
                file_seam_mem_remove("/datatx/m.bin");
                if (c.file) file_seam_mem_put("/datatx/m.bin", c.file->data(), c.file->size());
                rtos_module_instance m{};
                EXPECT_EQ(zelt_module_load(&m, "m", 0, "/datatx/m.bin"), c.rc) << c.name;
                EXPECT_EQ(zelt_module_load_failure_mask(), c.bit) << c.name;
                EXPECT_NE(m.id, RTOS_MODULE_ID) << c.name;
              }
              // Every failure gave its block back (the pool joins freed
              // neighbours lazily, so a header's worth may still be split).
              constexpr uint32_t kSplitSlack = 64;
              EXPECT_GE(rtos_module_pool()->available + kSplitSlack, pool_free);

              // ELF images are authenticated through the secure world.
              secure_register_fn(ZELT_SCM_AUTH_INIT, auth_handler, nullptr);
              secure_register_fn(ZELT_SCM_AUTH_MEM, auth_handler, nullptr);
              secure_register_fn(ZELT_SCM_AUTH_RESET, auth_handler, nullptr);
              secure_register_fn(ZELT_SCM_AUTH_CHECK, auth_handler, nullptr);
              for (bool signed_ok : {true, false}) {
                const std::vector<uint8_t> elf = elf_image(good, signed_ok);
                file_seam_mem_put("/datatx/e.bin", elf.data(), elf.size());
                rtos_module_instance m{};
                ASSERT_EQ(zelt_module_load(&m, "e", 0, "/datatx/e.bin"), 0);
                EXPECT_EQ(module_file_is_elf(&m, "/datatx/e.bin", 1), 0);
                EXPECT_NE(m.load_record, nullptr);
                EXPECT_EQ(zelt_module_authenticate(&m), signed_ok ? 0 : -7);
                EXPECT_EQ(m.load_record, nullptr);
                rtos_module_unload(&m);
              }
              EXPECT_GE(rtos_module_pool()->available + kSplitSlack, pool_free);
            }),
            0);
}

TEST_F(ModuleHost, LoaderListEntries) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              const std::vector<uint8_t> a = tiny_image(0x41), b = tiny_image(0x42);
              file_seam_mem_put("/datatx/app1.bin", a.data(), a.size());
              file_seam_mem_put("/datatx/app2.bin", b.data(), b.size());
              // A trailing ';' gives an empty entry ("/datatx/" itself), which fails.
              const char list[] = "app1.bin;app2.bin;nothere.bin;";
              file_seam_mem_put(OEM_APP_LIST_FS, list, sizeof list - 1);
              // Unsigned preamble images are refused unless the owner allows them.
              oem_app_load();
              EXPECT_EQ(oem_app_started(ZELT_MODULE_SOURCE_FS), 0u);
              EXPECT_EQ(zelt_module_registry_count(), 0u);
              file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1", 1);
              oem_app_load();
              EXPECT_EQ(oem_app_started(ZELT_MODULE_SOURCE_FS), 2u);
              EXPECT_EQ(oem_app_instance(ZELT_MODULE_SOURCE_FS, 2), nullptr);
              EXPECT_EQ(zelt_module_registry_count(), 2u);
              for (uint32_t i = 0; i < 2; i++) rtos_module_stop(oem_app_instance(ZELT_MODULE_SOURCE_FS, i));
            }),
            0);
}

// The second source reads through the reader its owner hands in: without
// one the image does not open; with one the image loads from it at the
// offsets the loader asks for, and a reader that fails a read fails the
// load. Every handle it gave out is closed again.
namespace raw_source {
std::vector<uint8_t> g_image;
bool g_fail_reads;
int g_open_handles;
int open(rtos_module_instance *, const char *name) {
  if (std::strcmp(name, "0:SPARE") != 0) return -1;
  return ++g_open_handles;
}
int read_at(int, void *buffer, uint32_t count, uint32_t offset) {
  if (g_fail_reads || (uint64_t)offset + count > g_image.size()) return -1;
  std::memcpy(buffer, g_image.data() + offset, count);
  return 0;
}
void close(int) { --g_open_handles; }
constexpr module_file_raw_ops kOps = {open, read_at, close, nullptr};
}  // namespace raw_source

TEST_F(ModuleHost, ImagesOfTheSecondSourceComeThroughItsReader) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              host_up();
              raw_source::g_image = tiny_image();
              // Padding after the image, as a partition's last page has.
              raw_source::g_image.resize(raw_source::g_image.size() + 100, 0);
              struct Case {
                const char *name;
                const module_file_raw_ops *ops;
                const char *location;
                bool fail_reads;
                int rc;
              } cases[] = {
                  {"no reader", nullptr, "0:SPARE", false, ZELT_MODULE_LOAD_FAILED},
                  {"unknown partition", &raw_source::kOps, "0:NONE", false, ZELT_MODULE_LOAD_FAILED},
                  {"reads fail", &raw_source::kOps, "0:SPARE", true, ZELT_MODULE_LOAD_FAILED},
                  {"loads", &raw_source::kOps, "0:SPARE", false, 0},
              };
              for (const Case &c : cases) {
                module_file_set_raw_source(c.ops);
                raw_source::g_fail_reads = c.fail_reads;
                rtos_module_instance m{};
                ASSERT_EQ(module_file_set_source(&m, ZELT_MODULE_SOURCE_RAW), 0);
                EXPECT_EQ(zelt_module_load(&m, "p", 0, c.location), c.rc) << c.name;
                EXPECT_EQ(raw_source::g_open_handles, 0) << c.name;
                if (c.rc == 0) {
                  EXPECT_EQ(m.id, RTOS_MODULE_ID);
                  EXPECT_EQ(module_file_is_elf(&m, c.location, 1), -4);  // a preamble image
                  rtos_module_unload(&m);
                }
              }
              module_file_set_raw_source(nullptr);
            }),
            0);
}

// A fault of a firmware thread is taken in the kernel's own mode: no module
// can be taken down in its place. The abort record gets the fault (code 5,
// a section translation fault, for an access to an unmapped page) and is
// put on the console before the process ends as the fault ends it.
TEST_F(ModuleHostDeathTest, AFirmwareThreadsFaultIsRecordedBeforeTheProcessEnds) {
  EXPECT_DEATH(ktest::run_in_kernel([] {
                 host_up();
                 *reinterpret_cast<volatile uint32_t *>(uintptr_t{0x10}) = 1;
               }),
               "kernel abort: code 5, thread \"[^\"]+\" \\(0x[0-9a-f]{8}\\), fault address 0x00000010");
}
