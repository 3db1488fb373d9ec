// What the time_ipc image tests read and wait for inside the image.
#pragma once

#include "time_ipc.h"
#include "zelt.h"

namespace {

time_ipc_stats stats() {
  time_ipc_stats s{};
  time_ipc_stats_get(&s);
  return s;
}

// Waits (virtual time) until pred holds.
template <typename Pred>
bool wait_for(Pred pred, int ms = 5000) {
  for (int i = 0; i < ms / 10 && !pred(); i++) zelt_sleep(1);
  return pred();
}

}  // namespace
