// The AT MQTT tests' bed: the test process in a network namespace of its
// own (own_netns.h), the image booted in-process with data link 0 on a
// TUN there (Linux 10.64.0.1, the module 10.64.0.2 once cid 1 is up),
// mosquitto with a password file and persistence on 1883, mosquitto_pub
// and mosquitto_sub as the other clients, and UART1's pty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "at_pty.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_link.h"

namespace mqtttest {

inline bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

using testsupport::TunLink;

// mosquitto with a password file, persistence, and a listener on 1883 (or
// a scripted broker, fault_broker.py, playing one fault); extra holds
// further listener lines (the TLS listener), after the common settings.
class Broker {
 public:
  explicit Broker(std::string extra = "") : extra_(std::move(extra)) { start(); }
  void start() {
    const std::string d = dir_.path();
    testsupport::write_file(d + "/mosquitto.conf", "listener 1883\nallow_anonymous false\npassword_file " + d + "/passwd\n"
                                                   "persistence true\npersistence_location " + d + "/\n" + extra_);
    std::system(("mosquitto_passwd -b -c " + d + "/passwd tester secret >/dev/null 2>&1").c_str());
    peer_.reset();
    std::remove((d + "/broker.log").c_str());
    std::system(("chmod 777 " + d + " && chmod 644 " + d + "/passwd").c_str());
    // Run as root mosquitto drops to its own user, which this namespace
    // cannot do: a nested user namespace runs it unprivileged instead.
    peer_ = std::make_unique<testsupport::Peer>("unshare -U mosquitto -c " + d + "/mosquitto.conf",
                                                d + "/broker.log");
    peer_->wait_output("running", 10000);
  }
  void stop() { peer_.reset(); }
  // Ends mosquitto as a shutdown does (persistent sessions and queued
  // messages saved) and starts it again; false when it had to be killed.
  bool restart() {
    const bool clean = !peer_ || peer_->terminate();
    start();
    return clean;
  }
  std::string log() const { return peer_ ? peer_->output() : ""; }
  const std::string &dir() const { return dir_.path(); }

 private:
  std::string extra_;
  testsupport::TempDir dir_{"mqtt_"};
  std::unique_ptr<testsupport::Peer> peer_;
};

// A mosquitto_sub that prints "topic payload" lines into a file.
struct Sub {
  Sub(const Broker &b, const std::string &topic, const std::string &extra = "")
      : peer("mosquitto_sub -h 127.0.0.1 -u tester -P secret -v -q 2 " + extra + " -t " + topic,
             b.dir() + "/sub_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  testsupport::Peer peer;
};

inline void pub(const std::string &args) {
  std::system(("mosquitto_pub -h 127.0.0.1 -u tester -P secret " + args + " >/dev/null 2>&1").c_str());
}

class Bed {
 public:
  // setup runs on a kernel thread of the booted image before UART1 opens.
  explicit Bed(const std::string &broker_extra = "", std::function<void()> setup = {})
      : broker(broker_extra), at(std::move(setup)) {}
  bool up() {
    at.command("AT+CMEE=1\r");
    return has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n");
  }
  // Enabled, configured (the broker, then each extra line) and connected
  // instance n.
  bool connect(int n, const std::string &id, std::initializer_list<std::string> extra_cfg = {}) {
    const std::string i = std::to_string(n);
    if (!has(at.command("AT#MQEN=" + i + ",1\r"), "\r\nOK\r\n")) return false;
    if (!has(at.command("AT#MQCFG=" + i + ",\"10.64.0.1\",1883,1\r"), "\r\nOK\r\n")) return false;
    for (const std::string &line : extra_cfg)
      if (!has(at.command(line), "\r\nOK\r\n")) return false;
    return has(at.command("AT#MQCONN=" + i + ",\"" + id + "\",\"tester\",\"secret\"\r", 20000), "\r\nOK\r\n");
  }

  TunLink tun;
  Broker broker;
  attest::AtPty at;
};

}  // namespace mqtttest
