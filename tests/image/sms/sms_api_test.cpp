// The SMS API in the booted image: requests and their events against the
// modem stand-in's short-message service, the settings of a handle, the
// indications once enabled, the bounds of what a request holds, and deinit
// refused while an answer is awaited.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "services_fixture.h"
#include "ymra_sms.h"
#include "zelt.h"

namespace {

using svctest::control;

// "hello" to +15550100002 (SMS-SUBMIT, no service centre given).
const uint8_t kSubmit[] = {0x00, 0x11, 0x00, 0x0B, 0x91, 0x51, 0x55, 0x10, 0x00, 0x00, 0xF2,
                           0x00, 0x00, 0x00, 0x05, 0xE8, 0x32, 0x9B, 0xFD, 0x06};

// The events of one handle, as the callback saw them (records copied).
struct Seen {
  struct Event {
    uint32_t id;
    uint16_t size;
    std::vector<uint8_t> record, data;
  };
  std::mutex m;
  std::vector<Event> events;

  static void cb(YMRA_SMS_HANDLE, uint32_t event, uint16_t size, void *payload, void *user) {
    auto *self = static_cast<Seen *>(user);
    Event e{event, size, {}, {}};
    if (payload) e.record.assign(static_cast<uint8_t *>(payload), static_cast<uint8_t *>(payload) + size);
    if (event == YMRA_SMS_EV_READ) {
      auto *r = static_cast<YMRA_SMS_READ_RESULT *>(payload);
      if (r->data) e.data.assign(r->data, r->data + r->length);
    } else if (event == YMRA_SMS_EV_MESSAGE) {
      auto *r = static_cast<YMRA_SMS_MESSAGE *>(payload);
      if (r->data) e.data.assign(r->data, r->data + r->length);
    } else if (event == YMRA_SMS_EV_GET_SMSC) {
      auto *r = static_cast<YMRA_SMS_SMSC_RESULT *>(payload);
      if (r->address) e.data.assign(r->address, r->address + r->length);
    }
    std::lock_guard<std::mutex> l(self->m);
    self->events.push_back(std::move(e));
  }
  // The next event (up to 10 s of kernel sleeps: the scenario runs on a
  // kernel thread, which must let the image's threads run); id 99 when
  // none came.
  Event next() {
    for (int waited = 0; waited < 10000; waited++) {
      {
        std::lock_guard<std::mutex> l(m);
        if (!events.empty()) {
          Event e = std::move(events.front());
          events.erase(events.begin());
          return e;
        }
      }
      zelt_sleep(1);
    }
    return {99, 0, {}, {}};
  }
  bool none_for(int ms) {
    zelt_sleep(ms);
    std::lock_guard<std::mutex> l(m);
    return events.empty();
  }
};

template <typename T>
T as(const Seen::Event &e) {
  T t{};
  std::memcpy(&t, e.record.data(), std::min(sizeof t, e.record.size()));
  return t;
}

TEST(SmsApi, RequestsAnswerAsEventsOverTheModemStore) {
  svctest::in_image([] {
    Seen seen;
    YMRA_SMS_HANDLE h = nullptr;
    ASSERT_EQ(ymra_sms_init(&h, Seen::cb, &seen), 1);
    ASSERT_NE(h, nullptr);

    // Write, read back, tag, list, capacity, send from storage, delete.
    ASSERT_EQ(ymra_sms_write(h, sizeof kSubmit, kSubmit), 1);
    auto e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_WRITE);
    EXPECT_EQ(as<YMRA_SMS_WRITE_RESULT>(e).result, 0);
    const uint32_t index = as<YMRA_SMS_WRITE_RESULT>(e).index;
    ASSERT_EQ(ymra_sms_read(h, index), 1);
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_READ);
    EXPECT_EQ(as<YMRA_SMS_READ_RESULT>(e).index, index);
    EXPECT_EQ(as<YMRA_SMS_READ_RESULT>(e).tag, 3);  // the write tag: not sent
    EXPECT_EQ(e.data, std::vector<uint8_t>(kSubmit, kSubmit + sizeof kSubmit));
    ASSERT_EQ(ymra_sms_set_tag(h, index, 2), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_SET_TAG);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).value, 1);
    ASSERT_EQ(ymra_sms_list(h, 2), 1);
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_LIST);
    EXPECT_EQ(as<YMRA_SMS_LIST_RESULT>(e).count, 1);
    EXPECT_EQ(as<YMRA_SMS_LIST_RESULT>(e).storage, 1);
    ASSERT_EQ(ymra_sms_get_storage_stat(h), 1);
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_STORAGE_STAT);
    EXPECT_EQ(as<YMRA_SMS_STORAGE_RESULT>(e).max_entries, 20u);
    EXPECT_EQ(as<YMRA_SMS_STORAGE_RESULT>(e).free_entries, 19u);
    ASSERT_EQ(ymra_sms_send_from_mem(h, index), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_SEND_FROM_MEM);
    EXPECT_EQ(as<YMRA_SMS_SEND_RESULT>(e).result, 0);
    EXPECT_EQ(as<YMRA_SMS_SEND_RESULT>(e).reference, 1);
    ASSERT_EQ(ymra_sms_delete(h, index), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_DELETE);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).value, 1);
    ASSERT_EQ(ymra_sms_read(h, index), 1);  // gone: a failure
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_READ);
    EXPECT_EQ(as<YMRA_SMS_READ_RESULT>(e).result, 1);

    // Storage 2 is the modem's: the next write lands there.
    EXPECT_EQ(ymra_sms_set_storage(h, 3), 0);
    ASSERT_EQ(ymra_sms_set_storage(h, 2), 1);
    ASSERT_EQ(ymra_sms_write(h, sizeof kSubmit, kSubmit), 1);
    EXPECT_EQ(seen.next().id, YMRA_SMS_EV_WRITE);
    EXPECT_NE(control("modem sms show").find("\"store\":[[],[{\"index\":0,\"tag\":3,"), std::string::npos)
        << control("modem sms show");

    // The service centre, set and read back.
    ASSERT_EQ(ymra_sms_set_smsc(h, "+4477001122"), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_SET_SMSC);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).value, 1);
    ASSERT_EQ(ymra_sms_get_smsc(h), 1);
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_GET_SMSC);
    EXPECT_EQ(std::string(as<YMRA_SMS_SMSC_RESULT>(e).type, 3), "145");
    EXPECT_EQ(as<YMRA_SMS_SMSC_RESULT>(e).length, 12);
    EXPECT_STREQ(reinterpret_cast<const char *>(e.data.data()), "+4477001122");

    // Routes: one set, a class without a route leaves the outputs alone.
    ASSERT_EQ(ymra_sms_set_route(h, 1, 2, 1), 1);
    uint32_t storage = 77, action = 77;
    ASSERT_EQ(ymra_sms_get_route(h, 1, &storage, &action), 1);
    EXPECT_EQ(storage, 2u);
    EXPECT_EQ(action, 1u);
    storage = action = 77;
    ASSERT_EQ(ymra_sms_get_route(h, 3, &storage, &action), 1);
    EXPECT_EQ(storage, 77u);
    EXPECT_EQ(action, 77u);

    // Unsupported (result 1, error 94): event 1 with code 2 and no reference.
    EXPECT_EQ(control("modem sms unsupported 32"), "{\"ok\":true}");
    ASSERT_EQ(ymra_sms_send(h, sizeof kSubmit, kSubmit), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_SEND);
    EXPECT_EQ(as<YMRA_SMS_SEND_RESULT>(e).result, 2);
    EXPECT_EQ(as<YMRA_SMS_SEND_RESULT>(e).reference, 1);  // the earlier send's, not rewritten
    EXPECT_EQ(control("modem sms unsupported none"), "{\"ok\":true}");
    EXPECT_TRUE(seen.none_for(100));
    EXPECT_EQ(ymra_sms_deinit(h), 1);
    EXPECT_EQ(ymra_sms_read(h, 0), 0);  // closed
  });
}

