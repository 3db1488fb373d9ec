// The aggregator and monitor drivers (vorx_dal.h): blocks named by text,
// each list read from the device properties on first attach (the
// cross-trigger driver is vorx_dal_cti.cpp).
//
// Each driver keeps one state record (its block list, filled once, read
// without a lock afterwards) and one kernel mutex around its operations.
// Lock order: a driver's mutex alone; no driver calls another (the control
// service chains a monitor to its aggregator itself).
#include <array>
#include <cstring>

#include "DALProp.h"
#include "vorx_dal.h"
#include "vorx_regs.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using namespace vorx_regs;
using Mutex = zelt_lazy_pimutex;

// Serves register operations on two kinds of named trace blocks through DAL slot tables. A slot
// handler gets its arguments as plain words, ignores the device handle and passes the block's name
// to the driver's block list, which finds the entry and runs the handler's lambda with the mutex
// held. Register writes go inside changes(), while lookups and plain reads stay outside it. A
// block can be found only after an attach has filled the list. The monitor half adds dataset
// masks, which select control registers, and parameter tables, which turn a number into a register
// field.
constexpr int32_t kBadArg = -1;
constexpr uint32_t kMaxBlocks = 8;

// One context per driver: row 0 belongs to the aggregators and row 1 to the monitors, matching the
// index into g_drv that each attach function passes.
DalDeviceContext g_dev_ctx[2][1];
DalDriverContext g_drv[2] = {
    {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[0]},
    {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_dev_ctx[1]},
};

int32_t info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(VORX_STM_INTERFACE_VERSION, rec, len);
}

// A driver's list of named blocks, copied from a structure property whose
// entries start with the name (NUL-terminated within its field).
template <typename Entry>
struct Blocks {
  Mutex mu;
  bool configured = false, ok = false;
  // Stays 0 until configure succeeds, so find answers nothing before that.
  uint32_t count = 0;
  std::array<Entry, kMaxBlocks> list{};

  // Reads "<list>" and "<list>_len" once; false when either is missing.
  bool configure(const char *device, const char *list_name, const char *len_name) {
    if (configured) return ok;
    // Set before the reads, so a failure is remembered too: later attaches get the stored ok,
    // still false, and the properties are not read again.
    configured = true;
    DALSYSPropertyHandle h{};
    DALSYSPropertyVar v{};
    if (DALSYS_GetDALPropertyHandleStr(device, &h) != 0 || DALSYS_GetPropertyValue(&h, list_name, 0, &v) != 0)
      return false;
    const uint32_t n = prop_u32(h, len_name, 0);
    // The length is checked against the full announced count, before the cap to kMaxBlocks. An
    // empty list counts as a failure, and so fails the attach.
    if (n == 0 || v.length < n * sizeof(Entry)) return false;
    // Entries past the eighth are dropped without an error: a list of 10 attaches with its first
    // 8, and the other two names are unknown to every operation.
    count = n < kMaxBlocks ? n : kMaxBlocks;
    // A raw byte copy, so Entry must match the property's layout exactly. Afterwards the list no
    // longer depends on the property's storage.
    std::memcpy(list.data(), reinterpret_cast<const void *>(v.value), count * sizeof(Entry));
    ok = true;
    return true;
  }
  // The attach step: configured once under the driver's mutex.
  int32_t attach(const char *device, const char *list_name, const char *len_name) {
    // Of two attaches at once, the second waits here and then gets the finished result of the
    // first instead of a half-filled list.
    zelt_pimutex_guard g(mu.get());
    return configure(device, list_name, len_name) ? 0 : -1;
  }
  // An operation on the named block under the driver's mutex.
  template <typename F>
  int32_t with(uintptr_t name, F &&f) {
    // The guard lives until f has returned, so a read-modify-write sequence inside f cannot
    // interleave with another operation of the same driver.
    zelt_pimutex_guard g(mu.get());
    const Entry *e = find(name);
    if (!e) return VORX_DAL_UNKNOWN_NAME;
    return f(*e);
  }
  // Returns a pointer into the list, which stays valid because the list does not change after
  // configure. A null name finds nothing, and of two entries with the same name the first wins.
  // The compare is bounded by the size of the name field, so it never runs past an entry's name.
  const Entry *find(uintptr_t name) const {
    const char *n = reinterpret_cast<const char *>(name);
    if (!n) return nullptr;
    for (uint32_t i = 0; i < count; i++)
      if (std::strncmp(list[i].name, n, sizeof list[i].name) == 0) return &list[i];
    return nullptr;
  }
};

