/* Eight threads start the library at the same moment: exactly one start succeeds, the others
 * find it running. Repeated a few times with a stop in between. */
#include <pthread.h>

#include "quilvane.h"
#include "check.h"

#define THREADS 8
#define ROUNDS 5

static pthread_barrier_t barrier;

static void* startLibrary(void* result) {
  pthread_barrier_wait(&barrier);
  *(int*)result = quilInit();
  return NULL;
}

int main(void) {
  int round;
  for (round = 0; round < ROUNDS; round++) {
    pthread_t threads[THREADS];
    int results[THREADS];
    int i, started = 0, wins = 0, running = 0;
    pthread_barrier_init(&barrier, NULL, THREADS);
    for (i = 0; i < THREADS; i++) {
      results[i] = 1;
      if (pthread_create(&threads[i], NULL, startLibrary, &results[i]) == 0) started++;
    }
    CHECK(started == THREADS, "round %d: %d threads started", round, started);
    if (started != THREADS) return report();
    for (i = 0; i < THREADS; i++) pthread_join(threads[i], NULL);
    pthread_barrier_destroy(&barrier);
    for (i = 0; i < THREADS; i++) {
      if (results[i] == STATUS_OK) wins++;
      if (results[i] == QUIL_ERROR_INITED) running++;
    }
    CHECK(wins == 1, "round %d: %d starts succeeded", round, wins);
    CHECK(running == THREADS - 1, "round %d: %d found it running", round, running);
    EXPECT_STATUS(quilEnd(), STATUS_OK);
    EXPECT_STATUS(quilEnd(), QUIL_ERROR_INTERNAL);
  }
  return report();
}
