// A client of the access point in the booted image: a callback slot whose
// answers and reports are kept in order, each with the virtual time it
// came at, and waited for with a bound on the host clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tembo.h"
#include "timetick.h"
#include "zelt.h"

namespace tembotest {

struct Message {
  uint32_t msg;
  tembo_resp r;
  uint64_t at; // counter ticks
};

class Client {
 public:
  Client() {
    zelt_pimutex_init(&m_);
    slot_ = tembo_client_register(on_message, this);
  }
  ~Client() {
    if (slot_ >= 0) tembo_client_unregister(slot_);
    zelt_pimutex_destroy(&m_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  int slot() const { return slot_; }

  // Posts a request and waits for its answer (the response id).
  tembo_resp ask(uint32_t cmd, uint32_t rsp, uint32_t value = 0, uint32_t handle = TEMBO_HANDLE) {
    size_t from = count();
    EXPECT_EQ(tembo_request(cmd, handle, slot_, value), 0);
    Message got{};
    EXPECT_TRUE(wait_for([&](const Message &m) { return m.msg == rsp; }, from, &got)) << "no answer " << rsp;
    return got.r;
  }
  // Waits for a message from index `from` on that satisfies pred; its
  // index + 1 goes to *next when given.
  bool wait_for(const std::function<bool(const Message &)> &pred, size_t from, Message *out = nullptr,
                size_t *next = nullptr, int host_seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(host_seconds);
    for (;;) {
      {
        zelt_pimutex_guard g(m_);
        for (size_t i = from; i < got_.size(); i++)
          if (pred(got_[i])) {
            if (out) *out = got_[i];
            if (next) *next = i + 1;
            return true;
          }
      }
      if (std::chrono::steady_clock::now() > end) return false;
      zelt_sleep(1);
    }
  }
  bool wait_code(uint8_t code, size_t from, Message *out = nullptr, size_t *next = nullptr) {
    return wait_for([&](const Message &m) { return (m.msg == TEMBO_MSG_CODE || m.msg == TEMBO_MSG_DOWN_RESULT) && m.r.code == code; },
                    from, out, next);
  }
  size_t count() {
    zelt_pimutex_guard g(m_);
    return got_.size();
  }
  std::vector<Message> all() {
    zelt_pimutex_guard g(m_);
    return got_;
  }

 private:
  static void on_message(uint32_t msg, const tembo_resp *r, void *data) {
    auto *c = static_cast<Client *>(data);
    zelt_pimutex_guard g(c->m_);
    c->got_.push_back(Message{msg, *r, timetick_get()});
  }
  zelt_mutex_t m_;
  int slot_ = -1;
  std::vector<Message> got_;
};

// Waits (host clock bound) until pred holds of the service's status.
inline bool wait_status(const std::function<bool(const tembo_status &)> &pred, int host_seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(host_seconds);
  for (;;) {
    tembo_status s{};
    tembo_status_get(&s);
    if (pred(s)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    zelt_sleep(1);
  }
}

}  // namespace tembotest
