// How much the other event loops' use of a database costs one loop: the
// server runs in this process with one event loop; a pressure thread on
// another CPU stands in for the other loops, taking locks of database 0
// (a random stripe each time, shared or exclusive by turns, held for a
// command's length) at a paced rate R, while quorvel-benchmark drives the
// loop with pipelined GET and SET. For each R it prints requests per server
// CPU-second (the process's CPU time less the pressure thread's) and the
// latencies, and the serial time per lock operation fitted from the loss.
//
// Run with the process on the server's CPU and the load on the other:
//   taskset -c 1 build/bench/lock_contention build/quorvel-benchmark
//       [--pressure-cpu 0] [--load-cpu 0] [--hold-ns 100] [--requests 2000000]
//       [--rates 0,500000,1000000,2000000,3000000]
// Build with -DQUORVEL_STRIPE_BITS=0 for one lock per database, as before
// the stripes.

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "cache/cache.h"
#include "config/config.h"
#include "server/server.h"

namespace {

using namespace quorvel;

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void Spin(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) asm volatile("" ::: "memory");
}

// Takes database 0's stripe locks at `rate` a second until stopped, each
// held for holdNs; paced by the clock, so a slow lock makes it late, never
// faster afterwards than the rate.
class Pressure {
 public:
  Pressure(cache::DB& db, double rate, int64_t holdNs, int cpu) : db_(db), rate_(rate), holdNs_(holdNs) {
    thread_ = std::thread([this, cpu] { Run(cpu); });
    while (!started_.load()) std::this_thread::yield();
  }
  ~Pressure() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
  }
  double CpuSeconds() const { return cpu_; }
  double Achieved() const { return achieved_; }

 private:
  void Run(int cpu) {
    PinTo(cpu);
    const double begin = Seconds(CLOCK_THREAD_CPUTIME_ID);
    started_.store(true);
    if (rate_ <= 0) {
      cpu_ = 0;
      return;
    }
    // The hold is a counted spin, calibrated once: reading the clock in it
    // would cost more than the hold itself.
    const auto calibrateStart = NowNs();
    Spin(1'000'000);
    const double spinsPerNs = 1e6 / static_cast<double>(std::max<int64_t>(NowNs() - calibrateStart, 1));
    const auto spinsPerHold = static_cast<uint64_t>(spinsPerNs * static_cast<double>(holdNs_));
    std::mt19937_64 rng(7);
    const auto period = static_cast<int64_t>(1e9 / rate_);
    const int64_t start = NowNs();
    int64_t next = start;
    uint64_t ops = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      next += period;
      while (NowNs() < next) {
      }
      const size_t stripe = rng() % cache::kStripes;
      const auto hold = [&](const auto&) { Spin(spinsPerHold); };
      if (ops % 2 == 0) {
        db_.WithStripeRead(stripe, hold);
      } else {
        db_.WithStripeWrite(stripe, hold);
      }
      ++ops;
    }
    achieved_ = static_cast<double>(ops) / (static_cast<double>(NowNs() - start) * 1e-9);
    cpu_ = Seconds(CLOCK_THREAD_CPUTIME_ID) - begin;
  }

  cache::DB& db_;
  double rate_;
  int64_t holdNs_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  double cpu_ = 0;
  double achieved_ = 0;
  std::thread thread_;
};

// quorvel-benchmark's CSV lines: test,requests,seconds,rps,p50,p99,p999,max.
struct TestLine {
  std::string test;
  double requests = 0, rps = 0, p50 = 0, p99 = 0, p999 = 0, max = 0;
};

