// Messages per second through the MQTT client, at QoS 0 and 1, beside the
// same messages from mosquitto_pub over Linux's own stack, in the same run:
//   - publish: examples/mqttapp's publish loop through mosquitto to the
//     bench's subscriber;
//   - receive: a mosquitto_pub through mosquitto to examples/mqttapp;
//   - baseline: a mosquitto_pub through mosquitto to the bench's subscriber.
// The process enters a network namespace of its own at load
// (own_netns.h); the image runs in-process with data link 0 on a TUN there
// and mosquitto at 10.64.0.1 (the AT MQTT tests' bed, mqttbed.h). The
// application is started afresh for every sample with its loop given in
// AT#M2MARG on UART1.
//
// Each sample is the time per message from the first message to the last
// at the receiving end: the subscriber's host time, or the application's
// time ticks of its first and last delivery. The samples are taken first,
// in turns, inside one boot; each benchmark repetition then reports one of
// them (manual time), so the ratio lines read "client / Linux" time per
// message (above 1: the module is slower).
// The subscriber is the bench's own (Subscriber below): it reads what the
// broker sends in large pieces. mosquitto_sub, which reads a packet in
// three reads and prints every message, was the slowest part of the chain
// (about 7.7 us of its CPU a message), so the figure measured it, and its
// cost rose when the broker had messages queued for it faster than it
// took them: one sample to the next differed by up to 30 %.
// Both QoS 1 publishers keep the same number of messages unacknowledged:
// the application's call returns once its message's PUBACK came, so its
// loop publishes from that many threads, and mosquitto_pub is given the
// same bound (-M; its own default is 20; the application has at most 8
// publishing threads, as the firmware serves 10 module calls at a time).
// QoS 0 publishes from one thread.
// The broker, the subscriber and the QoS 1 mosquitto_pub send with Nagle's
// algorithm off (set_tcp_nodelay, --nodelay): with it on, an
// acknowledgement behind a full window waited for the other end's delayed
// acknowledgement now and then, 40 ms at a time, so the QoS 1 baseline
// took 20 to 680 us a message from run to run and its ratio said nothing.
// At QoS 0 mosquitto_pub keeps its own default, Nagle's algorithm on, as
// the module's client has it (it has no switch for it): nothing waits on
// an acknowledgement there, and with it off mosquitto_pub's messages went
// one to a segment, which the broker forwards about 7 % faster than the
// same messages packed several to a segment, as any client whose writes
// outrun the acknowledgements sends them. The broker queues any number
// of QoS 1 messages for a client (max_queued_messages 0): at its default
// of 1,000, a mosquitto_pub ahead of the application had the rest of a
// QoS 1 receive sample dropped, and the sample waited out its time.
// MQTT_BENCH_MESSAGES (default 2000) sets the messages per sample,
// MQTT_BENCH_SAMPLES (default 3) the samples of each; MQTT_BENCH_WINDOW
// (1 to 8, default 8) the QoS 1 messages on their way at once;
// MQTT_BENCH_ECHO copies the image's console to stderr.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "mqttbed.h"
#include "zelt_txm.h"

namespace {


constexpr int kSamples = 3;
constexpr int kPayloadBytes = 16;
constexpr int kWindow = 8;  // examples/mqttapp's most publishing threads
const char kTopic[] = "app/bench";
const std::string kPayload = "0123456789012345";
static_assert(kPayloadBytes == 16);

int env_number(const char *name, int fallback, int least) {
  const char *env = std::getenv(name);
  const int n = env ? std::atoi(env) : 0;
  return n >= least ? n : fallback;
}

// The console's ring, every line ended by '\n'.
std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  s.resize(hw_console_snapshot(s.data(), s.size()));
  return s + "\n";
}