TEST(SmsApi, SettingsBoundsAndRefusedDeinit) {
  svctest::in_image([] {
    Seen seen;
    YMRA_SMS_HANDLE h = nullptr;
    EXPECT_EQ(ymra_sms_init(&h, nullptr, &seen), 0);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(ymra_sms_init(&h, Seen::cb, &seen), 1);
    uint32_t v = 9;
    // Item 4 with 4 is out of range and keeps the tag; 9 does nothing.
    EXPECT_EQ(ymra_sms_conf(h, 4, 4, nullptr), 0);
    EXPECT_EQ(ymra_sms_conf(h, 5, 0, &v), 1);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(ymra_sms_conf(h, 9, 0, nullptr), 1);
    EXPECT_EQ(ymra_sms_conf(h, 1, 0, nullptr), 0);  // a read without a place
    EXPECT_EQ(ymra_sms_conf(h, 0, 2, nullptr), 0);
    EXPECT_EQ(ymra_sms_conf(h, 4, 0, nullptr), 1);  // write tag 0: read
    ASSERT_EQ(ymra_sms_write(h, sizeof kSubmit, kSubmit), 1);
    EXPECT_EQ(seen.next().id, YMRA_SMS_EV_WRITE);
    EXPECT_NE(control("modem sms show").find("{\"index\":0,\"tag\":0,"), std::string::npos);

    // What a request cannot hold is refused before anything is sent.
    std::vector<uint8_t> big(YMRA_SMS_SEND_MAX + 1, 0);
    EXPECT_EQ(ymra_sms_send(h, (uint32_t)big.size(), big.data()), -1);
    EXPECT_EQ(ymra_sms_write(h, YMRA_SMS_WRITE_MAX + 1, big.data()), -1);
    EXPECT_EQ(ymra_sms_set_smsc(h, "+1234567890123456789012"), -1);
    EXPECT_EQ(ymra_sms_set_smsc(h, nullptr), -1);
    EXPECT_EQ(ymra_sms_get_route(h, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(seen.none_for(100));

    // Indications: none before they are enabled; a routed message of 10
    // bytes is 11 with its leading 0; notices are their word + 1.
    EXPECT_EQ(control("modem sms deliver 00112233445566778899"), "{\"ok\":true}");
    EXPECT_TRUE(seen.none_for(200));
    EXPECT_EQ(ymra_sms_enable_ind(h, 11, 1), 0);
    ASSERT_EQ(ymra_sms_enable_ind(h, YMRA_SMS_EV_MESSAGE, 5), 1);
    ASSERT_EQ(ymra_sms_enable_ind(h, YMRA_SMS_EV_TRANSPORT, 1), 1);
    EXPECT_EQ(control("modem sms deliver 00112233445566778899"), "{\"ok\":true}");
    auto e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_MESSAGE);
    const auto m = as<YMRA_SMS_MESSAGE>(e);
    EXPECT_EQ(m.length, 11);
    EXPECT_EQ(m.storage, 0);
    EXPECT_EQ(m.index, 0xFFFFFFFFu);
    EXPECT_EQ(m.gw_mode, 1);
    ASSERT_EQ(e.data.size(), 11u);
    EXPECT_EQ(e.data[0], 0);
    EXPECT_EQ(e.data[1], 0x00);
    EXPECT_EQ(e.data[10], 0x99);
    // Its acknowledgement, and one of a transaction that waits for none.
    ASSERT_EQ(ymra_sms_send_ack(h, 1, m.transaction_id, 0, 0), 1);
    e = seen.next();
    EXPECT_EQ(e.id, YMRA_SMS_EV_ACK);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).result, 0);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).value, 0);
    ASSERT_EQ(ymra_sms_send_ack(h, 0, m.transaction_id, 41, 42), 1);
    e = seen.next();
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).result, 1);
    EXPECT_EQ(as<YMRA_SMS_CODE_RESULT>(e).value, 2);  // the modem's cause 1, + 1
    EXPECT_EQ(control("modem sms store 1 " + std::string("0011000B915155100000F2000000") + "05E8329BFD06"),
              "{\"ok\":true,\"index\":0}");
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_MESSAGE);
    EXPECT_EQ(as<YMRA_SMS_MESSAGE>(e).storage, 2);
    EXPECT_EQ(as<YMRA_SMS_MESSAGE>(e).index, 0u);
    EXPECT_EQ(as<YMRA_SMS_MESSAGE>(e).length, 0);
    EXPECT_EQ(control("modem sms nwreg 4"), "{\"ok\":true}");
    e = seen.next();
    ASSERT_EQ(e.id, YMRA_SMS_EV_TRANSPORT);
    EXPECT_EQ(e.record, std::vector<uint8_t>({0, 0, 5}));
    ASSERT_EQ(ymra_sms_enable_ind(h, YMRA_SMS_EV_MESSAGE, 0), 1);
    EXPECT_EQ(control("modem sms deliver 00112233445566778899"), "{\"ok\":true}");
    EXPECT_TRUE(seen.none_for(200));

    // A read the modem leaves unanswered keeps the handle open.
    EXPECT_EQ(control("modem sms hold 34"), "{\"ok\":true}");
    ASSERT_EQ(ymra_sms_read(h, 0), 1);
    EXPECT_EQ(ymra_sms_deinit(h), 0);
    EXPECT_EQ(ymra_sms_set_storage(h, 1), 1);  // still open
    // The answer to a later request shows the modem has taken (and held)
    // the read, so no answer to it can come after this scenario ends.
    ASSERT_EQ(ymra_sms_get_storage_stat(h), 1);
    EXPECT_EQ(seen.next().id, YMRA_SMS_EV_STORAGE_STAT);
    EXPECT_EQ(control("modem sms hold none"), "{\"ok\":true}");
  });
}

