// The system timer device (DalTimetick.h): one device state, set up by
// Init from the device's properties; every client shares one client
// context. The frame is reached by physical address (hw_read32).
#include "DalTimetick.h"

#include <array>
#include <cstring>

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "err.h"
#include "hw/hw.h"
#include "timetick.h"
#include "zelt.h"

namespace {

constexpr uint32_t kAccessAll = 63;
constexpr uint32_t kFreqReg = 0x10, kCvalLo = 0x20, kCvalHi = 0x24, kCtl = 0x2C;

struct Device {
  uint32_t ms_reference;
  uint32_t ms_accumulated;
  uint32_t freq;
  uint32_t stored;
  zelt_mutex_t mutex;
  bool mutex_made;
  uint32_t last_compare;
  uint32_t frame;  // 0: not mapped
  uint32_t frame_number;
  uint32_t ac_base;
  uint32_t cnt_offset, cval_offset;
  uint32_t intvect;
  ULogHandle log;
} g;

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
DalClientContext g_client;

uint32_t prop(const DALSYSPropertyHandle &h, const char *name) {
  uint32_t v = 0;
  dal_prop_get_u32_default(&h, name, &v, 0xFFFFFFFFu);
  return v;
}

uint64_t count64() {
  const uint32_t at = g.frame + g.cnt_offset;
  uint32_t hi, lo, hi2;
  do {
    hi = hw_read32(at + HW_TIMER_CNT_HI);
    lo = hw_read32(at + HW_TIMER_CNT_LO);
    hi2 = hw_read32(at + HW_TIMER_CNT_HI);
  } while (hi != hi2);
  return static_cast<uint64_t>(hi2) << 32 | lo;
}
uint32_t count32() { return hw_read32(g.frame + g.cnt_offset + HW_TIMER_CNT_LO); }
uint32_t cval(uint32_t reg) { return g.frame + g.cval_offset + reg; }

template <typename T>
T *at(uintptr_t p) { return reinterpret_cast<T *>(p); }

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  DALSYSPropertyHandle props{};
  (void)DALSYS_GetDALPropertyHandleStr(DALTIMETICK_NAME, &props);
  g.intvect = prop(props, "PENDEL_INTVECTNUM");
  const uint32_t base = prop(props, "PENDEL_BASE");
  const uint32_t ac = prop(props, "PENDEL_AC_OFFSET"), off = prop(props, "PENDEL_OFFSET");
  g.frame_number = prop(props, "PENDEL_FRAME");
  g.cnt_offset = prop(props, "PENDEL_CNT_VIRTUAL_OFFSET");
  g.cval_offset = prop(props, "PENDEL_CVAL_VIRTUAL_OFFSET");
  uintptr_t mapped = 0;
  DalDeviceHandle *hwio = nullptr;
  if (base != 0xFFFFFFFFu && DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) == 0 && hwio)
    (void)DalHWIO_MapRegionByAddress(hwio, base, &mapped);
  if (mapped) {
    g.frame = static_cast<uint32_t>(mapped) + off;
    g.ac_base = static_cast<uint32_t>(mapped) + ac;
    hw_write32(g.ac_base + 0x40 + 4 * g.frame_number, kAccessAll);
    g.freq = hw_read32(g.frame + kFreqReg);
  }
  ULogFront_RealTimeInit(&g.log, "TimeTick Log", 512, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (!g.mutex_made) {
    if (zelt_pimutex_init(&g.mutex) != 0) ERR_FATAL_AT("DalTimetick", __LINE__, 0, 0, 0);
    g.mutex_made = true;
  }
  return 0;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(DALTIMETICK_INTERFACE_VERSION, rec, len);
}
int32_t op_zero_out(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (out) *at<uint32_t>(out) = 0;
  return 0;
}
int32_t op_to32(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtToTimetick32(nullptr, static_cast<uint32_t>(v), static_cast<uint32_t>(unit), at<uint32_t>(out));
}
int32_t op_from32(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtFromTimetick32(nullptr, static_cast<uint32_t>(v), static_cast<uint32_t>(unit), at<uint32_t>(out));
}
int32_t op_to64(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtToTimetick64(nullptr, v, static_cast<uint32_t>(unit), at<uint64_t>(out));
}
int32_t op_from64(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtFromTimetick64(nullptr, v, static_cast<uint32_t>(unit), at<uint64_t>(out));
}
int32_t op_to_usec(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtToUsec(nullptr, static_cast<uint32_t>(v), static_cast<uint32_t>(unit), at<uint64_t>(out));
}
int32_t op_from_usec(uintptr_t, uintptr_t v, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtFromUsec(nullptr, v, static_cast<uint32_t>(unit), at<uint32_t>(out));
}
int32_t op_get(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (g.frame && out) *at<uint32_t>(out) = count32();
  return 0;
}
int32_t op_elapsed(uintptr_t, uintptr_t start, uintptr_t unit, uintptr_t out) {
  return Timetick_CvtFromTimetick32(nullptr, count32() - static_cast<uint32_t>(start), static_cast<uint32_t>(unit),
                                    at<uint32_t>(out));
}
int32_t op_diff(uintptr_t, uintptr_t start, uintptr_t end, uintptr_t unit_out) {
  // (start, end, unit, out): the unit and out ride in one word pair here.
  const auto *args = at<const uintptr_t>(unit_out);
  return Timetick_CvtFromTimetick32(nullptr, static_cast<uint32_t>(end - start), static_cast<uint32_t>(args[0]),
                                    at<uint32_t>(args[1]));
}
int32_t op_get64(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (g.frame && out) *at<uint64_t>(out) = count64();
  return 0;
}
int32_t op_ms(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  zelt_pimutex_guard lk(&g.mutex);
  uint32_t delta = count32() - g.ms_reference;
  const uint32_t whole = g.freq ? delta / g.freq : 0;
  if (whole) {
    delta -= whole * g.freq;
    g.ms_reference += whole * g.freq;
    g.ms_accumulated += whole * 1000;
  }
  if (out) *at<uint32_t>(out) = g.ms_accumulated + (g.freq ? static_cast<uint32_t>(uint64_t{delta} * 1000 / g.freq) : 0);
  return 0;
}
int32_t op_set_compare(uintptr_t, uintptr_t value, uintptr_t out, uintptr_t) {
  if (!g.frame) return 0;
  hw_write32(cval(kCvalLo), static_cast<uint32_t>(value));
  g.last_compare = hw_read32(cval(kCvalLo));
  if (out) *at<uint32_t>(out) = g.last_compare;
  return 0;
}
int32_t op_enable(uintptr_t, uintptr_t flag, uintptr_t, uintptr_t) {
  if (!g.frame) return 0;
  hw_write32(cval(kCtl), (hw_read32(cval(kCtl)) & 6u) | (flag & 1u));
  return 0;
}
int32_t op_freq(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (g.frame && out) *at<uint32_t>(out) = hw_read32(g.frame + kFreqReg);
  if (out) g.freq = *at<uint32_t>(out);
  return 0;
}
int32_t op_store(uintptr_t, uintptr_t v, uintptr_t, uintptr_t) {
  g.stored = static_cast<uint32_t>(v);
  return 0;
}
int32_t op_last_compare(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (out) *at<uint32_t>(out) = g.last_compare;
  return 0;
}
int32_t op_ticks_to_usec(uintptr_t, uintptr_t ticks, uintptr_t out, uintptr_t) {
  if (out) *at<uint64_t>(out) = g.freq ? static_cast<uint64_t>(ticks) * 1000000ull / g.freq : 0;
  return 0;
}
int32_t op_set_compare64(uintptr_t, uintptr_t lo, uintptr_t hi, uintptr_t out) {
  zelt_pimutex_guard lk(&g.mutex);
  if (g.frame) {
    hw_write32(cval(kCvalHi), static_cast<uint32_t>(hi));
    hw_write32(cval(kCvalLo), static_cast<uint32_t>(lo));
  }
  if (out) {
    at<uint32_t>(out)[0] = static_cast<uint32_t>(lo);
    at<uint32_t>(out)[1] = static_cast<uint32_t>(hi);
  }
  return 0;
}
int32_t op_compare64(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (g.frame && out) {
    at<uint32_t>(out)[0] = hw_read32(cval(kCvalLo));
    at<uint32_t>(out)[1] = hw_read32(cval(kCvalHi));
  }
  return 0;
}
int32_t op_intvect(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (out) *at<uint32_t>(out) = g.intvect;
  return 0;
}
int32_t op_deinit(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (g.mutex_made) zelt_pimutex_destroy(&g.mutex);
  g.mutex_made = false;
  return 0;
}

