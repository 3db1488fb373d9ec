// Work a messaging service does after its answer has gone: indications that
// must follow the response they report on, and internal AT lines, which run
// the AT parser (whose change listeners may reach the router) off the
// router thread. One host thread for the process, started on first use;
// jobs run in the order posted. Virtual time: a queued job counts as a busy
// device until it has run, so the image's waits for its result see it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "hw/host_thread.h"
#include "modem_internal.h"
#include "rtos/rtos.h"

namespace {

struct Worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
};

Worker &worker() {
  static Worker *w = [] {
    auto *nw = new Worker;  // lives for the process, as its thread does
    std::thread([nw] {
      hw_host_thread_begin("modem_defer");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> l(nw->m);
          nw->cv.wait(l, [nw] { return !nw->jobs.empty(); });
          job = std::move(nw->jobs.front());
          nw->jobs.pop_front();
        }
        job();
        rtos_device_busy(-1);
      }
    }).detach();
    return nw;
  }();
  return *w;
}

}  // namespace

namespace modem_internal {

void defer(std::function<void()> job) {
  Worker &w = worker();
  rtos_device_busy(1);
  {
    std::lock_guard<std::mutex> l(w.m);
    w.jobs.push_back(std::move(job));
  }
  w.cv.notify_one();
}

}  // namespace modem_internal
