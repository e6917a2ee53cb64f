#include "search/blas_threads.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "search/blas_buffer.h"
#include "search/distance_kernels.h"

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int num_threads);

namespace vorlix {
namespace {

// Restores OPENBLAS_NUM_THREADS as it was.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    if (const char* v = std::getenv("OPENBLAS_NUM_THREADS")) saved_ = v;
  }
  ~EnvironmentGuard() {
    if (saved_) {
      setenv("OPENBLAS_NUM_THREADS", saved_->c_str(), 1);
    } else {
      unsetenv("OPENBLAS_NUM_THREADS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++n;
  }
  return n;
}

// Runs in a fresh copy of this program whose environment has no OPENBLAS_NUM_THREADS, so nothing
// but the library's own load-time code can have pinned BLAS (OpenBLAS otherwise starts one worker
// thread per core when it is loaded). Exit code 0: one BLAS thread, the variable set to "1", and
// no worker thread ever started (each maps a work buffer when it first runs, under an
// address-space cap forever): the process has its main thread only.
TEST(BlasThreadsTest, ChildProcessReport) {
  if (std::getenv("VORLIX_BLAS_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  const char* env = std::getenv("OPENBLAS_NUM_THREADS");
  const bool pinned = openblas_get_num_threads() == 1 && env != nullptr && std::string(env) == "1";
  if (!pinned) std::_Exit(3);
  std::_Exit(ThreadCount() == 1 ? 0 : 4);
}

TEST(BlasThreadsTest, BlasRunsOneThreadOnceLoaded) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("OPENBLAS_NUM_THREADS=", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.emplace_back("VORLIX_BLAS_CHILD=1");
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=BlasThreadsTest.ChildProcessReport";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(openblas_get_num_threads(), 1);  // and in this process too
}

TEST(BlasThreadsTest, PinsAThreadedBlasAgainAndKeepsAnExplicitSetting) {
  EnvironmentGuard guard;
  openblas_set_num_threads(4);
  setenv("OPENBLAS_NUM_THREADS", "4", 1);
  InitBlasThreads();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "4");

  setenv("OPENBLAS_NUM_THREADS", "", 1);
  InitBlasThreads();
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "");

  unsetenv("OPENBLAS_NUM_THREADS");
  InitBlasThreads();
  EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "1");
}

// Leases taken from several threads at once, held for random short whiles: all of them are granted (no lease waits forever while buffers are reserved one at a
// time), and no more buffers are reserved than threads ever held or waited for one at once.
TEST(BlasBufferLeaseTest, LeasesFromManyThreadsReserveAtMostOneBufferPerThread) {
  constexpr int kThreads = 6;
  constexpr int kLeasesPerThread = 300;
  const int before = BlasBufferLease::Reserved();
  std::atomic<int> held{0}, most{0}, granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      for (int i = 0; i < kLeasesPerThread; ++i) {
        // Counted from before the lease is asked for until after it is given back: at any moment
        // every thread holding a buffer is counted.
        const int now = ++held;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          BlasBufferLease lease;
          if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
          ++granted;
        }
        --held;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), kThreads * kLeasesPerThread);
  const int after = BlasBufferLease::Reserved();
  EXPECT_GE(after, 1);
  EXPECT_LE(after, std::max(before, most.load()));
}

}  // namespace
}  // namespace vorlix
