// Threads that share a counter under a mutex, a condition variable hand-off
// and a once-only initialiser.
#include <pthread.h>
#include <stdio.h>

// Four workers wait until main sets go, then add their own number to counter 10000 times each. The
// mutex guards both go and counter, and main prints the results after joining.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static long counter;
static int inits, go;

static void init_once(void) { ++inits; }

static void *worker(void *arg) {
  pthread_once(&once, init_once);
  pthread_mutex_lock(&lock);
  while (!go) pthread_cond_wait(&ready, &lock);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < 10000; ++i) {
    pthread_mutex_lock(&lock);
    counter += (long)arg;
    pthread_mutex_unlock(&lock);
  }
  return arg;
}

int main(void) {
  pthread_t t[4];
  for (long i = 0; i < 4; ++i)
    if (pthread_create(&t[i], NULL, worker, (void *)(i + 1)) != 0) return 1;
  pthread_mutex_lock(&lock);
  // Set under the lock, so no worker can test go, miss the broadcast and then sleep forever.
  go = 1;
  pthread_cond_broadcast(&ready);
  pthread_mutex_unlock(&lock);
  long joined = 0;
  for (int i = 0; i < 4; ++i) {
    void *r;
    pthread_join(t[i], &r);
    joined += (long)r;
  }
  // Counter is 10000 * (1 + 2 + 3 + 4) = 100000 and joined is 10.
  printf("counter %ld joined %ld inits %d\n", counter, joined, inits);
  return 0;
}
