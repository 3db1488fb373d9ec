// The packet bridge's links: one record per data link, one host thread per
// link that has a backend.
//
// A link record (state, backend, outbound queue, counters, busy flag) is
// under its own mutex, a leaf: the backend, the transport's Receiver, the
// state listener and hw_device_busy are all called with it released. The
// backend itself is touched only by the link's thread (see modem_net.h):
// the control thread's calls (info, a backend's own command) are posted to
// that thread and waited for.
//
// The thread's loop: wait (poll) on the backend's descriptors and the
// link's wake descriptor; hand the queued packets of the module to the
// backend; let the backend serve what is ready. A backend that sends apart
// (Backend::sends_apart) gets the module's packets from a second thread
// of the link, the sender (send_loop), and the link's thread only serves
// the host's side. The busy flag is held from the moment a packet of the
// module is queued until the queue is empty, nothing is being sent and the
// answer grace (kHostAnswerGraceMs) after the last send has passed.
#include "modem/modem_net.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "hw/host_mutex.h"
#include "hw/host_thread.h"
#include "hw/hw.h"
#include "modem_net_impair.h"

namespace modem_net {
namespace {

using Clock = std::chrono::steady_clock;

// Sent packets' vectors kept per link for reuse: a burst's worth, not the
// whole queue's (whose peak the process would then hold for good).
constexpr size_t kSparePackets = 32;

struct Link final : LinkPort {
  int n = 0;
  HostMutex m;  // spins before it sleeps: the core takes it for every packet
  std::string spec = "none";
  std::unique_ptr<Backend> backend;  // null for "none"
  bool up = false;
  bool running = false;
  std::deque<std::vector<uint8_t>> outbound;  // bounded by kOutboundQueuePackets
  // Its length, kept with it under m, for outbound_room's look without
  // the lock.
  std::atomic<size_t> outbound_size{0};
  // Packet vectors the link's thread sent, kept with their capacity for
  // the next packets of the module (no allocation per packet).
  std::vector<std::vector<uint8_t>> spare;
  Stats st;
  bool busy_held = false;
  Clock::time_point grace_until{};
  size_t pass_drops = 0;  // the backend dropped this many of the pass's packets
  // "net impair": up is the module's way out, down the way in. Held
  // packets keep the link busy, so the module's clock waits for them.
  Impairment imp_up, imp_down;
  // imp_down.on(), kept with it under m: deliver looks without the lock,
  // so the host's packets of an unimpaired link take no lock on the way.
  std::atomic<bool> down_impaired{false};
  std::deque<std::function<void()>> calls;  // from the control thread, run on the link's thread
  std::condition_variable_any calls_done;
  int wake_fd = -1;
  // The link's thread is in (or on its way into) its poll: a packet queued
  // by from_module must write wake_fd. While it is awake it takes the
  // queue before polling again, and the write (a host system call on the
  // module's side of the bridge) is spared.
  bool asleep = false;
  // Set by from_module after it queued a packet (and cleared with the
  // queue taken, under m), so the link's threads can look for the
  // module's packets without the lock while they watch: a hint only.
  std::atomic<bool> queued{false};
  std::atomic<bool> quit{false};
  std::thread thread;
  // The sender of a backend that sends apart: it takes the queue, and
  // from_module notifies send_cv while it sleeps.
  bool apart = false;
  std::thread sender;
  std::condition_variable_any send_cv;
  bool sender_asleep = false;
  bool sending = false;  // the sender holds packets taken from the queue

