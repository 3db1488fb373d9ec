// The pin controller's driver (tlmm.h). Allocation records are made at
// TLMM_DeviceInit and live for the run; an id is held from allocation to
// release. The register layout is the GPIO model's (hw/gpio.h). The
// inactive configurations and active flags live in the shared record
// "DALTLMM" of the global context when the board describes the controller,
// else in this processor's own copy of that record.
#include "tlmm.h"

#include <cstring>

#include "DALGlbCtxt.h"
#include "DALProp.h"
#include "DALSys.h"
#include "DalHWIO.h"
#include "DalPlatformInfo.h"
#include "ULogFront.h"
#include "err.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "tlmm_dal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Callers describe a pin by a packed word, and the driver turns words into register writes through
// write_word and drive. Calls that name a pin by id first resolve it with pin_of; calls that take
// words check the whole list with words_valid. Writers hold g_lock across their work on the pin
// records, the shared record and the registers, while the plain readers take no lock.
// TLMM_DeviceInit must have run before most calls do anything: it reads the board's properties,
// attaches the shared record and sets g_ready last.
constexpr uint32_t kIdPinShift = 8, kIdPinMask = 0xFFu;
constexpr uint32_t kNamedIdPinMask = 0xFFFFu;
// Flag in a board sleep word: the pin is put into that state while the record is first filled.
constexpr uint32_t kApplyAtInit = 1u << 28;
constexpr uint32_t kLogBytes = 512;

struct PinRecord {
  // An id got by name stores the caller's name pointer here, not a copy of the text; an id got by
  // pin number leaves it null.
  const char *owner;       // the allocating client (null: none)
  uint32_t id;             // 0: free
  TlmmGpioConfig default_word;  // a named pin's word from its property, 0: none
};

// The shared record: a 48-byte header, then 8 bytes a pin.
struct SharedHeader {
  // Non-zero once the pin entries are filled. A later start that finds it set keeps the entries
  // instead of loading the sleep words again.
  uint32_t initialised;
  uint32_t ready;
  uint32_t reserved[10];
};
// One pin's entry lies at 48 + 8 * pin, so pin 20 starts at byte 208. Apart from the active flag,
// the fields hold the inactive configuration.
struct SharedPin {
  uint8_t function, direction, pull, drive;
  uint8_t active;  // 1 while the pin is in its active configuration
  uint8_t pad0;
  uint8_t value;  // the inactive output level (1 high)
  uint8_t pad1;
};
// The record may be shared memory whose size is handed to DALGLBCTXT_AllocCtxt, so a changed field
// must not move the entries after it.
static_assert(sizeof(SharedHeader) == 48 && sizeof(SharedPin) == 8);
constexpr uint32_t kSharedBytes = sizeof(SharedHeader) + sizeof(SharedPin) * TLMM_PIN_COUNT;

struct Driver {
  PinRecord pin[TLMM_PIN_COUNT];
  // Never above TLMM_PIN_COUNT, the size of the pin array, so a pin below count is a valid index.
  uint32_t count = TLMM_PIN_COUNT;
  // This default lets TLMM_GpioIn read pins before start-up; device_init replaces it with the
  // mapped base plus the board's offset.
  uint32_t base = HW_GPIO_BASE;
  TlmmPort ports[TLMM_PORT_MAX];
  // Null until attach_shared has run; g_ready is what keeps callers away from it before then.
  SharedHeader *shared = nullptr;
  SharedPin *shared_pin = nullptr;
  DALSYSPropertyHandle names[2]{};
  uint32_t name_sets = 0;
  uint32_t by_pin_counter = 0, by_name_counter = 0;
  ULogHandle log = nullptr;
};

Driver g;
alignas(8) uint8_t g_own_record[kSharedBytes];
zelt_mutex_t g_lock;
bool g_ready;

void fatal(int line) { ERR_FATAL_AT("DALTLMM", line, 0, 0, 0); }

void log_line(const char *fmt, uint32_t arg) {
  if (g.log) ULogFront_RealTimePrintf(g.log, 1, fmt, arg);
}

// Does no range check, so callers must have compared the pin with g.count.
uint32_t reg(uint32_t pin, uint32_t off) { return g.base + pin * HW_GPIO_STRIDE + off; }

