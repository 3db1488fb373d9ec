// The ADC front driver (DDIAdc.h): its physical devices, the lookup of a
// channel by name and the serialised read.
//
// The devices are started once a boot, at its first attach (each is asked
// for its channel count then); the driver mutex, made at the same time, is
// held across a whole device read. A device that fails its start stays
// absent: its channels are not found and its reads answer 1. Every read
// that reaches a device goes into the driver's own event ring (asked, then
// answered).
#include <array>
#include <cstring>

#include "DDIAdc.h"
#include "event_ring.h"
#include "timetick.h"
#include "vadc.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// A physical ADC device as the front driver uses it.
struct PhysicalDevice {
  const char *name;
  int (*init)(void);
  int (*get_channel)(const char *name);
  uint32_t (*channel_count)(void);
  int (*read)(uint32_t channel, vadc_result *out);
};

constexpr PhysicalDevice ADC_BSP[] = {
    {"VADC", vadc_init, vadc_get_channel, vadc_get_channel_count, vadc_read_channel},
};
constexpr uint32_t kDeviceCount = sizeof ADC_BSP / sizeof ADC_BSP[0];

adc::EventRing<adc_event, ADC_EVENTS> g_events;

struct Front {
  zelt_mutex_t lock;
  bool present[kDeviceCount] = {};
  uint32_t channels[kDeviceCount] = {};
} g;

// The start belongs to one boot: the devices it found and the driver mutex
// are the boot's, and the next boot starts them again at its first attach.
struct Start {
  bool done = false;
  int32_t rc = 0;
} g_start;
zelt_lazy_pimutex g_start_lock;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_start = Start{};
  g = Front{};
});

int32_t start_once() {
  zelt_pimutex_guard once(g_start_lock.get());
  if (g_start.done) return g_start.rc;
  g_start.done = true;
  g_start.rc = [] {
    if (zelt_pimutex_init(&g.lock) != 0) return -1;
    for (uint32_t d = 0; d < kDeviceCount; d++) {
      g.present[d] = ADC_BSP[d].init() == 0;
      g.channels[d] = g.present[d] ? ADC_BSP[d].channel_count() : 0;
    }
    return 0;
  }();
  return g_start.rc;
}

// The device's statuses: 1 valid; its timeouts and stale readings (3 and
// 4) as 2 and 3; anything else invalid.
uint32_t map_status(uint32_t s) {
  switch (s) {
    case VADC_RESULT_VALID: return ADC_RESULT_VALID;
    case 3: return ADC_RESULT_TIMEOUT;
    case 4: return ADC_RESULT_STALE;
    default: return ADC_RESULT_INVALID;
  }
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(ADC_INTERFACE_VERSION, rec, len);
}

int32_t adc_get_channel(uintptr_t, uintptr_t name_word, uintptr_t len, uintptr_t out_word) {
  const auto *name = reinterpret_cast<const char *>(name_word);
  auto *out = reinterpret_cast<AdcInputPropertiesType *>(out_word);
  // The length counts the terminating zero: a name must end where it says.
  if (!name || !out || len == 0 || std::strlen(name) + 1 != len) return -1;
  for (uint32_t d = 0; d < kDeviceCount; d++) {
    if (!g.present[d]) continue;
    const int ch = ADC_BSP[d].get_channel(name);
    if (ch >= 0) {
      *out = AdcInputPropertiesType{d, (uint32_t)ch};
      return 0;
    }
  }
  return -1;
}

// One read of a present device's channel under the driver mutex, its
// status mapped and its five words copied: 0 only for a valid result.
int32_t adc_read_device(const AdcInputPropertiesType &p, AdcResultType *out) {
  vadc_result r{};
  int rc;
  {
    zelt_pimutex_guard l(&g.lock);
    rc = ADC_BSP[p.device].read(p.channel, &r);
  }
  *out = AdcResultType{map_status(r.status), r.physical, r.percent, r.microvolts, r.code, {}};
  return rc == 0 && out->status == ADC_RESULT_VALID ? 0 : -1;
}

int32_t adc_read_channel(uintptr_t, uintptr_t props_word, uintptr_t out_word, uintptr_t) {
  const auto *p = reinterpret_cast<const AdcInputPropertiesType *>(props_word);
  auto *out = reinterpret_cast<AdcResultType *>(out_word);
  if (!p || !out) return ADC_ERR_NULL;
  if (p->device >= kDeviceCount || !g.present[p->device]) return ADC_ERR_BAD_DEVICE;
  if (p->channel >= g.channels[p->device]) return ADC_ERR_BAD_CHANNEL;
  g_events.add(adc_event{ADC_EV_REQUEST, timetick_get(), p->device, p->channel, 0, {}});
  const int32_t rc = adc_read_device(*p, out);
  g_events.add(adc_event{ADC_EV_RESULT, timetick_get(), p->device, p->channel, rc, *out});
  return rc;
}

constexpr DalSlotOp kOps[] = {{ADC_SLOT_GET_CHANNEL, adc_get_channel}, {ADC_SLOT_READ_CHANNEL, adc_read_channel}};
constexpr std::array<DalOp, ADC_SLOT_COUNT> kTable = dal_driver_table<ADC_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

std::array<DalDeviceContext, 1> g_contexts;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_contexts.data()};

int32_t own_step(DalClientContext *) { return start_once(); }

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), sizeof(DalClientContext), nullptr, own_step);
}

constexpr uint32_t kIds[] = {DALDEVICEID_ADC};

}  // namespace

extern "C" const DalDriverRecord adc_dal_driver = {attach, 1, kIds};

extern "C" uint32_t adc_events(adc_event *out, uint32_t max) { return g_events.copy(out, max); }
