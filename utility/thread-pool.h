// The process's one pool of worker threads.
//
// The link is a sequence of phases; a phase whose result does not depend on
// how its work is shared hands that work out as numbered items with
// util_parallel_for, and goes on when every item is done. The number of
// threads is set once, by --threads, before any work; with one thread every
// item runs on the calling thread, in order, and no worker is ever started,
// so a one-thread link is the plain sequential program.
#pragma once

#include <cstddef>
#include <functional>

// The number of threads a phase may use, the caller included; at least 1.
// Unless set, the number of processors the process may run on.
unsigned util_thread_count();

// Sets the number of threads (n >= 1; 0 counts as 1). Called while parsing
// the options, before any work is handed out.
void util_set_thread_count(unsigned n);

// Runs fn(i) for every i in [0, count) on up to util_thread_count() threads,
// the caller among them, and returns when every call has returned. With one
// thread, or one item or none, the calls are made on the calling thread in
// ascending order. Otherwise the order and the threads are unspecified. A
// call made from inside an item, or while another thread's call is running,
// runs its items on its own thread. `fn` must not throw.
void util_parallel_for(size_t count, const std::function<void(size_t)> &fn);

// Whether the calling thread is running items of a job: a worker always,
// the caller of util_parallel_for while it takes its own share. Other
// threads may then be at work on the same phase.
bool util_thread_in_parallel_work();

// The worker threads started so far (they are started on first need and
// kept for the rest of the process).
unsigned util_thread_workers_started();