bool valid_pin(uint32_t pin) { return g_ready && pin < g.count; }

// The pin an id names, when its record holds exactly that id: a by-name id
// carries the pin in its low 16 bits, a by-pin id its complement in bits
// 8-15.
int pin_of(uint32_t id) {
  // A free record holds id 0, so without this test id 0 would match pin 0 whenever that pin is
  // free.
  if (!id || !g_ready) return -1;
  // Both readings are tried because an id doesn't say which kind it is. Id 0xDE01 read by pin
  // gives ~0xDE & 0xFF = 0x21, pin 33; id 0x0002003E read by name gives 0x3E, pin 62. The
  // comparison with the stored id then rejects stale or made-up numbers.
  const uint32_t named = id & kNamedIdPinMask, by_pin = (~(id >> kIdPinShift)) & kIdPinMask;
  if (named < g.count && g.pin[named].id == id) return (int)named;
  if (by_pin < g.count && g.pin[by_pin].id == id) return (int)by_pin;
  return -1;
}

// The word into the pin's registers: its output level first when the word
// gives one, then pull, function, drive and output enable.
void write_word(uint32_t pin, TlmmGpioConfig word) {
  // Tests g.count and not valid_pin, because init_shared calls this before g_ready is set.
  if (pin >= g.count) return;
  const uint32_t value = TLMM_GPIO_VALUE(word);
  if (value == TLMM_VALUE_LOW || value == TLMM_VALUE_HIGH) {
    // The level goes in before the configuration, so a pin that this word turns into an output
    // starts at the wanted level and not at an old one.
    const uint32_t io = hw_read32(reg(pin, HW_GPIO_IO));
    hw_write32(reg(pin, HW_GPIO_IO), value == TLMM_VALUE_HIGH ? (io | HW_GPIO_IO_OUT) : (io & ~HW_GPIO_IO_OUT));
  }
  uint32_t cfg = TLMM_GPIO_PULL(word) & HW_GPIO_CFG_PULL_MASK;
  cfg |= ((word & 0xFu) << HW_GPIO_CFG_FUNC_SHIFT) & HW_GPIO_CFG_FUNC_MASK;
  cfg |= (TLMM_GPIO_DRIVE(word) << HW_GPIO_CFG_DRIVE_SHIFT) & HW_GPIO_CFG_DRIVE_MASK;
  if (TLMM_GPIO_DIR(word)) cfg |= HW_GPIO_CFG_OE;
  // The register is replaced and not merged, so whatever the word doesn't ask for, such as the
  // output enable, is cleared.
  hw_write32(reg(pin, HW_GPIO_CFG), cfg);
}

// Just the value 1 drives high; 0, 2 and the rest drive low. The other bits of the register are
// kept by reading it first, so the caller must hold g_lock.
void drive(uint32_t pin, uint32_t value) {
  const uint32_t io = hw_read32(reg(pin, HW_GPIO_IO));
  hw_write32(reg(pin, HW_GPIO_IO), value == 1 ? (io | HW_GPIO_IO_OUT) : (io & ~HW_GPIO_IO_OUT));
}

TlmmGpioConfig inactive_word(uint32_t pin) {
  const SharedPin &s = g.shared_pin[pin];
  // Setting the upper level bit marks the level as given: stored 0 becomes 2 and stored 1 becomes
  // 3, so write_word sets the output level either way.
  return TLMM_GPIO_CFG(pin, s.function, s.direction, s.pull, s.drive) | ((uint32_t)(s.value | 2u) << 21);
}

void store_inactive(uint32_t pin, TlmmGpioConfig word, bool keep_function_drive) {
  SharedPin &s = g.shared_pin[pin];
  s.function = keep_function_drive ? (uint8_t)(word & 0xFu) : 0;
  s.drive = keep_function_drive ? (uint8_t)TLMM_GPIO_DRIVE(word) : 0;
  s.direction = (uint8_t)TLMM_GPIO_DIR(word);
  s.pull = (uint8_t)TLMM_GPIO_PULL(word);
  // Bit 21 alone is the level, so a bare 1 and a 3 in the level field both store high, and a 2
  // stores low. The active flag is left as it was.
  s.value = (uint8_t)((word >> 21) & 1u);
}