// ---- aggregators -------------------------------------------------------------------
constexpr uint32_t kTpdaControl = 0x00, kTpdaPort = 0x10, kTpdaSyncCount = 0x88, kTpdaSyncMode = 0x8C;
constexpr uint32_t kTpdaPorts = 32;
constexpr uint32_t kTpdaElementSize2 = 2u << 6;
constexpr uint32_t kTpdaAttrShift = 6, kTpdaAttrMask = 0x7Fu << 6;
constexpr uint32_t kTpdaControlBit20 = 1u << 20;
// Direct values lie below 4096 and fill bits 0 to 11, which leaves bit 12 free to mark the
// exponent form.
constexpr uint32_t kSyncModeBit = 1u << 12, kSyncDirectMax = 4096, kSyncExpMin = 12, kSyncExpMax = 27;

Blocks<vorx_tpda_device> g_tpda;

int32_t tpda_attach_step(DalClientContext *) {
  return g_tpda.attach(VORX_TPDA_NAME, "tpda_device_list", "tpda_device_list_len");
}

// Reduces the entry to its register address, the one thing the aggregator operations need from it.
template <typename F>
int32_t tpda_op(uintptr_t name, F &&f) {
  return g_tpda.with(name, [&](const vorx_tpda_device &d) { return f(d.address); });
}

int32_t op_tpda_port(uintptr_t, uintptr_t name, uintptr_t port, uintptr_t on) {
  return tpda_op(name, [&](uint32_t base) {
    // Compared at full word width, before the cast below, so a large value cannot wrap round to a
    // valid port.
    if (port >= kTpdaPorts) return kBadArg;
    const uint32_t off = kTpdaPort + 4u * (uint32_t)port;
    // Writes the whole port register: 0x81 for on, 0 for off, so switching off clears the element
    // size as well. Port 3 is at 0x10 + 4 * 3 = 0x1C.
    changes(base, 0, [&] { wr(base, off, on ? (1u | kTpdaElementSize2) : 0u); });
    return (int32_t)0;
  });
}

// Values from 4096 up take mode 1: the smallest exponent 12..27 whose
// power of two reaches the value.
uint32_t sync_word(uint32_t v) {
  if (v < kSyncDirectMax) return v;
  // 4096 stays at exponent 12 and gives 0x100C; 5000 needs 13 and gives 0x100D. Above 2^27 the
  // loop stops at 27, so the exponent is capped and no longer reaches the value.
  uint32_t e = kSyncExpMin;
  while (e < kSyncExpMax && (1u << e) < v) e++;
  return kSyncModeBit | e;
}

int32_t op_tpda_set(uintptr_t, uintptr_t name, uintptr_t param, uintptr_t value) {
  return tpda_op(name, [&](uint32_t base) {
    const uint32_t v = (uint32_t)value;
    // Set from inside the lambda, because the result of the switch has to outlive the changes()
    // call.
    int32_t rc = 0;
    changes(base, 0, [&] {
      switch (param) {
        case VORX_TPDA_SYNC_COUNT: wr(base, kTpdaSyncCount, v); break;
        case VORX_TPDA_FLAG_PACKETS:
        case VORX_TPDA_FREQ_TIMESTAMP:
        case VORX_TPDA_FREQ_REQUEST:
        case VORX_TPDA_GLOBAL_FLUSH:
        // For these parameters the parameter's own number is the bit position in the control
        // register, so renumbering one of the constants would move its bit.
        case VORX_TPDA_CROSS_TRIGGER: set_bits(base, kTpdaControl, 1u << param, v != 0); break;
        case VORX_TPDA_ENABLE: set_bits(base, kTpdaControl, 1u, v != 0); break;
        case VORX_TPDA_ATTRIBUTE:
          // Replaces bits 6 to 12 and keeps the rest of the control word. Only the low 7 bits of
          // the value count: 0x85 is stored as 0x05.
          wr(base, kTpdaControl, (rd(base, kTpdaControl) & ~kTpdaAttrMask) | ((v << kTpdaAttrShift) & kTpdaAttrMask));
          break;
        case VORX_TPDA_SYNC_VALUE: wr(base, kTpdaSyncMode, sync_word(v)); break;
        case VORX_TPDA_CONTROL_BIT20: set_bits(base, kTpdaControl, kTpdaControlBit20, v != 0); break;
        default: rc = VORX_DAL_UNSUPPORTED; break;
      }
    });
    return rc;
  });
}