// Waits (host time) until the console holds `what`, or a failed step;
// false on a failure or the time-out. Each look copies the whole ring
// under the console's lock, which the image's writers wait for: a look
// every 50 ms keeps that off the image while it publishes (waiting on the
// console's new lines instead would make every line the image writes wake
// this thread).
bool wait_console(const std::string &what, int ms) {
  constexpr int kLookMs = 50;
  for (int waited = 0; waited < ms; waited += kLookMs) {
    const std::string c = console();
    if (c.find("mqttapp: FAILED") != std::string::npos) return false;
    if (c.find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
  }
  return false;
}

// The application's console lines, for a failure's report.
std::string mqttapp_lines() {
  std::istringstream in(console());
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find("mqttapp:") != std::string::npos) out += line + "\n";
  return out;
}

// The ticks of the console line "<key> ticks <t> run <run>"; -1 when none.
double ticks_of(const std::string &key, int run) {
  const std::string c = console(), end = " run " + std::to_string(run) + "\n";
  for (size_t p = c.find(key + " ticks "); p != std::string::npos; p = c.find(key + " ticks ", p + 1)) {
    const size_t eol = c.find('\n', p);
    if (c.compare(eol - (end.size() - 1), end.size(), end) == 0) return std::atof(c.c_str() + p + key.size() + 7);
  }
  return -1;
}

