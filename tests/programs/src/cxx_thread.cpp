// std::thread with thread_local objects that have constructors and
// destructors, a mutex-guarded total and std::async.
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// Four workers change their own thread-local copies, then add the results to one total under lock.
// The same lock guards the constructor and destructor counts, which main reads after joining the
// workers.
static std::mutex lock;
static int constructed, destroyed;

struct per_thread {
  int value = 0;
  per_thread() {
    std::lock_guard<std::mutex> g(lock);
    ++constructed;
  }
  ~per_thread() {
    std::lock_guard<std::mutex> g(lock);
    ++destroyed;
  }
};
thread_local per_thread slot;
thread_local int plain_tls = 7;

int main() {
  long total = 0;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 4; ++i)
    threads.emplace_back([i, &total] {
      // First use constructs this thread's slot, and that constructor takes lock, so it must
      // precede the guard below or the thread would block on itself.
      slot.value += i;
      plain_tls += i;
      std::lock_guard<std::mutex> g(lock);
      total += slot.value * 100 + plain_tls;
    });
  for (auto &t : threads) t.join();
  auto f = std::async(std::launch::async, [] { return plain_tls * 6; });
  std::printf("total %ld async %d main %d\n", total, f.get(), plain_tls);
  std::lock_guard<std::mutex> g(lock);
  std::printf("constructed %d destroyed %d\n", constructed, destroyed);
  return 0;
}
