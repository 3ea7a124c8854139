// impair: a relay that delays, loses, reorders, duplicates, rate-limits and polices the packets
// between a listening address and a target, separately for each direction.
//
//   impair udp|tcp --listen ADDR --target ADDR [--up OPTS] [--down OPTS] [--both OPTS]
//
// OPTS is the option text of impair/settings.h ("delay=20ms,loss=1%,rate=10mbit"). "up" is
// the client-to-target direction. Runs until SIGINT or SIGTERM, then prints what each direction
// did.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "impair/relay.h"
#include "impair/settings.h"

namespace {

using halvik::impair::Counters;

int usage() {
  std::cerr << "usage: impair udp|tcp --listen ADDR --target ADDR [--up OPTS] [--down OPTS] "
               "[--both OPTS]\n";
  return 2;
}

void print(const char* name, const Counters& c) {
  std::printf(
      "%s: received %llu (%llu bytes), forwarded %llu, policed %llu, lost %llu, queue drops "
      "%llu, duplicated %llu\n",
      name, static_cast<unsigned long long>(c.received),
      static_cast<unsigned long long>(c.receivedBytes),
      static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.policed),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queueDropped),
      static_cast<unsigned long long>(c.duplicated));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  if (mode != "udp" && mode != "tcp") return usage();
  halvik::impair::RelayConfig cfg;
  std::string up, down, both;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--listen") cfg.listen = value;
    else if (flag == "--target") cfg.target = value;
    else if (flag == "--up") up = value;
    else if (flag == "--down") down = value;
    else if (flag == "--both") both = value;
    else return usage();
  }
  if (cfg.listen.empty() || cfg.target.empty()) return usage();
  if (!both.empty() && (!up.empty() || !down.empty())) {
    std::cerr << "impair: --both replaces --up and --down\n";
    return 2;
  }
  if (!both.empty()) up = down = both;
  auto upSettings = halvik::impair::ParseSettings(up);
  auto downSettings = halvik::impair::ParseSettings(down);
  if (!upSettings || !downSettings) {
    std::cerr << (upSettings ? downSettings.error() : upSettings.error()).text() << "\n";
    return 2;
  }
  cfg.up = *upSettings;
  cfg.down = *downSettings;

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto relay = mode == "udp" ? halvik::impair::StartUDP(cfg) : halvik::impair::StartTCP(cfg);
  if (!relay) {
    std::cerr << relay.error().text() << "\n";
    return 1;
  }
  std::cerr << "impair: " << mode << " " << (*relay)->Addr() << " -> " << cfg.target << "\n";
  int sig = 0;
  sigwait(&stop, &sig);
  (*relay)->Close();
  print("up", (*relay)->Up());
  print("down", (*relay)->Down());
  return 0;
}