constexpr DalSlotOp kOps[] = {
    {3, op_deinit},           {4, DalStandard_Zero},    {7, DalStandard_Zero},    {9, op_zero_out},
    {10, op_to32},            {11, op_from32},          {12, op_get},             {13, op_get},
    {14, op_elapsed},         {15, op_diff},            {16, DalStandard_Zero},   {17, op_get64},
    {18, op_ms},              {19, DalStandard_Zero},   {20, op_zero_out},        {21, op_set_compare},
    {22, op_enable},          {23, op_freq},            {24, op_to64},            {25, op_from64},
    {26, op_store},           {27, op_to_usec},         {28, op_from_usec},       {29, op_last_compare},
    {30, op_ticks_to_usec},   {31, op_set_compare64},   {32, op_compare64},       {33, op_intvect}};
constexpr auto kTable = dal_driver_table<DALTIMETICK_SLOT_COUNT>(op_init, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  if (!out || id != 0 || !name || std::strncmp(name, DALTIMETICK_NAME, std::strlen(name)) != 0) return -1;
  return DalDriver_StandardAttach(DALTIMETICK_NAME, 0, out, &g_driver, kTable.data(), 0, &g_client, nullptr);
}

}  // namespace

extern "C" const DalDriverRecord daltimetick_dal_driver = {attach, 0, nullptr};
