/* Two instruments in one C program, as a lab runs them: two kivosim processes on loopback
 * (one sends from and to 127.0.0.1, the other from and to 127.0.0.2; different start times,
 * front-end counts and module sets), a kv_session each.
 *   two_instruments KIVOSIM
 * Reads exact windows from both in parallel threads, writes a threshold on one and checks
 * that only that one changed, closes one while the other streams. Exit 0 when every check
 * holds, 1 otherwise, 77 without a namespace. Runs inside tests/netns-run. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kivolib.h"

static int failures = 0;
#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, \
              #cond, kv_last_error_text());                                 \
      ++failures;                                                           \
    }                                                                       \
  } while (0)

static void SleepMs(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

#define SECOND_START 50000000u

static pid_t Spawn(const char* sim, const char* address, const char* frontEnds, const char* startTime,
                   int analog) {
  const char* argv[16];
  int n = 0;
  pid_t pid;
  argv[n++] = sim;
  argv[n++] = "--bind";
  argv[n++] = address;
  argv[n++] = "--dest";
  argv[n++] = address;
  argv[n++] = "--front-ends";
  argv[n++] = frontEnds;
  argv[n++] = "--start-time";
  argv[n++] = startTime;
  argv[n++] = "--time-scale";
  argv[n++] = "0.2";
  argv[n++] = "--no-wireless";
  if (!analog) argv[n++] = "--no-analog";
  argv[n] = NULL;
  pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(sim, (char* const*)argv);
    _exit(127);
  }
  return pid;
}

/* Raw sample of electrode e at time t: the simulator's sawtooth (stream 1 of front end f's
 * module 2f + 1), 0.25 uV a count. */
static float RawValue(unsigned e, unsigned t) {
  const unsigned fe = e / 32, c = e % 32, module = 2 * fe + 1;
  const unsigned x = t + 37u * c + 101u * 1u + 211u * module;
  return 0.25f * (float)((int)(x & 0xFFFu) - 2048);
}

struct Reader {
  kv_session* session;
  unsigned ids[2]; /* electrodes of one front end */
  unsigned from, below;
  int rounds;           /* 0: until `stop` */
  int* stop; /* read and set atomically */
  int windows, failed, wrong, misplaced;
};

static void* Read(void* arg) {
  struct Reader* r = (struct Reader*)arg;
  static __thread float data[2 * 300];
  int i;
  for (i = 0; r->rounds > 0 ? i < r->rounds : !__atomic_load_n(r->stop, __ATOMIC_ACQUIRE); ++i) {
    unsigned t0 = 0, e, k;
    if (kvs_cont_raw(r->session, &t0, data, 300, r->ids, 2, 0) != 300) {
      ++r->failed;
      continue;
    }
    ++r->windows;
    if (t0 < r->from || t0 >= r->below) ++r->misplaced;
    for (e = 0; e < 2; ++e)
      for (k = 0; k < 300; ++k)
        if (data[e * 300 + k] != RawValue(r->ids[e], t0 + k)) ++r->wrong;
    SleepMs(5);
  }
  return NULL;
}

int main(int argc, char** argv) {
  kv_session *a = NULL, *b = NULL;
  pid_t simA, simB;
  unsigned ids[256];
  float lowerA = 0, upperA = 0, lowerB = 0, upperB = 0, now = 0;
  int stop = 0;
  struct Reader ra = {NULL, {32, 63}, 0, SECOND_START, 20, NULL, 0, 0, 0, 0};
  struct Reader rb = {NULL, {64, 95}, SECOND_START, 0xFFFFFFFFu, 20, NULL, 0, 0, 0, 0};
  pthread_t ta, tb;
  int i, open = -1;
  if (getenv("KIVO_NETNS_UNAVAILABLE") != NULL) {
    printf("skipped: %s\n", getenv("KIVO_NETNS_UNAVAILABLE"));
    return 77;
  }
  if (argc < 2) return 2;
  simA = Spawn(argv[1], "127.0.0.1", "2", "0", 1);
  simB = Spawn(argv[1], "127.0.0.2", "3", "50000000", 0);
  for (i = 0; i < 10 && open != 0; ++i) {
    SleepMs(200);
    open = kv_session_open("127.0.0.1", 0, &a);
  }
  CHECK(open == 0);
  CHECK(kv_session_open("127.0.0.2", 0, &b) == 0);
  if (a == NULL || b == NULL) goto done;

  /* Each session sees its own instrument; the default connection is not open. */
  CHECK(kvs_list_elec(a, ids, 256, NULL) == 2 * 32 + 16);
  CHECK(kvs_list_elec(b, ids, 256, NULL) == 3 * 32);
  CHECK(kvs_time(a) < SECOND_START);
  CHECK(kvs_time(b) >= SECOND_START);
  CHECK(kv_time() == 0);

  /* Exact windows of both, in parallel. */
  SleepMs(700);
  ra.session = a;
  rb.session = b;
  pthread_create(&ta, NULL, Read, &ra);
  pthread_create(&tb, NULL, Read, &rb);
  pthread_join(ta, NULL);
  pthread_join(tb, NULL);
  CHECK(ra.windows == 20 && ra.failed == 0 && ra.wrong == 0 && ra.misplaced == 0);
  CHECK(rb.windows == 20 && rb.failed == 0 && rb.wrong == 0 && rb.misplaced == 0);

  /* A write on the second changes the second only. */
  CHECK(kvs_spk_thresh(a, &lowerA, &upperA, 5) == 0);
  CHECK(kvs_spk_thresh(b, &lowerB, &upperB, 5) == 0);
  CHECK(kvs_spk_thresh_set(b, 5, lowerB - 100, upperB + 100) == 0);
  for (i = 0, now = lowerB; i < 400 && now != lowerB - 100; ++i) {
    SleepMs(5);
    kvs_spk_thresh(b, &now, NULL, 5);
  }
  CHECK(now == lowerB - 100);
  SleepMs(100);
  CHECK(kvs_spk_thresh(a, &now, NULL, 5) == 0 && now == lowerA);

  /* Closing the first while the second streams leaves the second reading. */
  rb.rounds = 0;
  rb.stop = &stop;
  rb.windows = rb.failed = rb.wrong = rb.misplaced = 0;
  pthread_create(&tb, NULL, Read, &rb);
  SleepMs(200);
  CHECK(kv_session_close(a) == 0);
  a = NULL;
  SleepMs(300);
  __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
  pthread_join(tb, NULL);
  CHECK(rb.windows > 20 && rb.failed == 0 && rb.wrong == 0 && rb.misplaced == 0);
  CHECK(kvs_time(b) >= SECOND_START);

done:
  if (a != NULL) kv_session_close(a);
  if (b != NULL) kv_session_close(b);
  kill(simA, SIGTERM);
  kill(simB, SIGTERM);
  waitpid(simA, NULL, 0);
  waitpid(simB, NULL, 0);
  if (failures == 0) printf("two instruments: every check held\n");
  return failures == 0 ? 0 : 1;
}