// Handles closed while their messages are on the way: each round sends
// messages and closes the handle at once, so deliveries meet the deinit;
// none meets a freed handle (the sanitizer build would stop at one), and
// every handle closes once its deliveries are over.
TEST(SmsApi, HandlesCloseWhileMessagesArrive) {
  svctest::in_image([] {
    size_t delivered = 0;
    for (int round = 0; round < 30; round++) {
      Seen seen;
      YMRA_SMS_HANDLE h = nullptr;
      ASSERT_EQ(ymra_sms_init(&h, Seen::cb, &seen), 1);
      ASSERT_EQ(ymra_sms_enable_ind(h, YMRA_SMS_EV_MESSAGE, 1), 1);
      for (int i = 0; i < 3; i++) control("modem sms deliver 00112233445566778899");
      zelt_sleep(round % 3);
      int closed = 0;
      for (int tries = 0; tries < 1000 && closed != 1; tries++) {
        closed = ymra_sms_deinit(h);
        if (closed != 1) zelt_sleep(1);
      }
      ASSERT_EQ(closed, 1) << "round " << round;
      std::lock_guard<std::mutex> l(seen.m);
      delivered += seen.events.size();
    }
    EXPECT_GT(delivered, 0u);  // messages did arrive while handles came and went
  });
}

}  // namespace