// Enable 1 writes each word and marks its pin active; enable 0 gives each
// pin its inactive word and stored level. Caller holds g_lock, words checked.
void apply(uint32_t enable, const TlmmGpioConfig *words, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t pin = TLMM_GPIO_PIN(words[i]);
    write_word(pin, enable ? words[i] : inactive_word(pin));
    g.shared_pin[pin].active = enable ? 1 : 0;
  }
}

// The whole list is checked before a caller writes anything, so one bad pin leaves the group
// untouched. A count of 0 with a non-null pointer passes and does nothing.
bool words_valid(const TlmmGpioConfig *words, uint32_t n) {
  if (!g_ready || !words) return false;
  for (uint32_t i = 0; i < n; i++)
    if (TLMM_GPIO_PIN(words[i]) >= g.count) return false;
  return true;
}

// ---- start-up ---------------------------------------------------------------

bool prop(const DALSYSPropertyHandle &h, const char *name, DALSYSPropertyVar *v) {
  *v = {};
  // The result is cleared first, so a failed lookup can't leave the value of an earlier property
  // behind in a reused variable.
  return DALSYS_GetPropertyValue(&h, name, 0, v) == 0;
}

bool group_matches(const TlmmPlatformGroup &e, const DalPlatformInfo &info, DalDeviceHandle *platinfo) {
  if (e.platform != info.platform || e.version != info.version || e.subtype != info.subtype) return false;
  // A group without a key matches on platform, version and subtype alone; with a key, the platform
  // device must also report the expected value for it.
  if (!e.key) return true;
  uint32_t value = 0;
  return platinfo->table[PLATFORMINFO_SLOT_KEY_VALUE](reinterpret_cast<uintptr_t>(platinfo), e.key,
                                                       reinterpret_cast<uintptr_t>(&value), 0) == 0 &&
         value == e.key_value;
}

// The platform's pin-name devices: the first group that matches the
// platform record, else the board's default group.
bool init_platform_io(const DALSYSPropertyHandle &h) {
  // A false result is fatal to start-up. That happens without a platform device, or when neither a
  // matching nor a default group leads to a usable device; a failed platform query alone just
  // falls back to the default group.
  DalDeviceHandle *platinfo = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_PLATFORMINFO, &platinfo) != 0 || !platinfo) return false;
  DalPlatformInfo info{};
  const bool have_info = DalPlatformInfo_GetPlatformInfo(platinfo, &info) == 0;
  const TlmmPlatformGroup *chosen = nullptr;
  DALSYSPropertyVar v{};
  if (have_info && prop(h, "TlmmPlatformGroups", &v) && v.value) {
    const auto *e = reinterpret_cast<const TlmmPlatformGroup *>(v.value);
    // The length is taken as bytes here and divided by the entry size; the first match ends the
    // search, so the table's order matters.
    for (uint32_t i = 0; i < v.length / sizeof *e && !chosen; i++)
      if (group_matches(e[i], info, platinfo)) chosen = &e[i];
  }
  // Detached only after the search, because group_matches still asks this device for key values.
  DAL_DeviceDetach(platinfo);
  if (!chosen) {
    if (!prop(h, "TLMMDefaultPlatformGroup", &v) || !v.value) return false;
    chosen = reinterpret_cast<const TlmmPlatformGroup *>(v.value);
    if (g.log && chosen->device)
      ULogFront_RealTimePrintf(g.log, 1, "TLMM_InitPlatformIO: No associated platform found.  Using default configs of %s.",
                               chosen->device);
  }
  if (!chosen->device || DALSYS_GetDALPropertyHandleStr(chosen->device, &g.names[0]) != 0) return false;
  g.name_sets = 1;
  // The second device is optional: if it can't be opened, names are looked up in the first set
  // alone.
  if (chosen->second_device && DALSYS_GetDALPropertyHandleStr(chosen->second_device, &g.names[1]) == 0)
    g.name_sets = 2;
  return true;
}

uint32_t map_base(uint32_t physical) {
  DalDeviceHandle *hwio = nullptr;
  // Without a mapping device the physical address is used as it stands; a mapping device that
  // fails is fatal.
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) != 0 || !hwio) return physical;
  uintptr_t mapped = 0;
  if (DalHWIO_MapRegionByAddress(hwio, physical, &mapped) != 0 || !mapped) fatal(__LINE__);
  return (uint32_t)mapped;
}

