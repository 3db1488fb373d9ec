// SMS push slots and their queues (ostrel_lwm2m_sms_push.h). Every slot
// operation holds the agents' mutex for its whole length; nothing in here
// calls out while holding it but the pool and the trace.
#include "ostrel_lwm2m_sms_push.h"

#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_sms_push";
constexpr char kFotaStart[] = "FOTA_START:";
constexpr uint32_t kFotaDecodedMax = 163;
constexpr uint8_t kHexEncoding = 1;

struct Item {
  Item *next;
  uint8_t *data;
  int32_t length;
  char sender[LWM2M_SMS_PUSH_NUMBER_BYTES];
};

struct Number {
  uint8_t enabled;
  char number[LWM2M_SMS_PUSH_NUMBER_BYTES];
};

struct Slot {
  uint8_t used;
  Item *head;
  uint32_t count;
  Number numbers[LWM2M_SMS_PUSH_NUMBERS];
};

Slot g_slots[LWM2M_SMS_PUSH_SLOTS];

// The slots' items lived in the last boot's heap: a new boot starts empty.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Slot &s : g_slots) s = {};
});

class Lock : public Lwm2mMutexGuard {
 public:
  explicit Lock(uint32_t line) : Lwm2mMutexGuard(kLwm2mSrc, line, ostrel_lwm2m_static_get_mutex()) {}
};

Slot *used_slot(uint8_t index) { return index < LWM2M_SMS_PUSH_SLOTS && g_slots[index].used ? &g_slots[index] : nullptr; }

void free_item(Item *i) {
  if (!i) return;
  ymra_os_free(i->data);
  ymra_os_free(i);
}

void clear_queue(Slot &s) {
  while (Item *i = s.head) {
    s.head = i->next;
    free_item(i);
  }
  s.count = 0;
}

