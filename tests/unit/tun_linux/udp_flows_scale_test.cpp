// UDP flows at scale: two thousand flows, each answered by its stream, cost the process no thread
// each and little memory, and a new flow's first datagram moves as quickly as one of a flow
// under way, also while other programs keep the process's cores busy.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "echo_poll_stream.h"
#include "tun/stack.h"
#include "support/udp_replies.h"

namespace halvik::tun {
namespace {

using namespace testpkt;
using namespace std::chrono_literals;

const base::IPAddr kClient = ip("10.7.0.2");
const base::IPAddr kResolver = ip("198.51.100.53");

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// Resident memory in KiB.
size_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

double millis(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A stack whose every Dial hands out a stream that answers each datagram with itself.
struct echoRig {
  echoRig() {
    Config cfg;
    cfg.Dial = [this](const std::string&) -> base::Result<StreamPtr> {
      auto st = std::make_shared<EchoPollStream>();
      streams.Push(st);
      return StreamPtr(st);
    };
    auto started = Start(dev, cfg);
    if (started) stack = std::move(*started);
  }
  ~echoRig() {
    if (stack) stack->Close();
  }
  // One query from sport to port 53 and the time until its answer came back; none when it did not
  // within a second.
  std::optional<base::Duration> query(uint16_t sport) {
    Bytes q = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), 1, 0};
    auto start = base::Now();
    dev->Inject(udpPacket(kClient, kResolver, sport, 53, q));
    auto r = nextUDPReply(*dev, 1s);
    if (!r || r->dport != sport || r->data != q) return std::nullopt;
    return base::Now() - start;
  }
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::unique_ptr<Stack> stack;
  base::Queue<std::shared_ptr<EchoPollStream>> streams{8192};
};

TEST(UDPFlowScale, TwoThousandAnsweringFlowsHoldNoThreadEach) {
  echoRig r;
  ASSERT_TRUE(r.stack);
  ASSERT_TRUE(r.query(1000));  // the dial workers are up
  const size_t threads = threadCount(), rss = residentKiB();
  constexpr uint16_t kFlows = 2000;
  for (uint16_t i = 0; i < kFlows; ++i)
    r.dev->Inject(udpPacket(kClient, kResolver, static_cast<uint16_t>(20000 + i), 53, {1, 2, 3}));
  std::vector<bool> answered(kFlows);
  size_t count = 0;
  while (count < kFlows) {
    auto reply = nextUDPReply(*r.dev, 5s);
    if (!reply) break;
    size_t flow = reply->dport - 20000u;
    if (flow < kFlows && !answered[flow] && reply->data == Bytes{1, 2, 3}) {
      answered[flow] = true;
      ++count;
    }
  }
  const size_t threadsAfter = threadCount(), rssAfter = residentKiB();
  std::fprintf(stderr, "%u flows: threads %zu -> %zu, resident %zu -> %zu KiB\n", kFlows, threads,
               threadsAfter, rss, rssAfter);
  EXPECT_EQ(count, kFlows);
  EXPECT_EQ(r.stack->UDP().Flows, kFlows + 1u);
  EXPECT_LE(threadsAfter, threads + 2) << "threads grew with the flows";
  EXPECT_LT(rssAfter - std::min(rss, rssAfter), 64u * 1024) << "more than 32 KiB a flow";
}

TEST(UDPFlowScale, DatagramsPastTheFlowLimitStartNoFlow) {
  echoRig r;
  ASSERT_TRUE(r.stack);
  constexpr size_t kLimit = 4096, kPast = 10;
  for (size_t i = 0; i < kLimit + kPast; ++i)
    r.dev->Inject(udpPacket(kClient, kResolver, static_cast<uint16_t>(10000 + i), 53, {5}));
  size_t replies = 0;
  while (nextUDPReply(*r.dev, replies < kLimit ? 5s : 300ms)) ++replies;
  EXPECT_EQ(replies, kLimit);
  EXPECT_EQ(r.stack->UDP().Flows, kLimit);
  EXPECT_EQ(r.streams.Size(), kLimit);
  // A flow whose stream is closed ends, and makes room for the next one.
  auto st = r.streams.PopUntil(base::Now() + 1s);
  ASSERT_TRUE(st);
  (*st)->Close();
  for (auto until = base::Now() + 3s; r.stack->UDP().Flows == kLimit && base::Now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(r.stack->UDP().Flows, kLimit - 1);
  EXPECT_TRUE(r.query(9000));
}

TEST(UDPFlowScale, ABurstOfNewDNSFlowsIsAnsweredWithoutThreads) {
  echoRig r;
  ASSERT_TRUE(r.stack);
  ASSERT_TRUE(r.query(1000));
  const size_t threads = threadCount();
  constexpr uint16_t kBurst = 500;
  std::vector<base::Time> sent(kBurst);
  for (uint16_t i = 0; i < kBurst; ++i) {
    sent[i] = base::Now();
    r.dev->Inject(udpPacket(kClient, kResolver, static_cast<uint16_t>(40000 + i), 53, {7}));
  }
  std::vector<double> ms;
  while (ms.size() < kBurst) {
    auto reply = nextUDPReply(*r.dev, 5s);
    if (!reply) break;
    size_t flow = reply->dport - 40000u;
    if (flow < kBurst) ms.push_back(millis(base::Now() - sent[flow]));
  }
  std::fprintf(stderr, "burst of %u DNS flows: median %.3f ms, p99 %.3f ms, threads %zu -> %zu\n",
               kBurst, quantile(ms, 0.5), quantile(ms, 0.99), threads, threadCount());
  EXPECT_EQ(ms.size(), kBurst);
  EXPECT_LE(threadCount(), threads + 2);
  EXPECT_LT(quantile(ms, 0.99), 1000.0);
}

// Two cores of this process's set (never 0 or 1), or none.
std::vector<int> twoCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  std::vector<int> cores;
  for (int c = CPU_SETSIZE - 1; c >= 2 && cores.size() < 2; --c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores.size() == 2 ? cores : std::vector<int>{};
}

// Low-priority busy loops on the given cores, as a desktop's other programs; killed at the end.
struct spinners {
  explicit spinners(const std::vector<int>& cores) {
    for (int c : cores) {
      pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof(one), &one);
        (void)!nice(19);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~spinners() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

TEST(UDPFlowScale, ANewFlowOnBusyCoresAnswersAsFastAsAFlowUnderWay) {
  auto cores = twoCores();
  if (cores.empty()) GTEST_SKIP() << "needs two cores besides 0 and 1";
  cpu_set_t saved, pinned;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  CPU_ZERO(&pinned);
  for (int c : cores) CPU_SET(c, &pinned);
  // Every thread of the process from here on, the stack's included, runs on the two cores.
  ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
  std::vector<double> fresh, same;
  {
    echoRig r;
    ASSERT_TRUE(r.stack);
    ASSERT_TRUE(r.query(1000));
    spinners busy(cores);
    constexpr int kQueries = 150;
    for (int i = 0; i < kQueries; ++i) {
      if (auto t = r.query(1000)) same.push_back(millis(*t));
      if (auto t = r.query(static_cast<uint16_t>(2000 + i))) fresh.push_back(millis(*t));
      std::this_thread::sleep_for(5ms);
    }
  }
  sched_setaffinity(0, sizeof(saved), &saved);
  std::fprintf(stderr,
               "busy cores: new flow median %.3f p90 %.3f p99 %.3f ms, flow under way median "
               "%.3f p90 %.3f p99 %.3f ms\n",
               quantile(fresh, 0.5), quantile(fresh, 0.9), quantile(fresh, 0.99),
               quantile(same, 0.5), quantile(same, 0.9), quantile(same, 0.99));
  EXPECT_GE(fresh.size(), 145u);
  EXPECT_GE(same.size(), 145u);
  // A thread made for the flow waits for a scheduler tick (4 ms at 250 Hz) behind the spinners.
  EXPECT_LE(quantile(fresh, 0.5), quantile(same, 0.5) + 1.0);
  EXPECT_LE(quantile(fresh, 0.9), 2 * quantile(same, 0.9) + 2.0);
}

}  // namespace
}  // namespace halvik::tun