constexpr DalSlotOp kTpdaOps[] = {{VORX_TPDA_PORT, op_tpda_port}, {VORX_TPDA_SET, op_tpda_set}};
constexpr auto kTpdaTable = dal_driver_table<VORX_TPDA_SLOTS>(DalStandard_Zero, info, kTpdaOps);
int32_t tpda_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[0], kTpdaTable.data(), 0, nullptr, tpda_attach_step);
}

// ---- monitors -----------------------------------------------------------------------
struct Dataset {
  uint32_t mask, control;
};
// Each entry pairs a dataset's mask with its control register, whose bit 0 is the enable. The
// first dataset owns two mask bits, 0x44, which must be given together. The last one's control
// register is at offset 0, so 0 is a real offset and cannot stand for "none".
constexpr Dataset kDatasets[] = {{0x44, 0xA00}, {0x02, 0x780}, {0x10, 0x280}, {0x08, 0x500}, {0x01, 0x000}};
// The union of the masks in kDatasets; a new entry there must be added here too, or mask_ok
// refuses it.
constexpr uint32_t kAllDatasets = 0x5F;
struct Range {
  uint32_t first, words;
};
// Byte offset of the first register and the number of 32-bit words. The first range ends before
// 0x280 and the second before 0xA00, so of the dataset control registers only the one at 0x000 can
// be reached by word access.
constexpr Range kRanges[] = {{0x000, 160}, {0x980, 32}, {0xA80, 128}};

Blocks<vorx_tpdm_device> g_tpdm;

int32_t tpdm_attach_step(DalClientContext *) {
  return g_tpdm.attach(VORX_TPDM_NAME, "tpdm_device_attributes", "tpdm_device_attributes_len");
}

// The monitors' register access: selects the named monitor under the
// driver's mutex and runs f on it (f unlocks its registers around writes).
template <typename F>
int32_t vorx_tpdm_regs(uintptr_t name, F &&f) {
  return g_tpdm.with(name, f);
}

// A mask the monitor supports, made only of whole datasets.
bool mask_ok(const vorx_tpdm_device &d, uint32_t mask) {
  // An empty mask is refused, as is a bit outside the known datasets or outside those this monitor
  // lists.
  if (mask == 0 || (mask & ~kAllDatasets) || (mask & ~d.datasets)) return false;
  for (const Dataset &s : kDatasets)
    if ((mask & s.mask) && (mask & s.mask) != s.mask) return false;
  return true;
}
// The control register of the one dataset a mask names; -1 otherwise.
int32_t control_of(uint32_t mask) {
  for (const Dataset &s : kDatasets)
    if (mask == s.mask) return (int32_t)s.control;
  return -1;
}

// ---- the first and second datasets' parameters ------------------------------
constexpr uint32_t kFirstFeature = 0x02, kSecondFeature = 0x04;
constexpr uint32_t kFirstControl = 0x780, kFirstOptions = 0x784, kFirstPatterns = 0x7A8, kFirstElements = 0x848;
constexpr uint32_t kSecondControl = 0xA00, kSecondOptions = 0xA04, kSecondWords = 0xA08;
constexpr uint32_t kElementWords = 8, kElements = 32 * kElementWords;

// The datasets' defaults go in once a boot for the whole device, before a
// dataset is first enabled.
bool g_first_defaults, g_second_defaults;
// The variable exists only so that its initialiser runs and registers the callback that clears
// both flags.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_first_defaults = g_second_defaults = false; });
// Runs with the driver's mutex held and inside changes(): the mutex guards the two flags, and the
// writes need the registers unlocked. The eight pattern words are overwritten whole, while the
// option and control bits go through set_bits.
void apply_defaults(uint32_t base, uint32_t mask) {
  if ((mask & kFirstFeature) && !g_first_defaults) {
    g_first_defaults = true;
    set_bits(base, kFirstOptions, 0x5u, true);
    for (uint32_t i = 0; i < 8; i++) wr(base, kFirstPatterns + 4 * i, 0xFFFFFFFFu);
  }
  if ((mask & kSecondFeature) && !g_second_defaults) {
    g_second_defaults = true;
    set_bits(base, kSecondControl, 0x2u, true);
    set_bits(base, kSecondOptions, 0x2u, true);
  }
}

