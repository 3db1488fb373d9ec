// The watchdog service in the booted image on virtual time: what a client's
// timeout becomes, a client that stops reporting named in the fatal error,
// the sixteenth client, the pause around low-power modes and a held "dog"
// task ended by the bark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "HALdog.h"
#include "dog.h"
#include "err.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "in_process_image.h"
#include "rtos/rtos.h"
#include "timetick.h"
#include "zelt.h"

namespace {

// More urgent than "dog" (10): while the scenario holds the CPU the dog
// task cannot pet.
constexpr unsigned kAboveDog = 5;

hw_watchdog_state wd() {
  hw_watchdog_state s{};
  hw_watchdog_state_get(&s);
  return s;
}

// The start-up table runs "dog_init" and the task "dog"; a scenario waits
// until the task has programmed the hardware and armed its timers.
void start_dog() {
  for (int i = 0; i < 500 && wd().bark_time == 0; i++) zelt_sleep(1);
  ASSERT_EQ(wd().bark_time, HALDOG_BARK_TIME);
}

dog_client_view client(uint32_t slot) {
  dog_client_view v{};
  dog_client_get(slot, &v);
  return v;
}

// The image's own clients (the diagnostic forwarding tasks, "time_ipc")
// hold slots of their own: a scenario's client is found by its id.
uint32_t slot_of_id(int32_t id) {
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS; i++)
    if (client(i).client_id == id) return i;
  return DOG_MAX_CLIENTS;
}

uint32_t free_slots() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS; i++) n += client(i).client_id == -1;
  return n;
}

// Holds the CPU for `ms` of virtual time in 10 ms busy-waits, giving the
// watchdog model's host-side watch a moment after each to see the count;
// the relinquish is the scheduling point where pending interrupts run.
void hold_cpu(unsigned ms) {
  for (unsigned i = 0; i < ms / 10; i++) {
    busywait_us(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    rtos_thread_relinquish();
  }
}

TEST(DogImage, TimeoutsBecomeWholeSecondsAndReportingClientsLive) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    start_dog();
    struct Row {
      uint32_t timeout_ms;
      int32_t seconds;
      uint32_t period_ms;
    };
    const Row rows[] = {{1400, 1, 125}, {400, 0, 0}, {2000, 2, 485}, {10000, 10, 1250}, {60000, 60, 5045}};
    uint32_t handles[std::size(rows)];
    for (uint32_t i = 0; i < std::size(rows); i++) {
      handles[i] = dog_register(100 + i, rows[i].timeout_ms, 0);
      const dog_client_view v = client(slot_of_id((int32_t)(100 + i)));
      EXPECT_EQ(v.timeout, rows[i].seconds) << rows[i].timeout_ms;
      EXPECT_EQ(v.client_id, (int32_t)(100 + i));
      EXPECT_STREQ(v.name, "test_scenario");
      EXPECT_EQ(dog_get_report_period(handles[i]), rows[i].period_ms) << rows[i].timeout_ms;
    }
    // The same id again: the same record and handle, with the new timeout.
    EXPECT_EQ(dog_register(102, 3000, 0), handles[2]);
    EXPECT_EQ(client(slot_of_id(102)).timeout, 3);
    EXPECT_EQ(dog_register(102, 2000, 0), handles[2]);
    // Bad handles are ignored by the report and the deregistration.
    diag_slot_rewind(0);
    dog_deregister(0x12345678u);

    // The 1 s and 2 s clients keep reporting across 6 s; the 400 ms one is
    // never checked. The dog task pets all along.
    const uint32_t kicks = wd().kicks;
    for (int ms = 0; ms < 6000; ms += 100) {
      diag_slot_rewind(handles[0]);
      diag_slot_rewind(handles[2]);
      zelt_sleep(10);
    }
    EXPECT_GE(wd().kicks, kicks + 50);
    EXPECT_EQ(wd().barks, 0u);
    for (uint32_t h : handles) dog_deregister(h);
    EXPECT_EQ(slot_of_id(100), DOG_MAX_CLIENTS);
  }));
}

