// A platform host thread started from a thread pinned to one host CPU (as
// the simulated core's contexts are) runs on every CPU the process started
// with but the one kept for the core, and carries its name. (On a host of
// one CPU it shares that one; the name and the placement are still
// checked.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "hw/host_thread.h"

namespace {

TEST(HostThread, BeginsOnTheProcessesCpusButTheCoresWithItsName) {
  cpu_set_t start;
  ASSERT_EQ(sched_getaffinity(0, sizeof start, &start), 0);
  const int core = hw_host_core_cpu();
  ASSERT_GE(core, 0);
  ASSERT_TRUE(CPU_ISSET(core, &start));
  cpu_set_t models = start;
  if (CPU_COUNT(&start) > 1) CPU_CLR(core, &models);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &start)) {
      CPU_SET(c, &one);
      break;
    }
  cpu_set_t inherited{}, begun{};
  char name[16] = {};
  std::thread pinned([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::thread model([&] {
      pthread_getaffinity_np(pthread_self(), sizeof inherited, &inherited);
      hw_host_thread_begin("hw_model_with_a_long_name");
      pthread_getaffinity_np(pthread_self(), sizeof begun, &begun);
      pthread_getname_np(pthread_self(), name, sizeof name);
    });
    model.join();
  });
  pinned.join();
  EXPECT_TRUE(CPU_EQUAL(&inherited, &one));
  EXPECT_TRUE(CPU_EQUAL(&begun, &models));
  EXPECT_STREQ(name, "hw_model_with_a");
}

}  // namespace