// A field of a dataset parameter: its register, shift and width mask.
struct Field {
  uint32_t reg, shift, mask;
};
// A zero mask marks an unknown parameter. Its register number 0 is a real offset, so callers must
// test the mask before they use the field.
constexpr Field kNoField{0, 0, 0};
Field first_field(uint32_t parameter) {
  switch (parameter) {
    case 1: return {kFirstControl, 1, 1};
    case 2: return {kFirstOptions, 0, 1};
    case 3: return {kFirstOptions, 1, 1};
    default: return kNoField;
  }
}
// Parameters 5 to 8 are whole words at consecutive registers: 6 gives 0xA08 + 4 = 0xA0C. The
// control register's fields do not overlap, and none includes bit 0, the enable that
// with_enable_saved handles.
Field second_field(uint32_t parameter) {
  switch (parameter) {
    case 1: return {kSecondControl, 1, 1};
    case 2: return {kSecondControl, 2, 1};
    case 3: return {kSecondOptions, 0, 1};
    case 4: return {kSecondOptions, 1, 1};
    case 5: case 6: case 7: case 8: return {kSecondWords + 4 * (parameter - 5), 0, 0xFFFFFFFFu};
    case 9: return {kSecondControl, 10, 0xFF};
    case 10: return {kSecondControl, 8, 3};
    case 11: return {kSecondOptions, 2, 1};
    case 12: return {kSecondControl, 18, 7};
    default: return kNoField;
  }
}

// The access check (the monitor is listed and has the dataset's feature),
// then f on the unlocked monitor, locked again after: 0, 2 or f's result.
template <typename F>
int32_t with_dataset(uintptr_t name, uint32_t feature, F &&f) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    // A monitor without the dataset gives the same answer as an unlisted name, so the caller
    // cannot tell the two apart.
    if (!(d.datasets & feature)) return (int32_t)VORX_DAL_UNKNOWN_NAME;
    int32_t r = 0;
    changes(d.address, 0, [&] { r = f(d.address); });
    return r;
  });
}

// The dataset's enable bit is cleared around a change and put back after.
template <typename F>
int32_t with_enable_saved(uint32_t base, uint32_t control, F &&f) {
  const uint32_t enable = rd(base, control) & 1u;
  set_bits(base, control, 1u, false);
  const int32_t r = f();
  // Written after f, since f may itself change this control register. A dataset that was off stays
  // off.
  set_bits(base, control, 1u, enable != 0);
  return r;
}

int32_t get_param(uintptr_t name, uint32_t feature, Field (*field)(uint32_t), uint32_t parameter, uintptr_t out) {
  // Tested before the lookup, so a null out gives kBadArg even for an unknown name. If the access
  // check fails, the caller's word is left untouched; an unknown parameter stores 0 there.
  if (!out) return kBadArg;
  return with_dataset(name, feature, [&](uint32_t base) {
    const Field f = field(parameter);
    *reinterpret_cast<uint32_t *>(out) = f.mask ? (rd(base, f.reg) >> f.shift) & f.mask : 0;
    return f.mask ? (int32_t)0 : (int32_t)VORX_DAL_UNSUPPORTED;
  });
}

int32_t set_param(uintptr_t name, uint32_t feature, uint32_t control, Field (*field)(uint32_t), uint32_t parameter,
                  uint32_t value) {
  return with_dataset(name, feature, [&](uint32_t base) {
    return with_enable_saved(base, control, [&] {
      const Field f = field(parameter);
      if (!f.mask) return (int32_t)VORX_DAL_UNSUPPORTED;
      // Read after the enable bit was cleared, so when the field lies in the control register the
      // write below keeps the dataset off until with_enable_saved restores it.
      const uint32_t v = rd(base, f.reg);
      // Excess bits of the value are cut, not refused: second-dataset parameter 10 has the mask 3,
      // so the value 5 is stored as 1 in bits 8 and 9.
      wr(base, f.reg, (v & ~(f.mask << f.shift)) | ((value & f.mask) << f.shift));
      return (int32_t)0;
    });
  });
}

int32_t op_first_get(uintptr_t, uintptr_t name, uintptr_t parameter, uintptr_t out) {
  return get_param(name, kFirstFeature, first_field, (uint32_t)parameter, out);
}
int32_t op_first_set(uintptr_t, uintptr_t name, uintptr_t parameter, uintptr_t value) {
  return set_param(name, kFirstFeature, kFirstControl, first_field, (uint32_t)parameter, (uint32_t)value);
}
int32_t op_second_get(uintptr_t, uintptr_t name, uintptr_t parameter, uintptr_t out) {
  return get_param(name, kSecondFeature, second_field, (uint32_t)parameter, out);
}
int32_t op_second_set(uintptr_t, uintptr_t name, uintptr_t parameter, uintptr_t value) {
  return set_param(name, kSecondFeature, kSecondControl, second_field, (uint32_t)parameter, (uint32_t)value);
}