// The bench's subscriber to the topic at a QoS: it reads in large pieces,
// notes the host time of the read that brought the first and the n-th
// message, and answers the QoS 1 messages of each read with one write of
// their PUBACKs.
class Subscriber {
 public:
  Subscriber(int qos, int n) : n_(n) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    // CONNECT (3.1.1, clean session, user and password, keep-alive 60 s),
    // then SUBSCRIBE (packet 1); each answered before the next.
    const std::string connect = std::string("\0\4MQTT\4\xC2\0\x3C", 10) + field("bench_sub") + field("tester") +
                                field("secret");
    const std::string subscribe = std::string("\0\1", 2) + field(kTopic) + static_cast<char>(qos);
    if (!send_all(packet(0x10, connect)) || !answered(0x20, 4) || !send_all(packet(0x82, subscribe)) ||
        !answered(0x90, 5))
      return;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Subscriber() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ < 0) return;
    send_all(std::string("\xE0\0", 2));  // DISCONNECT
    ::close(fd_);
  }
  // Seconds per message from the first to the last; -1 when some are missing.
  double per_message(int ms) const {
    for (int waited = 0; waited < ms && !done_; waited += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done_) {
      std::fprintf(stderr, "mqtt_bench: the subscriber saw %d of %d\n", seen_.load(), n_);
      return -1;
    }
    return std::chrono::duration<double>(last_ - first_).count() / (n_ - 1);
  }

 private:
  static std::string field(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
  }
  // A packet: its type byte, the remaining length (7 bits a byte), body.
  static std::string packet(uint8_t type, const std::string &body) {
    std::string out(1, static_cast<char>(type));
    size_t len = body.size();
    do {
      const uint8_t b = len & 0x7F;
      len >>= 7;
      out += static_cast<char>(len ? b | 0x80 : b);
    } while (len);
    return out + body;
  }
  bool send_all(const std::string &s) const {
    for (size_t off = 0; off < s.size();) {
      const ssize_t r = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  // The broker's answer: `size` bytes starting with `type`.
  bool answered(uint8_t type, size_t size) const {
    std::string got(size, '\0');
    for (size_t off = 0; off < size;) {
      const ssize_t r = ::recv(fd_, got.data() + off, size - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return static_cast<uint8_t>(got[0]) == type;
  }
  // The whole packets at the front of buf, counted (PUBLISH) and answered
  // (a QoS 1 PUBLISH's PUBACK into acks); the bytes they took.
  size_t take_packets(const std::vector<uint8_t> &buf, std::chrono::steady_clock::time_point now, std::string &acks) {
    size_t at = 0;
    for (;;) {
      size_t len = 0, hdr = 1;
      bool whole = false;
      for (int shift = 0; at + hdr < buf.size() && hdr <= 4; shift += 7) {
        const uint8_t b = buf[at + hdr++];
        len |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
          whole = true;
          break;
        }
      }
      if (!whole || at + hdr + len > buf.size()) return at;
      const uint8_t type = buf[at];
      if ((type & 0xF0) == 0x30 && len >= 2) {
        const size_t topic = static_cast<size_t>(buf[at + hdr]) << 8 | buf[at + hdr + 1];
        const size_t id = at + hdr + 2 + topic;
        if ((type & 0x06) == 0x02 && topic + 4 <= len)
          acks += std::string{'\x40', '\x02', static_cast<char>(buf[id]), static_cast<char>(buf[id + 1])};
        if (++seen_ == 1) first_ = now;
        if (seen_ == n_) last_ = now;
      }
      at += hdr + len;
    }
  }
  void read_loop() {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> piece(65536);
    std::string acks;
    while (!stop_ && seen_ < n_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = ::recv(fd_, piece.data(), piece.size(), 0);
      if (r <= 0) return;
      buf.insert(buf.end(), piece.begin(), piece.begin() + r);
      const size_t used = take_packets(buf, std::chrono::steady_clock::now(), acks);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      if (!acks.empty()) send_all(acks);
      acks.clear();
    }
    done_ = seen_ >= n_;
  }

  int fd_ = -1;
  const int n_;
  std::atomic<int> seen_{0};
  std::atomic<bool> stop_{false}, done_{false};
  std::chrono::steady_clock::time_point first_, last_;
  std::thread reader_;
};

// The QoS 1 messages each publisher keeps unacknowledged.
int window() { return std::min(env_number("MQTT_BENCH_WINDOW", kWindow, 1), kWindow); }

// n messages of the benchmark's payload from mosquitto_pub, one per line,
// at most `in_flight` of them unacknowledged (0: mosquitto_pub's default).
void publish_lines(const mqtttest::Broker &b, int qos, int n, int in_flight = 0) {
  const std::string lines = b.dir() + "/lines";
  std::string text;
  for (int i = 0; i < n; i++) text += kPayload + "\n";
  testsupport::write_file(lines, text);
  const std::string bound = in_flight > 0 ? " -M " + std::to_string(in_flight) : "";
  const std::string nodelay = qos == 0 ? "" : " --nodelay";
  // Bounded (10 s and a millisecond a message): now and then mosquitto_pub
  // (2.0.11) has sent every line at QoS 0 and never disconnects; the
  // samples do not wait for its exit.
  const std::string limit = std::to_string(10 + n / 1000);
  std::system(("timeout -k 1 " + limit + " mosquitto_pub -h 127.0.0.1 -u tester -P secret" + nodelay + " -q " +
               std::to_string(qos) + bound + " -t " + kTopic + " -l <" + lines + " >/dev/null 2>&1")
                  .c_str());
}

class Runner {
 public:
  explicit Runner(mqtttest::Bed &bed) : bed_(bed) {}

  // The application started afresh with args and the next run number;
  // false when it did not get to "<until> run <run>" on the console.
  bool start(const std::string &args, const std::string &until, const std::string &tail = "") {
    ++run_;
    bed_.at.command("AT#M2MRUN=0,\"mqttapp.bin\"\r", 15000);
    bed_.at.command("AT#M2MARG=\"mqttapp.bin\",\"" + args + " " + std::to_string(run_) + tail + "\"\r");
    const std::string r = bed_.at.command("AT#M2MRUN=1,\"mqttapp.bin\"\r", 15000);
    if (r.find("OK") == std::string::npos) {
      std::fprintf(stderr, "mqtt_bench: AT#M2MRUN: %s\n", r.c_str());
      return false;
    }
    if (!wait_console(until + " run " + std::to_string(run_) + "\n", 120000)) {
      std::fprintf(stderr, "mqtt_bench: %s did not reach \"%s\":\n%s\n", args.c_str(), until.c_str(),
                   mqttapp_lines().c_str());
      return false;
    }
    return true;
  }

  double module_publish(int qos, int n) {
    Subscriber sub(qos, n);
    if (!start("pub " + std::to_string(n) + " " + std::to_string(qos) + " " + std::to_string(kPayloadBytes),
               "mqttapp: done", " " + std::to_string(qos == 0 ? 1 : window())))
      return -1;
    return sub.per_message(30000);
  }

  double module_receive(int qos, int n) {
    if (!start("recv " + std::to_string(n) + " " + std::to_string(qos), "mqttapp: waiting")) return -1;
    publish_lines(bed_.broker, qos, n);
    const double ticks = wait_console("mqttapp: done run " + std::to_string(run_) + "\n", 90000)
                             ? ticks_of("mqttapp: received " + std::to_string(n), run_)
                             : -1;
    if (ticks < 0) std::fprintf(stderr, "mqtt_bench: receive:\n%s\n", mqttapp_lines().c_str());
    return ticks < 0 ? -1 : ticks / (HW_COUNTER_TICKS_PER_MS * 1000.0) / (n - 1);
  }

  double linux_only(int qos, int n) {
    Subscriber sub(qos, n);
    publish_lines(bed_.broker, qos, n, qos == 0 ? 0 : window());
    return sub.per_message(30000);
  }

 private:
  mqtttest::Bed &bed_;
  int run_ = 0;
};

struct Series {
  std::vector<double> publish, receive, baseline;
};
Series g_series[2];

void keep(std::vector<double> &into, double s, const char *what, int qos) {
  std::fprintf(stderr, "mqtt_bench: qos %d %s %.1f us per message\n", qos, what, s * 1e6);
  if (s > 0) into.push_back(s);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  if (std::getenv("MQTT_BENCH_ECHO")) hw_console_set_echo(1);
  if (!testsupport::g_in_namespace) {
    std::fprintf(stderr, "mqtt_bench: no namespace\n");
    return 1;
  }
  const int n = env_number("MQTT_BENCH_MESSAGES", 2000, 2);
  const int samples = env_number("MQTT_BENCH_SAMPLES", kSamples, 1);
  {
    const std::string image = testsupport::read_file(MQTTAPP_MODULE_IMAGE);
    mqtttest::Bed bed("set_tcp_nodelay true\nmax_queued_messages 0\n", [&image] {
      file_seam_mem_put("/mod/mqttapp.bin", image.data(), image.size());
      file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1", 1);
    });
    if (image.empty() || !bed.tun.ok || !bed.at.ok() || !bed.up()) {
      std::fprintf(stderr, "mqtt_bench: no image or no data call\n");
      return 1;
    }
    bed.at.command("AT#M2MRUN=2,\"mqttapp.bin\"\r", 15000);
    Runner run(bed);
    for (int sample = 0; sample < samples; sample++)
      for (int qos = 0; qos <= 1; qos++) {
        Series &s = g_series[qos];
        keep(s.publish, run.module_publish(qos, n), "module publish", qos);
        keep(s.receive, run.module_receive(qos, n), "module receive", qos);
        keep(s.baseline, run.linux_only(qos, n), "Linux", qos);
      }
    bed.at.command("AT#M2MRUN=0,\"mqttapp.bin\"\r", 15000);
  }
  bench::register_samples("qos0/publish/mqttapp", &g_series[0].publish, kPayloadBytes);
  bench::register_samples("qos0/receive/mqttapp", &g_series[0].receive, kPayloadBytes);
  bench::register_samples("qos0/mosquitto_pub_sub", &g_series[0].baseline, kPayloadBytes);
  bench::register_samples("qos1/publish/mqttapp", &g_series[1].publish, kPayloadBytes);
  bench::register_samples("qos1/receive/mqttapp", &g_series[1].receive, kPayloadBytes);
  bench::register_samples("qos1/mosquitto_pub_sub", &g_series[1].baseline, kPayloadBytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string tail = "/iterations:1/manual_time";
  for (const char *q : {"qos0", "qos1"}) {
    const std::string base = std::string(q) + "/mosquitto_pub_sub" + tail;
    reporter.print_ratio((std::string(q) + " mqttapp publish / mosquitto_pub to mosquitto_sub").c_str(),
                         std::string(q) + "/publish/mqttapp" + tail, base);
    reporter.print_ratio((std::string(q) + " mosquitto_pub to mqttapp / mosquitto_pub to mosquitto_sub").c_str(),
                         std::string(q) + "/receive/mqttapp" + tail, base);
  }
  benchmark::Shutdown();
  bool all = true;
  for (const Series &s : g_series) all = all && !s.publish.empty() && !s.receive.empty() && !s.baseline.empty();
  return all ? 0 : 1;
}
