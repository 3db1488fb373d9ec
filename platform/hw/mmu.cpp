// Table walker of the simulated MMU (ARMv7-A short-descriptor format,
// without the large physical address extension; SCTLR.TRE and AFE clear, so
// TEX/C/B carry the memory type directly and AP[0] is a permission bit).
//
// Descriptors are read from simulated physical memory with hw_read32, so a
// table that lies outside RAM reads as zeroes, that is, as faults. The model
// has no TLB: each translation walks, which makes maintenance a counter.
#include "hw/mmu.h"

#include <atomic>

#include "hw/hw.h"

namespace {

constexpr uint32_t kTypeMask = 0x3u;
constexpr uint32_t kL1Table = 0x1u, kL1Section = 0x2u;
constexpr uint32_t kL2Large = 0x1u;
constexpr uint32_t kSupersectionBit = 1u << 18;
constexpr uint32_t kSmall = 4096u, kLarge = 0x10000u, kSection = 0x100000u, kSuper = 0x1000000u;
constexpr uint32_t kDomainNoAccess = 0, kDomainClient = 1, kDomainManager = 3;

std::atomic<uint32_t> g_walks{0};
std::atomic<uint32_t> g_tlb_invalidates{0};

void counters_power_on() {
  g_walks = 0;
  g_tlb_invalidates = 0;
}

// Registered once at load time so a power-on reset clears the counters.
const int g_hooked = hw_power_on_hook_add(counters_power_on);

uint32_t bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }

// Memory type and cache policies from TEX/C/B (and S for normal memory).
void decode_type(hw_mmu_result *r, uint32_t s_bit) {
  const uint32_t cb = (uint32_t)(r->c << 1 | r->b);
  r->inner_policy = r->outer_policy = HW_MMU_POLICY_NONCACHEABLE;
  r->shareable = 0;
  if (r->tex & 0x4u) {  // normal memory, outer policy in TEX[1:0], inner in C:B
    r->memtype = HW_MMU_NORMAL;
    r->outer_policy = (uint8_t)(r->tex & 0x3u);
    r->inner_policy = (uint8_t)cb;
    r->shareable = (uint8_t)s_bit;
    return;
  }
  switch (r->tex << 2 | cb) {
    case 0x0: r->memtype = HW_MMU_STRONGLY_ORDERED; r->shareable = 1; break;
    case 0x1: r->memtype = HW_MMU_DEVICE; r->shareable = 1; break;
    case 0x2:
      r->memtype = HW_MMU_NORMAL;
      r->inner_policy = r->outer_policy = HW_MMU_POLICY_WT;
      r->shareable = (uint8_t)s_bit;
      break;
    case 0x3:
      r->memtype = HW_MMU_NORMAL;
      r->inner_policy = r->outer_policy = HW_MMU_POLICY_WB;
      r->shareable = (uint8_t)s_bit;
      break;
    case 0x4:
      r->memtype = HW_MMU_NORMAL;
      r->shareable = (uint8_t)s_bit;
      break;
    case 0x7:
      r->memtype = HW_MMU_NORMAL;
      r->inner_policy = r->outer_policy = HW_MMU_POLICY_WB_WA;
      r->shareable = (uint8_t)s_bit;
      break;
    case 0x8: r->memtype = HW_MMU_DEVICE; r->shareable = 0; break;
    default: r->memtype = HW_MMU_RESERVED; break;
  }
}

// Access permissions from AP[2] and AP[1:0].
void decode_ap(hw_mmu_result *r, uint32_t ap2, uint32_t ap) {
  r->priv_read = r->priv_write = r->user_read = r->user_write = 0;
  switch (ap2 << 2 | ap) {
    case 0x1: r->priv_read = r->priv_write = 1; break;
    case 0x2: r->priv_read = r->priv_write = r->user_read = 1; break;
    case 0x3: r->priv_read = r->priv_write = r->user_read = r->user_write = 1; break;
    case 0x5: r->priv_read = 1; break;
    case 0x6:
    case 0x7: r->priv_read = r->user_read = 1; break;
    default: break;  // 0 no access; 4 reserved
  }
}

int finish(hw_mmu_result *r, uint32_t access) {
  const uint32_t dacr = hw_sysreg_read(HW_DACR);
  const uint32_t dom = (dacr >> (2 * r->domain)) & 0x3u;
  if (dom == kDomainNoAccess || (dom != kDomainClient && dom != kDomainManager))
    return (int)(r->fault = HW_MMU_FAULT_DOMAIN);
  if (dom == kDomainManager) return (int)(r->fault = HW_MMU_OK);
  const bool user = access & HW_MMU_USER;
  bool ok;
  if (access & HW_MMU_EXEC)
    ok = !r->xn && (user ? r->user_read : r->priv_read);
  else if (access & HW_MMU_WRITE)
    ok = user ? r->user_write : r->priv_write;
  else
    ok = user ? r->user_read : r->priv_read;
  return (int)(r->fault = ok ? HW_MMU_OK : HW_MMU_FAULT_PERMISSION);
}

}  // namespace