// Elements first to last of the first dataset on (enable) or off; the
// element words hold 256 elements, so a number beyond them answers 3 as a
// range with first above last does, and no element changes.
int32_t op_element_range(uintptr_t, uintptr_t name, uintptr_t range, uintptr_t enable) {
  // The range packs first into the low half and last into the high half: elements 30 to 65 arrive
  // as 0x0041001E.
  const uint32_t first = (uint32_t)range & 0xFFFFu, last = ((uint32_t)range >> 16) & 0xFFFFu;
  return with_dataset(name, kFirstFeature, [&](uint32_t base) {
    return with_enable_saved(base, kFirstControl, [&] {
      if (first > last || last >= kElements) return (int32_t)VORX_DAL_UNSUPPORTED;
      const uint32_t w1 = first / 32, w2 = last / 32;
      const uint32_t low = 0xFFFFFFFFu << (first % 32);
      // Bit 31 is a case of its own because shifting a 32-bit value by 32 is undefined.
      const uint32_t high = last % 32 == 31 ? 0xFFFFFFFFu : (1u << (last % 32 + 1)) - 1u;
      auto put = [&](uint32_t w, uint32_t bits) { set_bits(base, kFirstElements + 4 * w, bits, enable != 0); };
      if (w1 == w2) {
        // Both ends lie in one word, so the masks are intersected: elements 4 to 6 give 0xFFFFFFF0
        // & 0x7F = 0x70.
        put(w1, low & high);
      } else {
        // Elements 30 to 65 touch three words: bits 30 and 31 of word 0, all of word 1, and bits 0
        // and 1 of word 2. The end words keep their other elements; the middle ones are written
        // whole, with no read.
        put(w1, low);
        for (uint32_t w = w1 + 1; w < w2; w++) wr(base, kFirstElements + 4 * w, enable ? 0xFFFFFFFFu : 0u);
        put(w2, high);
      }
      return (int32_t)0;
    });
  });
}

int32_t op_tpdm_datasets(uintptr_t, uintptr_t name, uintptr_t mask, uintptr_t on) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    if (!mask_ok(d, (uint32_t)mask)) return (int32_t)VORX_DAL_UNSUPPORTED;
    changes(d.address, 0, [&] {
      // The defaults must come before the loop that sets the enable bits, so that a dataset does
      // not start without them. Switching off never applies them.
      if (on) apply_defaults(d.address, (uint32_t)mask);
      for (const Dataset &s : kDatasets)
        if (mask & s.mask) set_bits(d.address, s.control, 1u, on != 0);
    });
    return (int32_t)0;
  });
}

// Stores a result through an out pointer that arrives as a plain slot word; null gives kBadArg.
int32_t out_word(uintptr_t out, uint32_t v) {
  if (!out) return kBadArg;
  *reinterpret_cast<uint32_t *>(out) = v;
  return 0;
}

int32_t op_tpdm_supported(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) { return out_word(out, d.datasets); });
}
int32_t op_tpdm_enabled(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    uint32_t m = 0;
    // Reads the control register only of datasets the monitor lists, and reports a dataset by its
    // full mask, so 0x44 comes back as a pair that mask_ok accepts.
    for (const Dataset &s : kDatasets)
      if ((d.datasets & s.mask) && (rd(d.address, s.control) & 1u)) m |= s.mask;
    return out_word(out, m);
  });
}
// Answers from the block list alone, without touching a register.
int32_t op_tpdm_route(uintptr_t, uintptr_t name, uintptr_t out, uintptr_t) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    if (!out) return kBadArg;
    *reinterpret_cast<vorx_tpdm_route *>(out) = vorx_tpdm_route{d.aggregator, d.port};
    return (int32_t)0;
  });
}