void load_ports(const DALSYSPropertyHandle &h) {
  DALSYSPropertyVar v{};
  if (!prop(h, "tlmm_ports", &v) || !v.value) {
    log_line("TLMM_DeviceInit:  No TLMM port configurations found on this device.", 0);
    return;
  }
  const auto *w = reinterpret_cast<const uint32_t *>(v.value);
  // Five words make one port. The loop stops at the end marker, at TLMM_PORT_MAX or at an
  // incomplete entry: with 11 words, ports at 0 and 5 are read and the eleventh word is ignored.
  // The length is tested before w[i] is read.
  for (uint32_t i = 0, k = 0; k < TLMM_PORT_MAX && i + 5 <= v.length && w[i] != 0xFFFFFFFFu; i += 5, k++)
    g.ports[k] = TlmmPort{w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4]};
}

// A new shared record takes the board's sleep words: direction, pull and
// level from each; a word marked for start-up is applied at once.
void init_shared(const DALSYSPropertyHandle *h) {
  DALSYSPropertyVar v{};
  const uint32_t *sleep = nullptr;
  uint32_t n = 0;
  if (h && prop(*h, "tlmm_sleep", &v) && v.value) {
    sleep = reinterpret_cast<const uint32_t *>(v.value);
    // A sleep list longer than the pin count is cut short, and pins beyond a shorter list keep an
    // all-zero entry.
    n = v.length < g.count ? v.length : g.count;
  }
  for (uint32_t pin = 0; pin < g.count; pin++) {
    g.shared_pin[pin] = SharedPin{};
    if (pin >= n) continue;
    // Function and drive are dropped, so a sleep state uses function 0 and drive 0.
    store_inactive(pin, sleep[pin], false);
    if (sleep[pin] & kApplyAtInit) {
      write_word(pin, TLMM_GPIO_CFG(pin, 0, TLMM_GPIO_DIR(sleep[pin]), TLMM_GPIO_PULL(sleep[pin]), 0));
      // A stored high is driven after the configuration; a stored low leaves the output bit as it
      // was.
      if (g.shared_pin[pin].value) drive(pin, 1);
    }
  }
  g.shared->initialised = 1;
}

void attach_shared(const DALSYSPropertyHandle *h) {
  void *rec = nullptr;
  if (h) {
    if (DALGLBCTXT_AllocCtxt("DALTLMM", kSharedBytes, &rec) != 0 || !rec) fatal(__LINE__);
  } else {
    rec = g_own_record;
    // Clearing resets initialised as well, so this processor's own record is filled afresh at
    // every start, unlike a shared one that was already filled.
    std::memset(g_own_record, 0, sizeof g_own_record);
  }
  g.shared = static_cast<SharedHeader *>(rec);
  g.shared_pin = reinterpret_cast<SharedPin *>(static_cast<uint8_t *>(rec) + sizeof(SharedHeader));
  if (!g.shared->initialised) init_shared(h);
  g.shared->ready = 1;
}

// Caller holds g_lock.
void device_init() {
  DALSYSPropertyHandle h{};
  const bool board = DALSYS_GetDALPropertyHandle(DALDEVICEID_TLMM, &h) == 0;
  if (board) {
    DALSYSPropertyVar v{};
    // The pin total, base and offset are required and their absence is fatal; ports and sleep
    // words are optional.
    if (!prop(h, "tlmm_total_gpio", &v)) fatal(__LINE__);
    g.count = v.value < TLMM_PIN_COUNT ? (uint32_t)v.value : TLMM_PIN_COUNT;
    if (!prop(h, "tlmm_base", &v)) fatal(__LINE__);
    const uint32_t physical = (uint32_t)v.value;
    if (!init_platform_io(h)) fatal(__LINE__);
    // The physical base is mapped first and the offset added to the result, so the offset counts
    // from the mapped address.
    g.base = map_base(physical);
    if (!prop(h, "tlmm_offset", &v)) fatal(__LINE__);
    g.base += (uint32_t)v.value;
    load_ports(h);
  }
  // Comes last because filling a new record may write registers, which needs the final pin count
  // and base.
  attach_shared(board ? &h : nullptr);
}