  int index() const override { return n; }
  bool deliver(const uint8_t *packet, size_t size) override;
  void drop_outbound(size_t size) override {
    std::lock_guard g(m);
    st.tx_drops++;
    st.tx_packets--;
    st.tx_bytes -= size;
    pass_drops++;
  }
  void wake() {
    const uint64_t one = 1;
    if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {
      // A full eventfd counter already means "wake"; nothing is lost.
    }
  }
  void serve();
  void watch(std::vector<pollfd> &fds);
  void send_loop();
  // Hands batch to the backend and starts the answer grace (m not held).
  void send_batch(std::vector<std::vector<uint8_t>> &batch);
  // send_batch's parts: under m the count before the backend sees the
  // batch and the grace and the vectors' return after; between them,
  // without it, the backend's sends.
  void count_batch(const std::vector<std::vector<uint8_t>> &batch);
  void hand_over(const std::vector<std::vector<uint8_t>> &batch) {
    for (const auto &p : batch) backend->send(p.data(), p.size());
    backend->flush();
  }
  void batch_sent(std::vector<std::vector<uint8_t>> &batch);
  // Under m: the module's queued packets (and the outbound impairment's
  // due ones) into batch, through the impairment; the queue left empty.
  void take_outbound(Clock::time_point now, std::vector<std::vector<uint8_t>> &batch) {
    imp_up.due(now, batch);
    while (!outbound.empty()) {
      imp_up.push(std::move(outbound.front()), now, batch);
      outbound.pop_front();
    }
    outbound_size.store(0, std::memory_order_relaxed);
    queued.store(false, std::memory_order_relaxed);
  }
  void clear_outbound() {
    outbound.clear();
    outbound_size.store(0, std::memory_order_relaxed);
  }
  void run_calls() {
    std::unique_lock g(m);
    while (!calls.empty()) {
      std::function<void()> fn = std::move(calls.front());
      calls.pop_front();
      g.unlock();
      fn();
      g.lock();
    }
    calls_done.notify_all();
  }
  // Runs fn on the link's thread and waits for it; false when the link's
  // thread is not running.
  bool call(std::function<void()> fn) {
    std::unique_lock g(m);
    if (!running) return false;
    bool done = false;
    calls.push_back([&] {
      fn();
      std::lock_guard d(m);
      done = true;
    });
    g.unlock();
    wake();
    g.lock();
    calls_done.wait(g, [&] { return done || !running; });
    return done;
  }
};

// Lives for the process: the image may end (a reset, a power-off) with the
// links' threads still serving, and nothing may tear them down under them.
std::array<Link, kLinkCount> &g_links = *new std::array<Link, kLinkCount>;

struct Hooks {
  std::mutex m;
  Receiver receiver[kLinkCount] = {};
  void *receiver_ctx[kLinkCount] = {};
  Receiver claim[kLinkCount] = {};  // a dial-up call's, over receiver
  void *claim_ctx[kLinkCount] = {};
  // Deliveries running outside the lock: release_link waits them out.
  int in_flight[kLinkCount] = {};
  std::condition_variable idle;
  BatchHook batch[kLinkCount] = {};
  void *batch_ctx[kLinkCount] = {};
  StateListener listener = nullptr;
  void *listener_ctx = nullptr;
};
Hooks g_hooks;

bool valid(int link) { return link >= 0 && link < kLinkCount; }

void notify_state(Link &l, bool up) {
  AddressPlan plan;
  {
    std::lock_guard g(l.m);
    if (l.backend) plan = l.backend->plan();
  }
  StateListener fn;
  void *ctx;
  {
    std::lock_guard g(g_hooks.m);
    fn = g_hooks.listener;
    ctx = g_hooks.listener_ctx;
  }
  if (fn) fn(ctx, l.n, up, plan);
}

// Host to module: counted here whoever the caller (a backend or inject).
bool to_module(Link &l, const uint8_t *packet, size_t size) {
  // Counted before the module can see it (taken back when refused), in
  // the same hold as the check: one take of the link's lock per packet.
  {
    std::lock_guard g(l.m);
    if (!l.up || size == 0 || size > kMaxPacketBytes) {
      l.st.rx_drops++;
      return false;
    }
    l.st.rx_packets++;
    l.st.rx_bytes += size;
  }
  Receiver fn;
  void *ctx;
  bool claimed;
  {
    std::lock_guard g(g_hooks.m);
    claimed = g_hooks.claim[l.n] != nullptr;
    fn = claimed ? g_hooks.claim[l.n] : g_hooks.receiver[l.n];
    ctx = claimed ? g_hooks.claim_ctx[l.n] : g_hooks.receiver_ctx[l.n];
    if (claimed) g_hooks.in_flight[l.n]++;
  }
  const bool taken = fn != nullptr && fn(ctx, l.n, packet, size);
  if (claimed) {
    std::lock_guard g(g_hooks.m);
    if (--g_hooks.in_flight[l.n] == 0) g_hooks.idle.notify_all();
  }
  if (!taken) {
    std::lock_guard g(l.m);
    l.st.rx_packets--;
    l.st.rx_bytes -= size;
    l.st.rx_drops++;
  }
  return taken;
}

bool Link::deliver(const uint8_t *packet, size_t size) {
  if (!down_impaired.load(std::memory_order_acquire)) return to_module(*this, packet, size);
  std::vector<Impairment::Packet> now;
  bool take_busy = false, impaired = false;
  {
    std::lock_guard g(m);
    impaired = imp_down.on();
    if (impaired) {
      imp_down.push(Impairment::Packet(packet, packet + size), Clock::now(), now);
      if (imp_down.holding() && !busy_held) busy_held = take_busy = true;
    }
  }
  if (take_busy) hw_device_busy(+1);
  if (!impaired) return to_module(*this, packet, size);
  for (const auto &p : now) to_module(*this, p.data(), p.size());
  return true;
}

void Link::serve() {
  char name[16];
  std::snprintf(name, sizeof name, "modem_net%d", n);
  hw_host_thread_begin(name);
  std::vector<pollfd> fds;
  std::vector<std::vector<uint8_t>> batch;
  bool busy_pass = false;
  while (!quit.load()) {
    if (busy_pass) watch(fds);
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    int timeout = -1;
    backend->poll_fill(fds, timeout);
    {
      std::lock_guard g(m);
      if (busy_held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_until - Clock::now()).count();
        const int grace = static_cast<int>(std::max<long long>(left, 0) + 1);
        timeout = timeout < 0 ? grace : std::min(timeout, grace);
      }
      for (const Impairment *imp : {&imp_up, &imp_down}) {
        if (apart && imp == &imp_up) continue;  // the sender's
        const int t = imp->next_ms(Clock::now());
        if (t >= 0) timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      if (!apart && !outbound.empty()) timeout = 0;
      asleep = true;
    }
    const int polled = poll(fds.data(), fds.size(), timeout);
    busy_pass = polled > 0;
    if (polled < 0 && errno != EINTR) {
      std::lock_guard g(m);
      asleep = false;
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      if (read(wake_fd, &v, sizeof v) < 0) {
        // Drained by an earlier read; the queue below is what counts.
      }
    }
    if (quit.load()) {
      std::lock_guard g(m);
      asleep = false;
      break;
    }
    batch.clear();
    std::vector<std::vector<uint8_t>> inbound;
    bool calls_waiting;
    // One take of the lock for the pass's intake: awake again, the
    // module's queue, the due impaired packets, and the count of what goes
    // to the backend (before it sees them: an answer may come back from
    // inside send, a peer in the process answers at once).
    {
      std::lock_guard g(m);
      asleep = false;
      calls_waiting = !calls.empty();
      const Clock::time_point now = Clock::now();
      if (!apart) {
        take_outbound(now, batch);
        busy_pass = busy_pass || !batch.empty();
      }
      imp_down.due(now, inbound);
    }
    if (calls_waiting) run_calls();
    // What the host had ready goes to the module as one batch (the
    // inbound impairment's due packets, then the backend's), after the
    // module's own packets have left.
    if (!batch.empty()) send_batch(batch);
    BatchHook hook;
    void *hook_ctx;
    {
      std::lock_guard g(g_hooks.m);
      hook = g_hooks.batch[n];
      hook_ctx = g_hooks.batch_ctx[n];
    }
    if (hook) hook(hook_ctx, n, true);
    for (const auto &p : inbound) to_module(*this, p.data(), p.size());
    backend->poll_serve(fds);
    if (hook) hook(hook_ctx, n, false);
    bool release = false;
    {
      std::lock_guard g(m);
      if (busy_held && outbound.empty() && !sending && !imp_up.holding() && !imp_down.holding() &&
          Clock::now() >= grace_until) {
        busy_held = false;
        release = true;
      }
    }
    if (release) hw_device_busy(-1);
  }
  bool release = false;
  {
    std::lock_guard g(m);
    release = busy_held;
    busy_held = false;
    clear_outbound();
    imp_up.clear();
    imp_down.clear();
  }
  if (release) hw_device_busy(-1);
}

// After a pass that had work, the thread watches a while (kWatch) for the
// next packet either way before it sleeps in poll: the module's next packet
// of a burst then needs no write of the wake descriptor (a host system
// call on the simulated core's time), and neither side waits for the
// host's wake-up of a sleeping thread. An idle link never watches. The
// watch gives way to any other thread ready on its CPU between probes: on a
// loaded host the Linux peer's sender was put on the link thread's CPU (its
// waker's) and waited out every watch there, while the module waited for
// its segments (bulk TCP upload a fifth to a third slower with 14 busy
// loops on 15 CPUs).
constexpr auto kWatch = std::chrono::microseconds(50);

// Watches for up to kWatch until seen() (read between pauses) or probe()
// (after each yield) says there is work; true when one did.
template <typename Seen, typename Probe>
bool watch_for(Seen seen, Probe probe) {
  const Clock::time_point end = Clock::now() + kWatch;
  do {
    for (int i = 0; i < 64; i++) {
      if (seen()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    sched_yield();
    if (probe()) return true;
  } while (Clock::now() < end);
  return false;
}

// It probes the last pass's descriptors in place: the loop fills them anew
// after the watch, so their results may be overwritten.
void Link::watch(std::vector<pollfd> &fds) {
  if (fds.empty()) return;
  if (!apart) {
    std::lock_guard g(m);
    if (!outbound.empty()) return;
  }
  watch_for([&] { return (!apart && queued.load(std::memory_order_relaxed)) || quit.load(std::memory_order_relaxed); },
            [&] {
              for (pollfd &p : fds) p.revents = 0;
              return poll(fds.data(), fds.size(), 0) > 0;
            });
}

void Link::count_batch(const std::vector<std::vector<uint8_t>> &batch) {
  for (const auto &p : batch) {
    st.tx_packets++;
    st.tx_bytes += p.size();
  }
  pass_drops = 0;
}

void Link::batch_sent(std::vector<std::vector<uint8_t>> &batch) {
  // Counted only by the backend's drop_outbound, on the sending thread.
  if (pass_drops < batch.size()) grace_until = Clock::now() + std::chrono::milliseconds(kHostAnswerGraceMs);
  for (auto &p : batch)
    if (spare.size() < kSparePackets) spare.push_back(std::move(p));
  batch.clear();
}

void Link::send_batch(std::vector<std::vector<uint8_t>> &batch) {
  {
    std::lock_guard g(m);
    count_batch(batch);
  }
  hand_over(batch);
  std::lock_guard g(m);
  batch_sent(batch);
}

// The sender of a backend that sends apart: takes the module's queue (and
// the outbound impairment's due packets) and hands them to the backend.
// After a pass that sent, it watches the queue for kWatch before it sleeps,
// as the link's thread does.
void Link::send_loop() {
  char name[16];
  std::snprintf(name, sizeof name, "modem_tx%d", n);
  hw_host_thread_begin(name);
  std::vector<std::vector<uint8_t>> batch;
  bool sent = false;
  std::unique_lock g(m);
  while (!quit.load()) {
    const Clock::time_point now = Clock::now();
    take_outbound(now, batch);
    if (!batch.empty()) {
      // send_batch's two takes of the lock, joined to this loop's own.
      count_batch(batch);
      sending = true;
      g.unlock();
      hand_over(batch);
      g.lock();
      batch_sent(batch);
      sending = false;
      sent = true;
      continue;
    }
    if (sent) {
      sent = false;
      g.unlock();
      watch_for([&] { return queued.load(std::memory_order_relaxed) || quit.load(std::memory_order_relaxed); },
                [] { return false; });
      g.lock();
      continue;
    }
    sender_asleep = true;
    auto work = [&] { return quit.load() || !outbound.empty(); };
    const int due = imp_up.next_ms(now);
    if (due >= 0) send_cv.wait_for(g, std::chrono::milliseconds(due), work);
    else send_cv.wait(g, work);
    sender_asleep = false;
  }
}

Link *link_at(int link, std::string &error) {
  if (!valid(link)) {
    error = "no data link " + std::to_string(link) + " (0.." + std::to_string(kLinkCount - 1) + ")";
    return nullptr;
  }
  return &g_links[static_cast<size_t>(link)];
}

}  // namespace

bool configure(int link, const std::string &spec, std::string &error) {
  Link *l = link_at(link, error);
  if (!l) return false;
  std::unique_ptr<Backend> b;
  if (spec != "none") {
    for (size_t i = 0; i < kBackendKindCount && !b; i++) {
      const std::string prefix = kBackendKinds[i].prefix;
      if (spec.rfind(prefix, 0) != 0) continue;
      const std::string rest = spec.substr(prefix.size());
      if (!rest.empty() && rest[0] != ':' && rest[0] != ',') continue;
      b = kBackendKinds[i].make(link, rest, error);
      if (!b) return false;
    }
    if (!b) {
      error = "unknown backend " + spec + " (none";
      for (size_t i = 0; i < kBackendKindCount; i++) error += std::string(", ") + kBackendKinds[i].help;
      error += ")";
      return false;
    }
  }
  std::lock_guard g(l->m);
  if (l->running) {
    error = "link " + std::to_string(link) + " is running";
    return false;
  }
  l->spec = spec;
  l->backend = std::move(b);
  return true;
}

int start() {
  int rc = 0;
  for (Link &l : g_links) {
    l.n = static_cast<int>(&l - g_links.data());
    {
      std::lock_guard g(l.m);
      if (l.running || !l.backend) continue;
    }
    std::string error;
    if (!l.backend->open(l, error)) {
      std::fprintf(stderr, "modem: data link %d (%s) did not open: %s\n", l.n, l.spec.c_str(), error.c_str());
      hw_console_write(("modem: data link " + std::to_string(l.n) + " did not open: " + error).c_str());
      rc = -1;
      continue;
    }
    l.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    l.quit = false;
    {
      std::lock_guard g(l.m);
      l.running = true;
      l.up = true;
      l.st = Stats{};
      l.imp_up.set(ImpairSettings{});
      l.imp_down.set(ImpairSettings{});
      l.down_impaired.store(false, std::memory_order_release);
    }
    l.apart = l.backend->sends_apart();
    l.thread = std::thread([&l] { l.serve(); });
    if (l.apart) l.sender = std::thread([&l] { l.send_loop(); });
    notify_state(l, true);
  }
  return rc;
}

void stop() {
  for (Link &l : g_links) {
    {
      std::lock_guard g(l.m);
      if (!l.running) continue;
      l.up = false;
    }
    l.quit = true;
    l.wake();
    l.thread.join();
    if (l.sender.joinable()) {
      {
        std::lock_guard g(l.m);
        l.send_cv.notify_all();
      }
      l.sender.join();
    }
    l.backend->close();
    close(l.wake_fd);
    l.wake_fd = -1;
    std::lock_guard g(l.m);
    l.running = false;
    l.calls.clear();
    l.calls_done.notify_all();
  }
}

void set_receiver(int link, Receiver fn, void *ctx) {
  if (!valid(link)) return;
  std::lock_guard g(g_hooks.m);
  g_hooks.receiver[link] = fn;
  g_hooks.receiver_ctx[link] = ctx;
}

bool claim_link(int link, Receiver fn, void *ctx) {
  if (!valid(link) || fn == nullptr) return false;
  std::lock_guard g(g_hooks.m);
  if (g_hooks.claim[link] != nullptr) return false;
  g_hooks.claim[link] = fn;
  g_hooks.claim_ctx[link] = ctx;
  return true;
}

void release_link(int link) {
  if (!valid(link)) return;
  std::unique_lock g(g_hooks.m);
  g_hooks.claim[link] = nullptr;
  g_hooks.claim_ctx[link] = nullptr;
  g_hooks.idle.wait(g, [&] { return g_hooks.in_flight[link] == 0; });
}

bool link_claimed(int link) {
  if (!valid(link)) return false;
  std::lock_guard g(g_hooks.m);
  return g_hooks.claim[link] != nullptr;
}

void set_batch_hook(int link, BatchHook fn, void *ctx) {
  if (!valid(link)) return;
  std::lock_guard g(g_hooks.m);
  g_hooks.batch[link] = fn;
  g_hooks.batch_ctx[link] = ctx;
}

void set_state_listener(StateListener fn, void *ctx) {
  std::lock_guard g(g_hooks.m);
  g_hooks.listener = fn;
  g_hooks.listener_ctx = ctx;
}

bool from_module(int link, const uint8_t *packet, size_t size) {
  if (!valid(link)) return false;
  Link &l = g_links[static_cast<size_t>(link)];
  bool take_busy = false, wake = false;
  {
    std::lock_guard g(l.m);
    if (!l.up || !l.running || size == 0 || size > kMaxPacketBytes ||
        l.outbound.size() >= kOutboundQueuePackets) {
      l.st.tx_drops++;
      return false;
    }
    if (l.spare.empty()) {
      l.outbound.emplace_back(packet, packet + size);
    } else {
      l.outbound.push_back(std::move(l.spare.back()));
      l.spare.pop_back();
      l.outbound.back().assign(packet, packet + size);
    }
    l.outbound_size.store(l.outbound.size(), std::memory_order_relaxed);
    if (!l.busy_held) {
      l.busy_held = true;
      take_busy = true;
    }
    if (!l.apart) {
      wake = l.asleep;
      l.asleep = false;  // one write wakes it
    } else {
      // The sender takes the packet; the link's thread only needs to
      // hear of the busy flag, to end it after the grace.
      if (l.sender_asleep) {
        l.sender_asleep = false;
        l.send_cv.notify_one();
      }
      wake = take_busy && l.asleep;
      if (wake) l.asleep = false;
    }
  }
  // Told after the lock is dropped, so a watcher that sees it finds the
  // lock free. A stale hint costs the watcher one empty pass; the queue
  // under the lock is what counts.
  l.queued.store(true, std::memory_order_release);
  if (take_busy) hw_device_busy(+1);
  if (wake) l.wake();
  return true;
}

bool outbound_room(int link) {
  if (!valid(link)) return false;
  Link &l = g_links[static_cast<size_t>(link)];
  // A look, not a promise: from_module still refuses (and counts) a
  // packet that finds the queue full.
  return l.outbound_size.load(std::memory_order_relaxed) < kOutboundQueuePackets;
}

void drop_from_module(int link) {
  if (!valid(link)) return;
  Link &l = g_links[static_cast<size_t>(link)];
  std::lock_guard g(l.m);
  l.st.tx_drops++;
}

bool link_up(int link, std::string &error) {
  Link *l = link_at(link, error);
  if (!l) return false;
  {
    std::lock_guard g(l->m);
    if (!l->running) {
      error = "link " + std::to_string(link) + " has no backend running (" + l->spec + ")";
      return false;
    }
    if (l->up) return true;
    l->up = true;
  }
  notify_state(*l, true);
  return true;
}

bool link_down(int link, std::string &error) {
  Link *l = link_at(link, error);
  if (!l) return false;
  {
    std::lock_guard g(l->m);
    if (!l->up) return true;
    l->up = false;
    l->st.tx_drops += l->outbound.size();
    l->clear_outbound();
  }
  notify_state(*l, false);
  return true;
}

bool link_is_up(int link) {
  if (!valid(link)) return false;
  Link &l = g_links[static_cast<size_t>(link)];
  std::lock_guard g(l.m);
  return l.up;
}

Stats stats(int link) {
  if (!valid(link)) return {};
  Link &l = g_links[static_cast<size_t>(link)];
  std::lock_guard g(l.m);
  return l.st;
}

bool link_plan(int link, AddressPlan &out) {
  if (!valid(link)) return false;
  Link &l = g_links[static_cast<size_t>(link)];
  std::lock_guard g(l.m);
  if (!l.backend) return false;
  out = l.backend->plan();
  return true;
}

bool inject(int link, const uint8_t *packet, size_t size, std::string &error) {
  Link *l = link_at(link, error);
  if (!l) return false;
  if (size == 0 || size > kMaxPacketBytes) {
    error = "a packet is 1.." + std::to_string(kMaxPacketBytes) + " bytes";
    return false;
  }
  if (!to_module(*l, packet, size)) {
    error = link_is_up(link) ? "the module's receive path is full" : "link " + std::to_string(link) + " is down";
    return false;
  }
  return true;
}

// For the control commands (modem_net_control.cpp).
namespace internal {
std::string link_info(int link) {
  Link &l = g_links[static_cast<size_t>(link)];
  std::string s;
  bool up;
  {
    std::lock_guard g(l.m);
    up = l.up;
    s = "{\"link\":" + std::to_string(link) + ",\"backend\":\"" + l.spec + "\",\"state\":\"" +
        (up ? "up" : "down") + "\"";
  }
  std::string extra;
  l.call([&] {
    const AddressPlan p = l.backend->plan();
    auto ip = [](uint32_t a) {
      char b[16];
      std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
      return std::string(b);
    };
    extra = ",\"address\":\"" + ip(p.address) + "\",\"netmask\":\"" + ip(p.netmask) + "\",\"gateway\":\"" +
            ip(p.gateway) + "\",\"mtu\":" + std::to_string(p.mtu) + l.backend->info();
  });
  return s + extra + "}";
}

bool impair(int link, const std::vector<std::string> &args, std::string &error) {
  ImpairSettings set;
  bool up = false, down = false;
  if (!impair_parse(args, 2, set, up, down, error)) return false;
  Link &l = g_links[static_cast<size_t>(link)];
  {
    std::lock_guard g(l.m);
    if (up) l.imp_up.set(set);
    if (down) l.imp_down.set(set);
    l.down_impaired.store(l.imp_down.on(), std::memory_order_release);
  }
  l.wake();
  return true;
}

std::string impair_state(int link) {
  Link &l = g_links[static_cast<size_t>(link)];
  std::lock_guard g(l.m);
  return "{\"up\":" + impair_json(l.imp_up.settings(), l.imp_up.counts()) +
         ",\"down\":" + impair_json(l.imp_down.settings(), l.imp_down.counts()) + "}";
}

bool link_command(int link, const std::vector<std::string> &args, std::string &reply, std::string &error) {
  Link &l = g_links[static_cast<size_t>(link)];
  bool known = false;
  l.call([&] { known = l.backend->command(args, reply, error); });
  return known;
}
}  // namespace internal

}  // namespace modem_net