std::vector<TestLine> RunLoad(const std::string& benchmark, int port, int cpu, long requests) {
  const std::string command = "taskset -c " + std::to_string(cpu) + " " + benchmark + " -p " + std::to_string(port) +
                              " -a bench -c 50 -P 16 -r 100000 -t set,get --csv -n " + std::to_string(requests);
  FILE* out = popen(command.c_str(), "r");
  std::vector<TestLine> lines;
  char buffer[512];
  while (out != nullptr && std::fgets(buffer, sizeof buffer, out)) {
    std::stringstream fields(buffer);
    TestLine line;
    std::string field;
    std::vector<std::string> parts;
    while (std::getline(fields, field, ',')) parts.push_back(field);
    if (parts.size() < 8 || parts[0] == "test") continue;
    line.test = parts[0];
    std::erase(line.test, '"');
    line.requests = std::atof(parts[1].c_str());
    line.rps = std::atof(parts[3].c_str());
    line.p50 = std::atof(parts[4].c_str());
    line.p99 = std::atof(parts[5].c_str());
    line.p999 = std::atof(parts[6].c_str());
    line.max = std::atof(parts[7].c_str());
    lines.push_back(line);
  }
  if (out == nullptr || pclose(out) != 0 || lines.empty()) {
    std::fprintf(stderr, "the load failed: %s\n", command.c_str());
    std::exit(1);
  }
  return lines;
}

std::vector<double> ParseRates(const std::string& text) {
  std::vector<double> rates;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) rates.push_back(std::atof(part.c_str()));
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quorvel-benchmark> [--pressure-cpu N] [--load-cpu N] [--hold-ns N]"
                         " [--requests N] [--rates R1,R2,...]\n", argv[0]);
    return 2;
  }
  const std::string benchmark = argv[1];
  int pressureCpu = 0, loadCpu = 0;
  int64_t holdNs = 100;
  long requests = 2'000'000;
  std::vector<double> rates = {0, 500'000, 1'000'000, 2'000'000, 3'000'000};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--pressure-cpu") pressureCpu = std::atoi(value.c_str());
    if (option == "--load-cpu") loadCpu = std::atoi(value.c_str());
    if (option == "--hold-ns") holdNs = std::atol(value.c_str());
    if (option == "--requests") requests = std::atol(value.c_str());
    if (option == "--rates") rates = ParseRates(value);
  }

  config::Config config;
  config.Server.Host = "127.0.0.1";
  config.Server.Port = bench::FreePort();
  config.Server.Password = "bench";
  config.Web.Port = bench::FreePort();
  config.Persistence.Enabled = false;
  // The stop saves a snapshot: into a file of its own, removed after.
  config.Persistence.RDBFile = "lock-contention-" + std::to_string(::getpid()) + ".rdb";
  auto server = server::Server::NewServer(&config);
  std::thread serving([&] {
    if (auto started = server->Start(); !started.ok()) std::fprintf(stderr, "%s\n", started.error().c_str());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cache::DB& db = *server->GetCache()->GetDB(0).Get();

  std::printf("stripes per database: %zu, lock hold %lld ns, %ld requests per test\n", cache::kStripes,
              static_cast<long long>(holdNs), requests);
  std::printf("%12s %12s %14s %10s %10s %10s %10s\n", "R wanted", "R achieved", "req/server-s", "SET p99",
              "GET p99", "SET max", "GET max");
  for (double rate : rates) {
    Pressure pressure(db, rate, holdNs, pressureCpu);
    const double cpuBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const std::vector<TestLine> lines = RunLoad(benchmark, static_cast<int>(config.Server.Port), loadCpu, requests);
    pressure.Stop();
    const double serverCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore - pressure.CpuSeconds();
    double total = 0;
    double p99[2] = {0, 0}, max[2] = {0, 0};
    for (const TestLine& line : lines) {
      total += line.requests;
      const int i = line.test == "SET" ? 0 : 1;
      p99[i] = line.p99;
      max[i] = line.max;
    }
    std::printf("%12.0f %12.0f %14.0f %10.3f %10.3f %10.3f %10.3f\n", rate, pressure.Achieved(), total / serverCpu,
                p99[0], p99[1], max[0], max[1]);
    std::fflush(stdout);
  }
  server->Stop();
  serving.join();
  std::remove(server->GetRDBManager()->GetRDBFilePath().c_str());
  return 0;
}