// The register of a configuration word; -1 outside its range.
int32_t word_reg(uint32_t at) {
  const uint32_t range = at >> 16, index = at & 0xFFFFu;
  if (range >= sizeof kRanges / sizeof kRanges[0] || index >= kRanges[range].words) return -1;
  return (int32_t)(kRanges[range].first + 4 * index);
}
int32_t op_tpdm_read_word(uintptr_t, uintptr_t name, uintptr_t at, uintptr_t out) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    const int32_t r = word_reg((uint32_t)at);
    return r < 0 ? kBadArg : out_word(out, rd(d.address, (uint32_t)r));
  });
}
int32_t op_tpdm_write_word(uintptr_t, uintptr_t name, uintptr_t at, uintptr_t value) {
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    const int32_t r = word_reg((uint32_t)at);
    if (r < 0) return kBadArg;
    changes(d.address, 0, [&] { wr(d.address, (uint32_t)r, (uint32_t)value); });
    return (int32_t)0;
  });
}
int32_t op_tpdm_control_bit(uintptr_t, uintptr_t name, uintptr_t arg, uintptr_t) {
  // Three bytes packed into one slot word: 0x010302 means mask 0x02, bit 3, value 1, which sets
  // bit 3 of the register at 0x780.
  const uint32_t mask = arg & 0xFFu, bit = (arg >> 8) & 0xFFu, value = (uint32_t)(arg >> 16) & 0xFFu;
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    if (!mask_ok(d, mask)) return (int32_t)VORX_DAL_UNSUPPORTED;
    // Bit 0 is refused because it is the enable, which op_tpdm_datasets switches together with the
    // defaults.
    if (bit < 1 || bit > 31) return kBadArg;
    changes(d.address, 0, [&] {
      for (const Dataset &s : kDatasets)
        if (mask & s.mask) set_bits(d.address, s.control, 1u << bit, value != 0);
    });
    return (int32_t)0;
  });
}
// One dataset's control register (second: the one after it).
template <bool kWrite, uint32_t kPlus>
int32_t op_tpdm_control(uintptr_t, uintptr_t name, uintptr_t mask, uintptr_t arg) {
  // The argument is an out pointer in the read forms and the value itself in the write forms.
  return vorx_tpdm_regs(name, [&](const vorx_tpdm_device &d) {
    const int32_t r = control_of((uint32_t)mask);
    // control_of makes sure the mask names exactly one dataset, and mask_ok adds that this monitor
    // has it.
    if (r < 0 || !mask_ok(d, (uint32_t)mask)) return (int32_t)VORX_DAL_UNSUPPORTED;
    // With kPlus 4, mask 0x02 reaches 0x784, the register the parameter table calls kFirstOptions.
    const uint32_t off = (uint32_t)r + kPlus;
    if (!kWrite) return out_word(arg, rd(d.address, off));
    // Replaces the whole word, so a write to the control register also decides the enable bit.
    changes(d.address, 0, [&] { wr(d.address, off, (uint32_t)arg); });
    return (int32_t)0;
  });
}

constexpr DalSlotOp kTpdmOps[] = {{VORX_TPDM_DATASETS, op_tpdm_datasets},
                                  {VORX_TPDM_SUPPORTED, op_tpdm_supported},
                                  {VORX_TPDM_ENABLED, op_tpdm_enabled},
                                  {VORX_TPDM_ROUTE, op_tpdm_route},
                                  {VORX_TPDM_READ_WORD, op_tpdm_read_word},
                                  {VORX_TPDM_WRITE_WORD, op_tpdm_write_word},
                                  {VORX_TPDM_CONTROL_BIT, op_tpdm_control_bit},
                                  {VORX_TPDM_READ_CONTROL, op_tpdm_control<false, 0>},
                                  {VORX_TPDM_WRITE_CONTROL, op_tpdm_control<true, 0>},
                                  {VORX_TPDM_READ_SECOND, op_tpdm_control<false, 4>},
                                  {VORX_TPDM_WRITE_SECOND, op_tpdm_control<true, 4>},
                                  {VORX_TPDM_ELEMENT_RANGE, op_element_range},
                                  {VORX_TPDM_FIRST_GET, op_first_get},
                                  {VORX_TPDM_FIRST_SET, op_first_set},
                                  {VORX_TPDM_SECOND_GET, op_second_get},
                                  {VORX_TPDM_SECOND_SET, op_second_set}};
constexpr auto kTpdmTable = dal_driver_table<VORX_TPDM_SLOTS>(DalStandard_Zero, info, kTpdmOps);
int32_t tpdm_attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_drv[1], kTpdmTable.data(), 0, nullptr, tpdm_attach_step);
}

}  // namespace

extern "C" {

const DalDriverRecord vorx_tpda_dal_driver = {tpda_attach, 0, nullptr};
const DalDriverRecord vorx_tpdm_dal_driver = {tpdm_attach, 0, nullptr};

}  // extern "C"
