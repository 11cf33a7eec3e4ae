// The process's one pool of worker threads; see thread-pool.h.
//
// Workers are started the first time a phase hands out work with more than
// one thread allowed, and then sleep between phases. A phase posts one job:
// the function, the number of items and a counter from which every thread
// taking part (the caller first) claims the next item until none is left.
// The caller returns once the last worker that joined the job has left it,
// so the job, which lives on the caller's stack, is never touched after.
#include "utility/thread-pool.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

struct pool_job {
  const std::function<void(size_t)> *fn;
  size_t count;
  std::atomic<size_t> next{0};
  unsigned helpers = 0;     // workers inside the job (under the pool's lock)
  unsigned max_helpers = 0; // the thread count less the caller
};

struct pool_state {
  std::mutex lock;
  std::condition_variable wake; // a job was posted
  std::condition_variable left; // a worker left its job
  pool_job *job = nullptr;
  uint64_t generation = 0; // of the latest job posted
  unsigned started = 0;
  bool busy = false; // a caller's job is out
};

// Never destroyed: the workers sleep on it until the process ends, which may
// be from anywhere (program_exit), and static destructors must not pull it
// away from under them.
pool_state &pool() {
  static pool_state *state = new pool_state;
  return *state;
}

std::atomic<unsigned> configured_threads{0};
thread_local bool inside_item = false;

unsigned processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 1;
}

void run_items(pool_job *job) {
  for (size_t i; (i = job->next.fetch_add(1, std::memory_order_relaxed)) < job->count;)
    (*job->fn)(i);
}

void worker_main(uint64_t seen) {
  inside_item = true; // a worker's own calls run inline
  pool_state &p = pool();
  std::unique_lock<std::mutex> held(p.lock);
  for (;;) {
    p.wake.wait(held, [&] { return p.generation != seen; });
    seen = p.generation;
    pool_job *job = p.job;
    if (job == nullptr || job->helpers >= job->max_helpers) continue;
    job->helpers++;
    held.unlock();
    run_items(job);
    held.lock();
    if (--job->helpers == 0) p.left.notify_all();
  }
}

// Starts workers until there are `wanted`; fewer when the system has no more
// threads to give. Under the pool's lock. Workers block every signal, so that
// signals reach the main thread as they did without them.
void start_workers(pool_state &p, unsigned wanted) {
  if (p.started >= wanted) return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (; p.started < wanted; p.started++) {
    try {
      std::thread(worker_main, p.generation).detach();
    } catch (...) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void run_inline(size_t count, const std::function<void(size_t)> &fn) {
  for (size_t i = 0; i < count; i++)
    fn(i);
}

} // namespace

unsigned util_thread_count() {
  unsigned n = configured_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = processors_available();
    configured_threads.store(n, std::memory_order_relaxed);
  }
  return n;
}

void util_set_thread_count(unsigned n) {
  configured_threads.store(n == 0 ? 1 : n, std::memory_order_relaxed);
}

bool util_thread_in_parallel_work() { return inside_item; }

unsigned util_thread_workers_started() {
  pool_state &p = pool();
  std::lock_guard<std::mutex> held(p.lock);
  return p.started;
}

void util_parallel_for(size_t count, const std::function<void(size_t)> &fn) {
  unsigned threads = util_thread_count();
  if (threads <= 1 || count <= 1 || inside_item) {
    run_inline(count, fn);
    return;
  }
  pool_state &p = pool();
  std::unique_lock<std::mutex> held(p.lock);
  if (p.busy) {
    // Another thread's phase has the pool: this one does its own items.
    held.unlock();
    run_inline(count, fn);
    return;
  }
  p.busy = true;
  start_workers(p, threads - 1);
  pool_job job;
  job.fn = &fn;
  job.count = count;
  job.max_helpers = unsigned(std::min<size_t>(threads - 1, count - 1));
  p.job = &job;
  p.generation++;
  unsigned to_wake = std::min(job.max_helpers, p.started);
  held.unlock();
  for (unsigned i = 0; i < to_wake; i++)
    p.wake.notify_one();

  inside_item = true;
  run_items(&job);
  inside_item = false;

  held.lock();
  p.job = nullptr; // no worker joins any more
  p.left.wait(held, [&] { return job.helpers == 0; });
  p.busy = false;
}