extern "C" {

int hw_mmu_translate(uint32_t va, uint32_t access, hw_mmu_result *out) {
  hw_mmu_result r{};
  (void)g_hooked;
  g_walks.fetch_add(1, std::memory_order_relaxed);
  if (!(hw_sysreg_read(HW_SCTLR) & HW_SCTLR_MMU)) {
    r.pa = va;
    r.priv_read = r.priv_write = r.user_read = r.user_write = 1;
    r.memtype = HW_MMU_STRONGLY_ORDERED;
    if (out) *out = r;
    return HW_MMU_OK;
  }
  // TTBCR.N splits the space: addresses with any of the top N bits set use
  // TTBR1, whose table always covers the whole space.
  const uint32_t n = hw_sysreg_read(HW_TTBCR) & 0x7u;
  const bool use1 = n && (va >> (32 - n)) != 0;
  const uint32_t ttbr = hw_sysreg_read(use1 ? HW_TTBR1 : HW_TTBR0);
  const uint32_t base_mask = use1 ? 0xFFFFC000u : (0xFFFFC000u << n);
  // With TTBR0 the top N bits of va are clear, so the index fits its table.
  const uint32_t l1 = hw_read32((ttbr & base_mask) | (va >> 20) << 2);
  uint32_t s_bit = 0;
  r.fault_level = 1;
  r.descriptor = l1;
  const uint32_t type = l1 & kTypeMask;
  if (type == kL1Section) {
    r.b = (uint8_t)bit(l1, 2);
    r.c = (uint8_t)bit(l1, 3);
    r.xn = (uint8_t)bit(l1, 4);
    r.tex = (uint8_t)((l1 >> 12) & 0x7u);
    r.not_global = (uint8_t)bit(l1, 17);
    if (l1 & kSupersectionBit) {
      r.page_size = kSuper;
      r.domain = 0;
      r.pa = (l1 & 0xFF000000u) | (va & (kSuper - 1));
    } else {
      r.page_size = kSection;
      r.domain = (l1 >> 5) & 0xFu;
      r.pa = (l1 & 0xFFF00000u) | (va & (kSection - 1));
    }
    decode_ap(&r, bit(l1, 15), (l1 >> 10) & 0x3u);
    s_bit = bit(l1, 16);
  } else if (type == kL1Table) {
    r.domain = (l1 >> 5) & 0xFu;
    const uint32_t l2 = hw_read32((l1 & 0xFFFFFC00u) | ((va >> 12) & 0xFFu) << 2);
    r.fault_level = 2;
    r.descriptor = l2;
    if ((l2 & kTypeMask) == 0) {
      r.fault = HW_MMU_FAULT_TRANSLATION;
      if (out) *out = r;
      return (int)r.fault;
    }
    r.b = (uint8_t)bit(l2, 2);
    r.c = (uint8_t)bit(l2, 3);
    r.not_global = (uint8_t)bit(l2, 11);
    decode_ap(&r, bit(l2, 9), (l2 >> 4) & 0x3u);
    if ((l2 & kTypeMask) == kL2Large) {
      r.page_size = kLarge;
      r.xn = (uint8_t)bit(l2, 15);
      r.tex = (uint8_t)((l2 >> 12) & 0x7u);
      r.pa = (l2 & 0xFFFF0000u) | (va & (kLarge - 1));
    } else {
      r.page_size = kSmall;
      r.xn = (uint8_t)bit(l2, 0);
      r.tex = (uint8_t)((l2 >> 6) & 0x7u);
      r.pa = (l2 & 0xFFFFF000u) | (va & (kSmall - 1));
    }
    s_bit = bit(l2, 10);
  } else {
    r.fault = HW_MMU_FAULT_TRANSLATION;  // fault entry, or the reserved type 3
    if (out) *out = r;
    return (int)r.fault;
  }
  decode_type(&r, s_bit);
  r.cache_attr = (uint8_t)(s_bit | r.b << 1 | r.c << 2 | r.tex << 3);
  int f = finish(&r, access);
  if (out) *out = r;
  return f;
}

void hw_mmu_tlb_invalidate_mva(uint32_t va, uint32_t asid) {
  (void)va;
  (void)asid;
  g_tlb_invalidates.fetch_add(1, std::memory_order_relaxed);
}

uint32_t hw_mmu_tlb_invalidate_count(void) { return g_tlb_invalidates.load(); }
uint32_t hw_mmu_walk_count(void) { return g_walks.load(); }

}  // extern "C"