bool hex_text(const char *t, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f') || (t[i] >= 'A' && t[i] <= 'F'))) return false;
  return true;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_sms_push_register(uint8_t *index) {
  if (!index) return -1;
  Lock l(__LINE__);
  if (!l.ok()) return -1;
  for (uint8_t i = 0; i < LWM2M_SMS_PUSH_SLOTS; i++) {
    Slot &s = g_slots[i];
    if (s.used) continue;
    clear_queue(s);
    std::memset(s.numbers, 0, sizeof s.numbers);
    s.used = 1;
    *index = i;
    return 0;
  }
  return -1;
}

int32_t ostrel_lwm2m_sms_push_add_number(uint8_t index, const char *number) {
  if (!number || std::strlen(number) >= LWM2M_SMS_PUSH_NUMBER_BYTES) {
    LWM2M_ERROR("invalid function parameters");
    return -1;
  }
  Lock l(__LINE__);
  Slot *s = l.ok() ? used_slot(index) : nullptr;
  if (!s) return -1;
  for (Number &n : s->numbers) {
    if (n.enabled) continue;
    n.enabled = 1;
    std::memcpy(n.number, number, std::strlen(number) + 1);
    return 0;
  }
  LWM2M_ERROR("sms handler or sms pool invalid");
  return -1;
}

int32_t ostrel_lwm2m_sms_push_set_numbers(uint8_t index, const char *const *numbers, uint32_t count) {
  Lock l(__LINE__);
  Slot *s = l.ok() ? used_slot(index) : nullptr;
  if (!s || (count && !numbers)) return -1;
  Number fresh[LWM2M_SMS_PUSH_NUMBERS] = {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++) {
    const char *t = numbers[i];
    if (!t || !*t || std::strlen(t) >= LWM2M_SMS_PUSH_NUMBER_BYTES) continue;
    if (n == LWM2M_SMS_PUSH_NUMBERS) {
      LWM2M_ERROR("sms handler or sms pool invalid");
      break;
    }
    fresh[n].enabled = 1;
    std::memcpy(fresh[n++].number, t, std::strlen(t) + 1);
  }
  std::memcpy(s->numbers, fresh, sizeof fresh);
  return 0;
}

int32_t ostrel_lwm2m_sms_push_number_matches(const char *number, const char *sender) {
  if (!number || !sender || !*number || !*sender) return 0;
  if (std::strcmp(number, sender) == 0) return 1;
  if (number[0] == '+' && sender[0] != '+') return std::strcmp(number + 1, sender) == 0 ? 1 : 0;
  if (sender[0] == '+' && number[0] != '+') return std::strcmp(number, sender + 1) == 0 ? 1 : 0;
  return 0;
}

int32_t ostrel_lwm2m_sms_push_match_sender(const char *sender, uint8_t *indexes, uint8_t *count) {
  if (!sender || !indexes || !count || *count == 0) {
    LWM2M_ERROR("Invalid parameters");
    return 0;
  }
  if (std::strlen(sender) > LWM2M_SMS_PUSH_NUMBER_BYTES) return 0;
  Lock l(__LINE__);
  if (!l.ok()) return 0;
  for (uint8_t i = 0; i < LWM2M_SMS_PUSH_SLOTS; i++) {
    if (!g_slots[i].used) continue;
    for (const Number &n : g_slots[i].numbers) {
      if (n.enabled && ostrel_lwm2m_sms_push_number_matches(n.number, sender)) {
        indexes[0] = i;
        *count = 1;
        return 1;
      }
    }
  }
  return 0;
}

int32_t ostrel_lwm2m_sms_push_post(uint8_t index, uint8_t format, const uint8_t *payload, int32_t length,
                                   const char *sender) {
  if (index >= LWM2M_SMS_PUSH_SLOTS || !payload || length <= 0) {
    LWM2M_ERROR("Invalid parameters");
    return -1;
  }
  if (format != LWM2M_SMS_PUSH_FORMAT_BINARY && format != LWM2M_SMS_PUSH_FORMAT_HEX) return -1;
  if (format == LWM2M_SMS_PUSH_FORMAT_HEX && !hex_text(reinterpret_cast<const char *>(payload), size_t(length) & ~size_t(1))) {
    LWM2M_ERROR("Invalid parameters");
    return -1;
  }
  Lock l(__LINE__);
  Slot *s = l.ok() ? used_slot(index) : nullptr;
  if (!s) {
    LWM2M_ERROR("Invalid parameters");
    return -1;
  }
  if (s->count >= LWM2M_SMS_PUSH_QUEUE_MAX) {
    LWM2M_ERROR("SMS push queue %d full: dropped", int(index));
    return -1;
  }
  auto *item = static_cast<Item *>(ymra_os_calloc(sizeof(Item)));
  auto *data = static_cast<uint8_t *>(ymra_os_calloc(uint32_t(length) + 1));
  if (!item || !data) {
    ymra_os_free(item);
    ymra_os_free(data);
    LWM2M_ERROR("Not enough heap memory for internal use");
    return -1;
  }
  std::memcpy(data, payload, size_t(length));
  item->data = data;
  if (format == LWM2M_SMS_PUSH_FORMAT_HEX) {
    const int32_t n = length / 2;
    for (int32_t i = 0; i < n; i++) data[i] = ostrel_lwm2m_utils_hexpair_to_byte(reinterpret_cast<char *>(data) + 2 * i);
    std::memset(data + n, 0, size_t(length - n));
    item->length = n;
  } else {
    item->length = length;
  }
  if (sender) std::strncpy(item->sender, sender, sizeof item->sender - 1);
  Item **tail = &s->head;
  while (*tail) tail = &(*tail)->next;
  *tail = item;
  s->count++;
  return 0;
}

int32_t ostrel_lwm2m_sms_push_get(uint8_t index, uint8_t *buffer, uint32_t size, char *sender, uint32_t senderSize) {
  if (!buffer) return -1;
  Item *item = nullptr;
  {
    Lock l(__LINE__);
    Slot *s = l.ok() ? used_slot(index) : nullptr;
    if (!s || !s->head) return -1;
    item = s->head;
    s->head = item->next;
    s->count--;
  }
  const uint32_t n = uint32_t(item->length) < size ? uint32_t(item->length) : size;
  std::memcpy(buffer, item->data, n);
  if (sender && senderSize) {
    std::strncpy(sender, item->sender, senderSize - 1);
    sender[senderSize - 1] = 0;
  }
  free_item(item);
  return int32_t(n);
}

uint8_t ostrel_lwm2m_sms_push_count(uint8_t index) {
  Lock l(__LINE__);
  const Slot *s = l.ok() ? used_slot(index) : nullptr;
  if (!s) return 0;
  return s->count > 255 ? 255 : uint8_t(s->count);
}

void ostrel_lwm2m_sms_push_sync_security(Lwm2mContext *context) {
  const int32_t slot = ostrel_lwm2m_sms_push_task_slot();
  Lwm2mList *list = context ? Lwm2mCore_GetSecurityList(context) : nullptr;
  if (slot < 0 || !list) return;
  char numbers[LWM2M_SMS_PUSH_NUMBERS][LWM2M_SECURITY_SMS_NUMBER_BYTES + 1] = {};
  const char *given[LWM2M_SMS_PUSH_NUMBERS] = {};
  uint32_t n = 0;
  for (Lwm2mList *p = list->next; p && p != list && n < LWM2M_SMS_PUSH_NUMBERS; p = p->next) {
    const auto *s = reinterpret_cast<const Lwm2mSecurityInfo *>(p);
    if (s->bootstrapServer || !s->smsNumber[0]) continue;
    std::memcpy(numbers[n], s->smsNumber, strnlen(s->smsNumber, sizeof s->smsNumber));
    given[n] = numbers[n];
    n++;
  }
  ostrel_lwm2m_sms_push_set_numbers(uint8_t(slot), given, n);
}

int32_t ostrel_lwm2m_sms_push_task_slot(void) {
  const uintptr_t v = ostrel_lwm2m_get_task_data(0, LWM2M_H_SMS_PUSH);
  return v >= 1 && v <= LWM2M_SMS_PUSH_SLOTS ? int32_t(v - 1) : -1;
}

int32_t ostrel_lwm2m_sms_push_is_fota_start(const char *text, uint8_t encoding, const char *expected) {
  if (!text || encoding != kHexEncoding || !expected) return 0;
  const size_t n = std::strlen(text);
  if (n % 2 || n / 2 > kFotaDecodedMax || !hex_text(text, n)) return 0;
  char decoded[kFotaDecodedMax + 1] = {};
  for (size_t i = 0; i < n / 2; i++) decoded[i] = char(ostrel_lwm2m_utils_hexpair_to_byte(text + 2 * i));
  const size_t k = sizeof kFotaStart - 1;
  return std::strncmp(decoded, kFotaStart, k) == 0 && std::strcmp(decoded + k, expected) == 0 ? 1 : 0;
}

}  // extern "C"