TEST(DogImage, AClientThatStopsReportingIsNamedInTheFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          start_dog();
          dog_register(7, 400, 0);  // never checked
          const uint32_t h = dog_register(8, 2000, 0);
          for (int i = 0; i < 5; i++) {
            diag_slot_rewind(h);
            zelt_sleep(50);
          }
          zelt_sleep(4000);  // named 2 to 3 s after the last report
          std::fprintf(stderr, "still running\n");
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "ERR_FATAL dog:103 Watchdog detects starvation of task test_scenario, slot [0-9]+");
}

TEST(DogImage, TheSixteenthClientIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          start_dog();
          for (uint32_t id = 0, n = free_slots(); id < n; id++) dog_register(id, 60000, 0);
          std::fprintf(stderr, "fifteen registered: %u free\n", (unsigned)free_slots());
          dog_register(DOG_MAX_CLIENTS, 60000, 0);
          std::fprintf(stderr, "sixteenth registered\n");
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "fifteen registered: 0 free(.|\n)*ERR_FATAL dog:101 ");
}

// A client blocked in its wait for work is not checked and does not keep
// the idle core petting; once woken it is checked again, so when it then
// stops reporting it is named.
zelt_signal_t g_wake;

void waiting_client(void *) {
  const uint32_t h = dog_register(9, 2000, 0);
  dog_set_waiting(h, 1);
  zelt_signal_wait(&g_wake, 1, ZELT_SIGNAL_ANY);
  dog_set_waiting(h, 0);
  std::fprintf(stderr, "woken\n");
  zelt_sleep(60000);  // blocked outside the bracket: stops reporting
}

TEST(DogImage, AClientWaitingForWorkRestsAndIsCheckedOnceWoken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::run_in_process_image([] {
          start_dog();
          zelt_signal_init(&g_wake);
          zelt_thread_attr_t a;
          zelt_thread_attr_init(&a);
          zelt_thread_attr_set_name(&a, "waiting_client");
          zelt_thread_attr_set_priority(&a, 100);
          zelt_thread_attr_set_stack_size(&a, 4096);
          zelt_thread_t t = nullptr;
          if (zelt_thread_create(&t, &a, waiting_client, nullptr) != 0) std::fprintf(stderr, "no thread\n");
          zelt_sleep(500);
          // Every wake-up of the idle core (a stand-in's host thread waking
          // it, at times many at one instant of virtual time) passes the
          // low-power hooks, each with one kick and one enable write: the
          // dog task's own pets are the kicks beyond those writes.
          const auto pets = [] { return wd().kicks - wd().enable_writes; };
          const uint32_t before = pets();
          zelt_sleep(10000);  // five timeouts; an idle image rests the pet
          std::fprintf(stderr, "rested: %s\n", pets() - before < 20 ? "yes" : "no");
          zelt_signal_set(&g_wake, 1);
          zelt_sleep(5000);
          std::fprintf(stderr, "still running\n");
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "rested: yes\n(.|\n)*woken\n(.|\n)*ERR_FATAL dog:103 Watchdog detects starvation of task waiting_client");
}

TEST(DogImage, PausedHardwareNeitherBarksNorBitesAndResumePetsAgain) {
  testsupport::InProcessImageOptions opt;
  opt.scenario_priority = kAboveDog;
  EXPECT_EQ(0, testsupport::run_in_process_image(
                   [] {
                     start_dog();
                     dog_hw_set_paused(1);
                     EXPECT_EQ(wd().enable, 0u);
                     hold_cpu(1000);
                     zelt_sleep(100);  // a second without pets, the task idle too
                     EXPECT_EQ(wd().barks, 0u);
                     EXPECT_EQ(wd().bites, 0u);
                     dog_hw_set_paused(0);
                     EXPECT_EQ(wd().enable, 1u);
                     EXPECT_EQ(wd().bite_time, HALDOG_BITE_TIME);
                     const uint32_t kicks = wd().kicks;
                     zelt_sleep(250);
                     EXPECT_GE(wd().kicks, kicks + 2);
                   },
                   opt));
}

TEST(DogImage, AHeldDogTaskEndsThroughTheBark) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        testsupport::InProcessImageOptions opt;
        opt.scenario_priority = kAboveDog;
        testsupport::run_in_process_image(
            [] {
              start_dog();
              hold_cpu(2000);
            },
            opt);
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL dog:105 Watchdog bark");
}

}  // namespace