// The pin a name stands for in the platform's pin-name devices, with its
// default word; -1 when no set names it.
int lookup_name(const char *name, TlmmGpioConfig *word) {
  for (uint32_t s = 0; s < g.name_sets; s++) {
    DALSYSPropertyVar v{};
    // A missing or short entry falls through to the next set, so the first set with a full entry
    // wins. Word 0 is the pin and word 1 its default configuration.
    if (!prop(g.names[s], name, &v) || !v.value || v.length < 2) continue;
    const auto *w = reinterpret_cast<const uint32_t *>(v.value);
    *word = w[1];
    return (int)w[0];
  }
  return -1;
}

}  // namespace

extern "C" {

// Once a boot: a restarted image keeps this storage but not the heap the
// log lived in nor the shared memory the record lived in.
void TLMM_DeviceInit(void) {
  static uint32_t boot;
  if (g_ready && boot == zelt_cold_start_count()) return;
  // Calls that test g_ready are refused while the state is rebuilt.
  g_ready = false;
  boot = zelt_cold_start_count();
  // Drops the stale log and record pointers and frees every id, so ids from before the restart no
  // longer resolve.
  g = Driver{};
  ULogFront_RealTimeInit(&g.log, "TLMM Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (g.log) ULogFront_RealTimePrintf(g.log, 0, "Content-Type: text/tagged-log-1.0;");
  // Marks every slot unused before load_ports fills some of them; TLMM_SetPort refuses this marker
  // as a port number.
  for (TlmmPort &p : g.ports) p.port = TLMM_PORT_EMPTY;
  if (zelt_pimutex_init(&g_lock) != 0) fatal(__LINE__);
  zelt_pimutex_guard lk(&g_lock);
  device_init();
  g_ready = true;
}

uint32_t TLMM_PinTotal(void) { return g_ready ? g.count : 0; }

int TLMM_GetGpioPinId(uint32_t pin, uint32_t *id) {
  if (!id) return -1;
  *id = 0;
  TLMM_DeviceInit();
  if (!valid_pin(pin)) return -1;
  zelt_pimutex_guard lk(&g_lock);
  if (g.pin[pin].id) {
    log_line("TLMM_GetGpioPinId:  GPIO ID for GPIO %d is already allocated to another entity.", pin);
    return -1;
  }
  // The counter runs from 1 to 255 and skips 0, so the id can't be 0 even where the pin's
  // complement is. With counter 1, pin 20 gives 0xEB << 8 | 1 = 0xEB01. A new count per allocation
  // makes a released id fail soon after the pin is given out again.
  g.by_pin_counter = (g.by_pin_counter + 1) & 0xFFu;
  if (!g.by_pin_counter) g.by_pin_counter = 1;
  g.pin[pin].id = g.by_pin_counter | ((~pin) & kIdPinMask) << kIdPinShift;
  *id = g.pin[pin].id;
  return 0;
}

int TLMM_GetGpioId(const char *name, uint32_t *id) {
  if (!id) return -1;
  *id = 0;
  TLMM_DeviceInit();
  if (!name || !g_ready) return -1;
  TlmmGpioConfig word = 0;
  const int found = lookup_name(name, &word);
  // The pin number comes from a board property, so it is checked before it is used as an index.
  if (found < 0 || (uint32_t)found >= g.count) return -1;
  const auto pin = (uint32_t)found;
  zelt_pimutex_guard lk(&g_lock);
  PinRecord &r = g.pin[pin];
  if (r.id) {
    log_line("TLMM_GetGpioId:  GPIO ID for GPIO %d is already allocated to another entity.", pin);
    return -1;
  }
  g.by_name_counter = (g.by_name_counter + 1) & 0xFFFFu;
  r.owner = name;
  r.default_word = word;
  // The first by-name allocation has counter 1, so pin 62 gets 2 << 16 | 62 = 0x0002003E.
  r.id = pin | (g.by_name_counter + 1) << 16;
  *id = r.id;
  return 0;
}

int TLMM_GpioIdPin(uint32_t id) { return pin_of(id); }

int TLMM_ReleaseGpioId(uint32_t id) {
  if (!g_ready) return -1;
  zelt_pimutex_guard lk(&g_lock);
  // Resolved under the lock, so the record can't change hands between the check and the clearing.
  // The registers aren't touched: the pin keeps its configuration after release.
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  g.pin[pin] = PinRecord{};
  return 0;
}

int TLMM_ConfigGpioId(uint32_t id, TlmmGpioConfig word) {
  if (!g_ready) return -1;
  zelt_pimutex_guard lk(&g_lock);
  const int pin = pin_of(id);
  // The word carries its own pin number; the comparison stops the holder of one id from
  // configuring another pin.
  if (pin < 0 || TLMM_GPIO_PIN(word) != (uint32_t)pin) return -1;
  apply(1, &word, 1);
  return 0;
}

int TLMM_ConfigGpioIdInactive(uint32_t id) {
  if (!g_ready) return -1;
  zelt_pimutex_guard lk(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  // Only the pin number in this word counts, since apply with enable 0 takes the rest from the
  // shared record.
  const TlmmGpioConfig word = TLMM_GPIO_CFG((uint32_t)pin, 0, 0, 0, 0);
  apply(0, &word, 1);
  return 0;
}

int TLMM_ConfigGpioIdUser(uint32_t id, const TlmmUserSettings *settings, uint32_t function) {
  if (!g_ready) return -1;
  zelt_pimutex_guard lk(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  const auto p = (uint32_t)pin;
  TlmmGpioConfig word;
  if (settings) {
    // The user's direction, pull and drive over the pin's default word.
    const TlmmGpioConfig base = g.pin[p].default_word ? g.pin[p].default_word : TLMM_GPIO_CFG(p, 0, 0, 0, 0);
    word = TLMM_GPIO_CFG(p, base & 0xFu, settings->direction, settings->pull, settings->drive);
  } else {
    // Without settings just the function changes; direction, pull and drive are read back from the
    // register and written again.
    const uint32_t cfg = hw_read32(reg(p, HW_GPIO_CFG));
    word = TLMM_GPIO_CFG(p, function, (cfg & HW_GPIO_CFG_OE) ? 1u : 0u, cfg & HW_GPIO_CFG_PULL_MASK,
                         (cfg & HW_GPIO_CFG_DRIVE_MASK) >> HW_GPIO_CFG_DRIVE_SHIFT);
  }
  apply(1, &word, 1);
  return 0;
}

int TLMM_GpioIdIn(uint32_t id, uint32_t *level) {
  const int pin = pin_of(id);
  return pin < 0 ? -1 : TLMM_GpioIn((uint32_t)pin, level);
}

int TLMM_GpioIdOut(uint32_t id, uint32_t value) {
  if (!g_ready) return -1;
  zelt_pimutex_guard lk(&g_lock);
  const int pin = pin_of(id);
  if (pin < 0) return -1;
  const uint32_t cfg = hw_read32(reg((uint32_t)pin, HW_GPIO_CFG));
  // The level is set before the output enable, so a pin that was an input doesn't briefly drive
  // its old level. Function, pull and drive stay as read.
  drive((uint32_t)pin, value == 1 ? 1 : 0);
  hw_write32(reg((uint32_t)pin, HW_GPIO_CFG), cfg | HW_GPIO_CFG_OE);
  return 0;
}

int TLMM_ConfigGpio(TlmmGpioConfig word, uint32_t enable) { return TLMM_ConfigGpioGroup(enable, &word, 1); }

int TLMM_ConfigGpioGroup(uint32_t enable, const TlmmGpioConfig *words, uint32_t n) {
  if (!words_valid(words, n)) return -1;
  zelt_pimutex_guard lk(&g_lock);
  apply(enable, words, n);
  return 0;
}

int TLMM_GpioOut(TlmmGpioConfig word, uint32_t value) { return TLMM_GpioOutGroup(&word, 1, value); }

int TLMM_GpioOutGroup(const TlmmGpioConfig *words, uint32_t n, uint32_t value) {
  if (!words_valid(words, n)) return -1;
  zelt_pimutex_guard lk(&g_lock);
  // Changes the output level alone; a pin that isn't output-enabled stays that way.
  for (uint32_t i = 0; i < n; i++) drive(TLMM_GPIO_PIN(words[i]), value);
  return 0;
}

int TLMM_SetOutputEnable(TlmmGpioConfig word) { return TLMM_SetOutputEnableGroup(&word, 1); }

int TLMM_SetOutputEnableGroup(const TlmmGpioConfig *words, uint32_t n) {
  if (!words_valid(words, n)) return -1;
  zelt_pimutex_guard lk(&g_lock);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t pin = TLMM_GPIO_PIN(words[i]);
    const uint32_t cfg = hw_read32(reg(pin, HW_GPIO_CFG));
    hw_write32(reg(pin, HW_GPIO_CFG), TLMM_GPIO_DIR(words[i]) ? (cfg | HW_GPIO_CFG_OE) : (cfg & ~HW_GPIO_CFG_OE));
  }
  return 0;
}

int TLMM_SetPort(uint32_t port, uint32_t enable) {
  // Unused entries hold TLMM_PORT_EMPTY, so without this test that number would match one of them.
  if (!g_ready || port == TLMM_PORT_EMPTY) return -1;
  zelt_pimutex_guard lk(&g_lock);
  for (const TlmmPort &p : g.ports) {
    if (p.port != port) continue;
    const uint32_t addr = g.base + p.offset;
    const uint32_t value = enable ? p.enable_value : p.disable_value;
    // Merges under the mask: with register 0xF0, mask 0x0F and value 0x35 the result is 0xF0 |
    // 0x05 = 0xF5.
    hw_write32(addr, (hw_read32(addr) & ~p.mask) | (value & p.mask));
    return 0;
  }
  return -1;
}

int TLMM_SetInactiveConfig(uint32_t pin, TlmmGpioConfig word) {
  if (!valid_pin(pin)) return -1;
  zelt_pimutex_guard lk(&g_lock);
  // Stored for later: the registers change when the pin is next configured with enable 0.
  store_inactive(pin, word, true);
  return 0;
}

int TLMM_GetInactiveConfig(uint32_t pin, TlmmGpioConfig *word) {
  if (!valid_pin(pin) || !word) return -1;
  *word = inactive_word(pin);
  return 0;
}

int TLMM_GetPinActive(uint32_t pin, uint32_t *active) {
  if (!valid_pin(pin) || !active) return -1;
  *active = g.shared_pin[pin].active ? 1u : 0u;
  return 0;
}

int TLMM_GetCurrentConfig(uint32_t pin, TlmmGpioConfig *word) {
  if (!valid_pin(pin) || !word) return -1;
  // Read from the register, not from the last word written, so a change made by
  // TLMM_SetOutputEnable shows up. The output level isn't included.
  const uint32_t cfg = hw_read32(reg(pin, HW_GPIO_CFG));
  *word = TLMM_GPIO_CFG(pin, (cfg & HW_GPIO_CFG_FUNC_MASK) >> HW_GPIO_CFG_FUNC_SHIFT, (cfg & HW_GPIO_CFG_OE) ? 1u : 0u,
                        cfg & HW_GPIO_CFG_PULL_MASK, (cfg & HW_GPIO_CFG_DRIVE_MASK) >> HW_GPIO_CFG_DRIVE_SHIFT);
  return 0;
}

int TLMM_GetPinStatus(uint32_t pin, TlmmPinStatus *status) {
  if (!valid_pin(pin) || !status) return -1;
  const uint32_t cfg = hw_read32(reg(pin, HW_GPIO_CFG));
  *status = TlmmPinStatus{pin,
                          cfg & HW_GPIO_CFG_PULL_MASK,
                          (cfg & HW_GPIO_CFG_FUNC_MASK) >> HW_GPIO_CFG_FUNC_SHIFT,
                          (cfg & HW_GPIO_CFG_DRIVE_MASK) >> HW_GPIO_CFG_DRIVE_SHIFT,
                          (cfg & HW_GPIO_CFG_OE) ? 1u : 0u,
                          hw_read32(reg(pin, HW_GPIO_IO)) & HW_GPIO_IO_IN};
  return 0;
}

// Before start-up the layout is the model's own (no lock is taken, so the
// GPIO interrupt controller may read levels from interrupt context).
int TLMM_GpioIn(uint32_t pin, uint32_t *level) {
  if (!level || pin >= g.count) return -1;
  *level = hw_read32(reg(pin, HW_GPIO_IO)) & HW_GPIO_IO_IN;
  return 0;
}

}  // extern "C"
