// Messages per second through the MQTT client, at QoS 0 and 1, beside the
// same messages between mosquitto_pub and mosquitto_sub over Linux's own
// stack, in the same run:
//   - publish: examples/mqttapp's publish loop through mosquitto to a
//     mosquitto_sub;
//   - receive: a mosquitto_pub through mosquitto to examples/mqttapp;
//   - baseline: a mosquitto_pub through mosquitto to a mosquitto_sub.
// The process enters a network namespace of its own at load
// (own_netns.h); the image runs in-process with data link 0 on a TUN there
// and mosquitto at 10.64.0.1 (the AT MQTT tests' bed, mqttbed.h). The
// application is started afresh for every sample with its loop given in
// AT#M2MARG on UART1.
//
// Each sample is the time per message from the first message to the last
// at the receiving end: mosquitto_sub's own time stamps (-F %U), or the
// application's time ticks of its first and last delivery. The samples are
// taken first, in turns, inside one boot; each benchmark repetition then
// reports one of them (manual time), so the ratio lines read "client /
// Linux" time per message (above 1: the module is slower).
// Both QoS 1 publishers keep the same number of messages unacknowledged:
// the application's call returns once its message's PUBACK came, so its
// loop publishes from that many threads, and mosquitto_pub is given the
// same bound (-M; its own default is 20; the application has at most 8
// publishing threads, as the firmware serves 10 module calls at a time).
// QoS 0 publishes from one thread.
// The broker, mosquitto_pub and mosquitto_sub send with Nagle's algorithm
// off (set_tcp_nodelay, --nodelay): with it on, an acknowledgement behind
// a full window waited for the other end's delayed acknowledgement now and
// then, 40 ms at a time, so the QoS 1 baseline took 20 to 680 us a message
// from run to run and its ratio said nothing.
// MQTT_BENCH_MESSAGES (default 500) sets the messages per sample,
// MQTT_BENCH_SAMPLES (default 3) the samples of each; MQTT_BENCH_WINDOW
// (1 to 8, default 8) the QoS 1 messages on their way at once;
// MQTT_BENCH_ECHO copies the image's console to stderr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "mqttbed.h"
#include "zelt_txm.h"

namespace {

using testsupport::Peer;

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

// A mosquitto_sub that ends after n messages, printing each one's arrival
// time.
struct TimedSub {
  TimedSub(const mqtttest::Broker &b, int qos, int n, int sample)
      : peer("mosquitto_sub -h 127.0.0.1 -u tester -P secret --nodelay -q " + std::to_string(qos) + " -C " +
                 std::to_string(n) + " -F %U -t " + kTopic,
             b.dir() + "/timed_sub" + std::to_string(sample) + ".log"),
        n(n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Seconds per message from the first to the last; -1 when some are missing.
  double per_message(int ms) const {
    std::vector<double> stamps;
    for (int waited = 0; waited < ms; waited += 20) {
      std::istringstream in(peer.output());
      stamps.clear();
      for (double t; in >> t;) stamps.push_back(t);
      if (static_cast<int>(stamps.size()) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (static_cast<int>(stamps.size()) < n) {
      std::fprintf(stderr, "mqtt_bench: mosquitto_sub saw %zu of %d\n", stamps.size(), n);
      return -1;
    }
    return (stamps[static_cast<size_t>(n) - 1] - stamps[0]) / (n - 1);
  }
  Peer peer;
  int n;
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
  // Bounded (10 s and a millisecond a message): now and then mosquitto_pub
  // (2.0.11) has sent every line at QoS 0 and never disconnects; the
  // samples do not wait for its exit.
  const std::string limit = std::to_string(10 + n / 1000);
  std::system(("timeout -k 1 " + limit + " mosquitto_pub -h 127.0.0.1 -u tester -P secret --nodelay -q " +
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

  double module_publish(int qos, int n, int sample) {
    TimedSub sub(bed_.broker, qos, n, sample);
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

  double linux_only(int qos, int n, int sample) {
    TimedSub sub(bed_.broker, qos, n, 100 + sample);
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
  const int n = env_number("MQTT_BENCH_MESSAGES", 500, 2);
  const int samples = env_number("MQTT_BENCH_SAMPLES", kSamples, 1);
  {
    const std::string image = testsupport::read_file(MQTTAPP_MODULE_IMAGE);
    mqtttest::Bed bed("set_tcp_nodelay true\n", [&image] {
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
        keep(s.publish, run.module_publish(qos, n, sample * 2 + qos), "module publish", qos);
        keep(s.receive, run.module_receive(qos, n), "module receive", qos);
        keep(s.baseline, run.linux_only(qos, n, sample * 2 + qos), "Linux", qos);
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
