/*
 * kivolib against the simulator, in C, through the installed header and the shared library
 * only. Usage: kivolib_sim_test CASE KIVOSIM
 * Each case starts its own simulator (a child process) inside the private network namespace
 * that tests/netns-run gives it, and talks to it on the lab addresses.
 * Exit status: 0 passed, 1 failed, 77 skipped (no namespace).
 * Built for Windows it runs under Wine and starts the simulator named, a Linux program, in the
 * same namespace; that simulator ends with the namespace.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <kivolib.h>

static int failures = 0;
static const char* simPath = NULL;
#ifdef _WIN32
static HANDLE simProcess = NULL;
#else
static pid_t simPid = -1;
#endif

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

#define CHECK_INT(a, b)                                                                    \
  do {                                                                                     \
    long long va_ = (long long)(a), vb_ = (long long)(b);                                  \
    if (va_ != vb_) {                                                                      \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #a, va_, vb_); \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

#define CHECK_STR(a, b)                                                                       \
  do {                                                                                        \
    if (strcmp((a), (b)) != 0) {                                                              \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #a, (a), (b)); \
      ++failures;                                                                             \
    }                                                                                         \
  } while (0)

static void SleepMs(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* ---- The simulator ---- */

#ifdef _WIN32
/* Wine starts a Unix program without a handle that can stop it: the namespace ends it. */
static void StopSim(void) {
  if (simProcess != NULL) {
    TerminateProcess(simProcess, 0);
    WaitForSingleObject(simProcess, 5000);
    CloseHandle(simProcess);
    simProcess = NULL;
  }
}

static void SpawnSim(const char* const* argv) {
  char line[2048];
  size_t used = 0;
  int k;
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  for (k = 0; argv[k] != NULL; ++k) {
    const int n = snprintf(line + used, sizeof line - used, "%s\"%s\"", k == 0 ? "" : " ", argv[k]);
    if (n < 0 || (size_t)n >= sizeof line - used) return;
    used += (size_t)n;
  }
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "cannot start %s (error %lu)\n", argv[0], (unsigned long)GetLastError());
    return;
  }
  CloseHandle(process.hThread);
  /* A handle that cannot be waited on (a Unix program under Wine) is no use to StopSim. */
  if (WaitForSingleObject(process.hProcess, 0) == WAIT_FAILED) {
    CloseHandle(process.hProcess);
  } else {
    simProcess = process.hProcess;
  }
}
#else
static void StopSim(void) {
  if (simPid > 0) {
    kill(simPid, SIGTERM);
    waitpid(simPid, NULL, 0);
    simPid = -1;
  }
}

static void SpawnSim(const char* const* argv) {
  simPid = fork();
  if (simPid == 0) {
    execv(simPath, (char* const*)argv);
    _exit(127);
  }
}
#endif

/* Starts kivosim with the given extra options (NULL-terminated) and opens the connection;
 * the simulator may take a moment to listen. Returns kv_open's last result. Unless `fullRate`,
 * its clock runs at a fifth of the real rate: the formulas hold all the same, and a loaded
 * test machine keeps up with the streams. */
static int StartSimAt(const char* const* options, int fullRate) {
  const char* argv[40];
  int n = 0, k, attempt, r = -1;
  argv[n++] = simPath;
  argv[n++] = "--front-ends";
  argv[n++] = "4";
  if (!fullRate) {
    argv[n++] = "--time-scale";
    argv[n++] = "0.2";
  }
  for (k = 0; options != NULL && options[k] != NULL && n < 38; ++k) argv[n++] = options[k];
  argv[n] = NULL;
  SpawnSim(argv);
  for (attempt = 0; attempt < 5 && r != 0; ++attempt) {
    SleepMs(200);
    r = kv_open();
  }
  return r;
}

static int StartSimAndOpen(const char* const* options) { return StartSimAt(options, 0); }

/* ---- Standard output of a call ---- */

static char captured[4096];

/* Runs the call with standard output going to a file and keeps what it printed. */
#define CAPTURE_STDOUT(call)                                      \
  do {                                                            \
    FILE* tmp_ = tmpfile();                                       \
    int saved_ = dup(1);                                          \
    size_t got_;                                                  \
    fflush(stdout);                                               \
    dup2(fileno(tmp_), 1);                                        \
    call;                                                         \
    fflush(stdout);                                               \
    dup2(saved_, 1);                                              \
    close(saved_);                                                \
    rewind(tmp_);                                                 \
    got_ = fread(captured, 1, sizeof captured - 1, tmp_);         \
    captured[got_] = '\0';                                        \
    fclose(tmp_);                                                 \
  } while (0)

/* Polls `cond` for up to five seconds (the echo of an unconfirmed write). */
#define EVENTUALLY(cond)                                \
  do {                                                  \
    int tries_ = 0;                                     \
    while (!(cond) && tries_++ < 500) SleepMs(10);      \
    CHECK(cond);                                        \
  } while (0)

/* The simulator's raw samples: a sawtooth of period 4096 per module, stream and channel,
 * 0.25 uV per count; raw is stream 1 of front end f's module 2f + 1. */
static float RawValue(unsigned electrode, unsigned t) {
  const unsigned fe = electrode / 32, c = electrode % 32, module = 2 * fe + 1;
  const unsigned x = t + 37u * c + 101u * 1u + 211u * module;
  return 0.25f * (float)((int)(x & 0xFFFu) - 2048);
}

static int SampleValue(unsigned module, unsigned stream, unsigned channel, unsigned t) {
  const unsigned x = t + 37u * channel + 101u * stream + 211u * module;
  return (int)(x & 0xFFFu) - 2048;
}

/* Counts the samples of a window of `count` that differ from the formula: sample k of a
 * stream of period P was taken at t0 + P - 1 + k P; float streams add a quarter count. */
static int WindowMismatches(const float* data, int count, unsigned t0, unsigned period, unsigned module,
                            unsigned stream, unsigned channel, float scale, int isFloat) {
  int k, bad = 0;
  for (k = 0; k < count; ++k) {
    const unsigned t = t0 + period - 1u + (unsigned)k * period;
    const float value = (float)SampleValue(module, stream, channel, t) + (isFloat ? 0.25f : 0.0f);
    if (data[k] != scale * value) ++bad;
  }
  return bad;
}

/* ---- Cases ---- */

/* Without a connection: the initialisation notice, with each function's own name. */
/* A log sink that appends "level:text" to the buffer it is given. */
static char logged[1024];
static void Collect(int level, const char* text, void* ctx) {
  char* buffer = (char*)ctx;
  size_t n = strlen(buffer);
  if (n + strlen(text) + 4 < sizeof logged) sprintf(buffer + n, "%d:%s", level, text);
}

static void CaseFrame(void) {
  unsigned ids[8];
  float f[4];
  int r = 0;
  char buf[64];
  kv_stim_calib_table* table = NULL;
  kv_filter_desc* desc = NULL;
  kv_trial_info in, out;
  static const struct {
    const char* name;
    int which;
  } notices[] = {{"kv_list_elec", 0}, {"kv_signal", 1}, {"kv_trial", 2}, {"kv_cont_raw", 3},
                 {"kv_stim_enable_set", 4}, {"kv_spk_thresh", 5}, {"kv_imp", 6}, {"kv_transceiver_status", 7},
                 {"kv_stim_calib_free", 8}, {"kv_tavu_serial", 9}};
  size_t i;

  /* The word builders need no connection: the header's examples, then every field at its
   * largest with the bits beyond it cut off. */
  CHECK_INT(kv_stim_header_word(0x10000000u, 300, 10), 0x1012C00Au);
  CHECK_INT(kv_stim_word(6, 10, 1, 1, 0, 0, 0), 0x0006208Au);
  CHECK_INT(kv_stim_word(0x1FFFF, 0xFF, 2, 3, 4, 0x3F, 5), 0xFFFFFFFFu);
  CHECK_INT(kv_stim_word(1, 0, 0, 0, 1, 0, 0), 0x00018000u);
  CHECK_INT(kv_stim_word(1, 0, 0, 0, 0, 0, 1), 0x00014000u);

  CAPTURE_STDOUT(r = (int)kv_time());
  CHECK_INT(r, 0);
  CHECK_STR(captured, "");

  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  for (i = 0; i < sizeof notices / sizeof notices[0]; ++i) {
    char expected[128];
    switch (notices[i].which) {
      case 0: CAPTURE_STDOUT(r = kv_list_elec(ids, 8, "all")); break;
      case 1: CAPTURE_STDOUT(r = kv_signal_raw(0)); break;
      case 2: CAPTURE_STDOUT(r = kv_trial2(&out, &in)); break;
      case 3: CAPTURE_STDOUT(r = kv_cont_raw(NULL, f, 1, ids, 1, 0)); break;
      case 4: CAPTURE_STDOUT(r = kv_stim_enable_set(1)); break;
      case 5: CAPTURE_STDOUT(r = kv_spk_thresh(f, f + 1, 0)); break;
      case 6: CAPTURE_STDOUT(r = kv_imp(f, ids, 1)); break;
      case 7: CAPTURE_STDOUT(r = kv_transceiver_status(NULL, 0)); break;
      case 8: CAPTURE_STDOUT(r = kv_stim_calib_free(NULL)); break;
      case 9: CAPTURE_STDOUT(r = kv_tavu_serial(buf, sizeof buf)); break;
    }
    sprintf(expected, "%s: kivolib not initialized\n", notices[i].name);
    CHECK_INT(r, -1);
    CHECK_STR(captured, expected);
    CHECK_INT(kv_last_error(), KV_ERR_NOT_OPEN);
    expected[strlen(expected) - 1] = '\0';
    CHECK_STR(kv_last_error_text(), expected);
  }
  /* A log sink receives the texts instead of the terminal; NULL restores the default. */
  logged[0] = '\0';
  kv_set_log(Collect, logged);
  CAPTURE_STDOUT(r = kv_list_elec(ids, 8, "all"));
  CHECK_INT(r, -1);
  CHECK_STR(captured, "");
  CHECK_STR(logged, "1:kv_list_elec: kivolib not initialized\n");
  kv_set_log(NULL, NULL);
  CAPTURE_STDOUT(r = kv_list_elec(ids, 8, "all"));
  CHECK_STR(captured, "kv_list_elec: kivolib not initialized\n");

  CAPTURE_STDOUT(table = kv_stim_calib_get(0));
  CHECK(table == NULL);
  CHECK_STR(captured, "kv_stim_calib_get: kivolib not inititalized\n");
  CAPTURE_STDOUT(desc = kv_filter_get_desc(0, "lfp", 0));
  CHECK(desc == NULL);
  CHECK_STR(captured, "");

  /* No instrument answers: the handshake fails, the open is undone, close reports it. */
  CHECK_INT(kv_open(), -1);
  CHECK_INT(kv_close(), -1);
  CHECK_INT(kv_open_addr("not an address"), -1);
  CHECK_INT(kv_close(), -1);
}

/* Sets (or, with NULL, removes) an environment variable of this process. */
static void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != NULL ? value : "");
#else
  if (value != NULL)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

/* Open twice closes; a third open connects again; close reports a complete connection. */
static void CaseOpen(void) {
  CHECK_INT(StartSimAndOpen(NULL), 0);
  CHECK(kv_time() != 0);
  CHECK_INT(kv_open(), -1);
  CHECK_INT(kv_time(), 0);
  CHECK_INT(kv_open(), 0);
  CHECK(kv_time() != 0);
  CHECK_INT(kv_close(), 0);
  CHECK_INT(kv_close(), -1);
  /* The address form on the same instrument: its own address instead of the broadcast. */
  CHECK_INT(kv_open_addr("192.168.42.1"), 0);
  CHECK_INT(kv_close(), 0);
  /* KIVOMEX_ADDR is the address when none is given (an address this namespace has no route
   * to shows it is used); a given address still wins. */
  SetEnv("KIVOMEX_ADDR", "192.168.44.1");
  CHECK_INT(kv_open(), -1);
  CHECK(kv_last_error() != KV_OK);
  CHECK_INT(kv_open_addr("192.168.42.1"), 0);
  CHECK_INT(kv_close(), 0);
  SetEnv("KIVOMEX_ADDR", "192.168.42.1");
  CHECK_INT(kv_open(), 0);
  CHECK_INT(kv_close(), 0);
  SetEnv("KIVOMEX_ADDR", NULL);
}

static void CaseData(void) {
  static const char* const dataOptions[] = {"--spike-period", "600", NULL};
  unsigned all[1024], some[1024], four[4] = {0, 1, 33, 64};
  int nAll, nEmpty, i, k, n;
  unsigned t0 = 0;
  static float data[4 * 3000];
  char names[8][128];
  char text[64];
  static KivoSegmentDataPacketFixed seg[64];
  static KivoDigitalEventPacket ev[64];
  int numbers[64];

  CHECK_INT(StartSimAndOpen(dataOptions), 0);

  /* Electrode lists: "all" and "" are the same list; max bounds what is written. */
  nAll = kv_list_elec(all, 1024, "all");
  nEmpty = kv_list_elec(some, 1024, "");
  CHECK_INT(nAll, 4 * 32 + 16);
  CHECK_INT(nEmpty, nAll);
  CHECK(memcmp(all, some, sizeof(unsigned) * (size_t)nAll) == 0);
  CHECK_INT(all[0], 0);
  CHECK_INT(all[nAll - 1], 10240 + 15);
  some[4] = 0xDEADBEEF;
  CHECK_INT(kv_list_elec(some, 4, "all"), 4);
  CHECK_INT(some[4], 0xDEADBEEF);

  /* Front ends: the module shifted right by one; unknown electrodes -1. */
  CHECK_INT(kv_get_fe(64), 2);
  CHECK_INT(kv_get_fe(31), 0);
  CHECK_INT(kv_get_fe(9999), -1);
  n = kv_get_fe_streams(&names[0][0], 8, 0);
  CHECK(n >= 2);
  for (i = 0, k = 0; i < n; ++i) k += strcmp(names[i], "raw") == 0;
  CHECK_INT(k, 1);
  CHECK_INT(kv_get_fe_streams(&names[0][0], 1, 0), 1);
  CHECK_INT(kv_get_fe_streams(&names[0][0], 8, 9999), -1);

  /* 100 ms of raw data of four electrodes, sample for sample the simulator's formula. */
  SleepMs(700);
  n = kv_cont_raw(&t0, data, 3000, four, 4, 0);
  CHECK_INT(n, 3000);
  for (i = 0; i < 4; ++i) {
    int bad = 0;
    for (k = 0; k < 3000; ++k)
      if (data[i * 3000 + k] != RawValue(four[i], t0 + (unsigned)k)) ++bad;
    CHECK_INT(bad, 0);
  }
  /* The other streams of electrode 33 (front end 1, channel 1): "lfp" (1 kHz) and "hi-res"
   * (2 kHz, float) of processing module 4, "HW Status" (1 kHz, factor 0.5) of module 3. */
  CHECK_INT(kv_cont_lfp(&t0, data, 50, &four[2], 1, 0), 50);
  CHECK_INT(WindowMismatches(data, 50, t0, 30, 4, 1, 1, 0.25f, 0), 0);
  CHECK_INT(kv_cont_hires(&t0, data, 100, &four[2], 1, 0), 100);
  CHECK_INT(WindowMismatches(data, 100, t0, 15, 4, 2, 1, 0.25f, 1), 0);
  CHECK_INT(kv_cont_status(&t0, data, 50, &four[2], 1, 0), 50);
  CHECK_INT(WindowMismatches(data, 50, t0, 30, 3, 2, 1, 0.5f, 0), 0);
  /* "hifreq" (30 kHz, float) and "emg" (2 kHz) send once enabled. */
  CHECK_INT(kv_signal_set(33, "hifreq", 1), 0);
  CHECK_INT(kv_signal_set(33, "emg", 1), 0);
  SleepMs(500);
  CHECK_INT(kv_cont_hifreq(&t0, data, 300, &four[2], 1, 0), 300);
  CHECK_INT(WindowMismatches(data, 300, t0, 1, 4, 3, 1, 0.25f, 1), 0);
  CHECK_INT(kv_cont_emg(&t0, data, 20, &four[2], 1, 0), 20);
  CHECK_INT(WindowMismatches(data, 20, t0, 15, 4, 4, 1, 0.25f, 0), 0);

  /* A window after a given time starts after it. */
  n = kv_cont_raw(&t0, data, 30, four, 1, (int)(t0 + 100));
  CHECK(n > 0);
  CHECK(t0 > 0);
  CHECK_INT(kv_cont_raw(&t0, data, 30, four, -1, 0), -1);
  four[1] = 9999;
  CHECK_INT(kv_cont_raw(&t0, data, 30, four, 2, 0), -1);

  /* Spikes: each waveform as the formula gives it, unit = channel mod 5; handed out once. */
  SleepMs(200);
  n = kv_spk_data(seg, numbers, 64, 33);
  CHECK(n >= 1);
  for (i = 0; i < n; ++i) {
    int bad = 0;
    CHECK_INT(seg[i].streamType, 2);
    CHECK_INT(seg[i].unit, 33 % 32 % 5);
    for (k = 0; k < 52; ++k)
      if (seg[i].waveform[k] != SampleValue(seg[i].module, seg[i].stream, 0, seg[i].time + (unsigned)k)) ++bad;
    CHECK_INT(bad, 0);
    CHECK_INT((seg[i].time + (131u * seg[i].module + 97u * 1u) % 600u) % 600u, 0);
  }
  CHECK(kv_spk_data(seg, NULL, 64, 33) <= 1);
  CHECK_INT(kv_spk_data(seg, NULL, 64, 9999), -1);

  /* Digital events: reason 1, parallel = time / 3000. */
  n = kv_digin(ev, NULL, 64);
  CHECK(n >= 1);
  for (i = 0; i < n; ++i) {
    CHECK_INT(ev[i].reason, 1);
    CHECK_INT(ev[i].parallel, (ev[i].time / 3000u) & 0xFFFFu);
    CHECK_INT(ev[i].sma1, (ev[i].time / 3000u) & 1u);
  }

  /* Texts, cut to the buffer. */
  CHECK_INT(kv_tavu_serial(text, sizeof text), 0);
  CHECK(strlen(text) > 0);
  CHECK_INT(kv_tavuexec_version(text, sizeof text), 0);
  CHECK(strlen(text) > 0);
  memset(text, 'x', sizeof text);
  CHECK_INT(kv_fe_version(text, 4, 0), 0);
  CHECK(strlen(text) <= 3);
  CHECK_INT(kv_fe_version(text, sizeof text, 9999), -1);
  CHECK_INT(kv_close(), 0);
}

static void CaseConfig(void) {
  float lower = 0, upper = 0, d = 0;
  int sel = -1, items, n;
  char names[8][128];
  kv_filter_desc* desc;
  unsigned outs[2] = {0, 4}, vals[2] = {1, 0x1234};
  int choice;
  float tooShort = 0.01f;

  CHECK_INT(StartSimAndOpen(NULL), 0);

  /* Stream enables: the write is echoed into what kv_signal reads. */
  CHECK_INT(kv_signal_raw(2), 1);
  CHECK_INT(kv_signal_set_raw(2, 0), 0);
  EVENTUALLY(kv_signal_raw(2) == 0);
  CHECK_INT(kv_signal_set(2, "raw", 1), 0);
  EVENTUALLY(kv_signal(2, "raw") == 1);
  /* The shorthands read and write their own stream's enable. */
  CHECK_INT(kv_signal_spk(2), 1);
  CHECK_INT(kv_signal_lfp(2), 1);
  CHECK_INT(kv_signal_set_spk(2, 0), 0);
  CHECK_INT(kv_signal_set_lfp(2, 0), 0);
  EVENTUALLY(kv_signal_spk(2) == 0 && kv_signal_lfp(2) == 0);
  CHECK_INT(kv_signal_raw(2), 1);
  CHECK_INT(kv_signal_set_spk(2, 1), 0);
  CHECK_INT(kv_signal_set_lfp(2, 1), 0);
  EVENTUALLY(kv_signal_spk(2) == 1 && kv_signal_lfp(2) == 1);
  /* Confirmed: read back at once; an electrode without the stream, or electrodes of one
   * front end's lfp enable asked for both values, fail with nothing sent. */
  {
    const unsigned ids[3] = {2, 33, 9999}, sharing[2] = {2, 3};
    const int off[3] = {0, 0, 0}, on[3] = {1, 1, 1}, mixed[2] = {1, 0};
    CHECK_INT(kv_signal_set_confirmed(ids, off, 2, "lfp"), 0);
    CHECK_INT(kv_signal_lfp(2), 0);
    CHECK_INT(kv_signal_lfp(33), 0);
    CHECK_INT(kv_signal_set_confirmed(ids, on, 3, "lfp"), -1);
    CHECK_INT(kv_last_error(), KV_ERR_NOT_FOUND);
    CHECK_INT(kv_signal_lfp(2), 0);
    CHECK_INT(kv_signal_set_confirmed(sharing, mixed, 2, "lfp"), -1);
    CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
    CHECK_INT(kv_signal_lfp(2), 0);
    CHECK_INT(kv_signal_set_confirmed(ids, on, 2, "lfp"), 0);
    CHECK_INT(kv_signal_lfp(2), 1);
    CHECK_INT(kv_signal_lfp(33), 1);
    CHECK_INT(kv_signal_set_confirmed(NULL, on, 1, "lfp"), -1);
    CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  }
  CHECK_INT(kv_signal(2, "nonesuch"), -1);
  CHECK_INT(kv_signal_set(2, "nonesuch", 1), -1);

  /* Filters: names, selection written and echoed, descriptor read back and re-sent. */
  n = kv_filter_list_names(&names[0][0], 8, 0);
  CHECK(n >= 2);
  items = kv_filter_list_selection(&sel, 0, "lfp");
  CHECK(items >= 2);
  CHECK_INT(kv_filter_set(0, "lfp", items - 1), 0);
  EVENTUALLY(kv_filter_list_selection(&sel, 0, "lfp") == items && sel == items - 1);
  /* Confirmed: the selection reads back at once. */
  CHECK_INT(kv_filter_set_confirmed(0, "lfp", 0), 0);
  CHECK_INT(kv_filter_list_selection(&sel, 0, "lfp"), items);
  CHECK_INT(sel, 0);
  CHECK_INT(kv_filter_set_confirmed(0, "lfp", items - 1), 0);
  CHECK_INT(kv_filter_list_selection(&sel, 0, "lfp"), items);
  CHECK_INT(sel, items - 1);
  CHECK_INT(kv_filter_set_confirmed(0, "lfp", items), -1);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  CHECK_INT(kv_filter_set_confirmed(0, "nonesuch", 0), -1);
  CHECK_INT(kv_last_error(), KV_ERR_NOT_FOUND);
  CHECK_INT(kv_filter_set(0, "lfp", -1), -1);
  CHECK_INT(kv_filter_set(0, "nonesuch", 0), -1);
  CHECK_INT(kv_filter_list_selection(&sel, 0, "nonesuch"), -1);
  desc = kv_filter_get_desc(0, "lfp", 1);
  CHECK(desc != NULL);
  if (desc != NULL) {
    CHECK(desc->numSections >= 1);
    CHECK_INT(kv_filter_set_custom(0, "lfp", desc), 0);
    kv_free(desc);
  }
  CHECK(kv_filter_get_desc(0, "lfp", items) == NULL);

  /* Spike thresholds: written and echoed. */
  CHECK_INT(kv_spk_thresh(&lower, &upper, 5), 0);
  CHECK_INT(kv_spk_thresh_set(5, -120.0f, 130.0f), 0);
  EVENTUALLY(kv_spk_thresh(&lower, &upper, 5) == 0 && lower == -120.0f && upper == 130.0f);

  /* Digital outputs go out unconfirmed. */
  CHECK_INT(kv_digout(outs, vals, 2), 0);

  /* Fast settle: choices and duration; a duration out of range writes nothing. */
  n = kv_fast_settle_get_choices(0, "digin", &names[0][0], sizeof names, &sel);
  CHECK_INT(n, 3);
  CHECK_STR(names[1], "Digital In 1");
  CHECK_INT(kv_fast_settle_get_duration(0, "digin", &d), 0);
  CHECK(d > 0);
  choice = 2;
  CHECK_INT(kv_fast_settle(0, "digin", &choice, NULL), 0);
  EVENTUALLY(kv_fast_settle_get_choices(0, "digin", &names[0][0], sizeof names, &sel) == 3 && sel == 2);
  CHECK_INT(kv_fast_settle(0, "digin", NULL, &tooShort), -1);
  CHECK_INT(kv_fast_settle(0, "other", NULL, NULL), -1);
  CHECK_INT(kv_fast_settle(99, "digin", NULL, NULL), -1);
  CHECK_INT(kv_close(), 0);
}

static void CaseStim(void) {
  static kv_stim_sequence seq[2];
  static KivoSegmentDataPacketFixed seg[8];
  int n, level = -1, words, got = 0, tries, r = 0;
  kv_stim_calib_table* table;
  kv_stim_calib_table* kept;

  CHECK_INT(StartSimAndOpen(NULL), 0);
  /* Global enable and resolution, written and echoed. */
  CHECK_INT(kv_stim_enable_set(1), 0);
  EVENTUALLY(kv_stim_enable() == 1);
  CHECK_INT(kv_stim_enable_set_confirmed(0), 0);
  CHECK_INT(kv_stim_enable(), 0);
  CHECK_INT(kv_stim_enable_set_confirmed(1), 0);
  CHECK_INT(kv_stim_enable(), 1);
  CHECK_INT(kv_stim_set_res(0, 5), -1);
  CHECK_INT(kv_stim_set_res(0, 3), 0);
  EVENTUALLY(kv_stim_get_res(0, &level) == 0 && level == 3);
  CHECK_INT(kv_stim_get_res(100, &level), -1);

  /* A biphasic train for electrode 3: the instrument answers with a stimulation waveform. */
  CHECK_INT(kv_signal_set_stim(3, 1), 0);
  EVENTUALLY(kv_signal_stim(3) == 1);
  memset(seq, 0, sizeof seq);
  words = kv_stim_biphase(seq[0].words, 249, 100, 100, 10, 0.2, 0, 0);
  CHECK_INT(words, 4);
  seq[0].electrode = 3;
  seq[0].count = (uint32_t)words;
  CHECK_INT(kv_stim_seq(seq, 1), 0);
  for (tries = 0; tries < 100 && got == 0; ++tries) {
    SleepMs(20);
    n = kv_stim_data(seg, NULL, 8, 3);
    if (n > 0) got += n;
  }
  CHECK(got >= 1);
  /* An electrode that cannot stimulate: nothing goes out. */
  seq[1] = seq[0];
  seq[1].electrode = 100;
  CHECK_INT(kv_stim_seq(seq, 2), 1);
  seq[1].electrode = 3;
  seq[1].count = 250;
  CHECK_INT(kv_stim_seq(seq, 2), -1);

  /* Calibration table of a stimulation front end. */
  table = kv_stim_calib_get(0);
  CHECK(table != NULL);
  if (table != NULL) {
    CHECK_INT(kv_stim_calib_set(0, table), 0);
    CHECK_INT(kv_stim_calib_free(table), 0);
  }
  CHECK_INT(kv_stim_calib_start(0), 0);
  CHECK_INT(kv_stim_calib_start(100), -1);
  /* A record kept past the close is released all the same (LeakSanitizer sees the rest),
   * with the notice. */
  kept = kv_stim_calib_get(0);
  CHECK(kept != NULL);
  CHECK_INT(kv_close(), 0);
  CAPTURE_STDOUT(r = kv_stim_calib_free(kept));
  CHECK_INT(r, -1);
  CHECK_STR(captured, "kv_stim_calib_free: kivolib not initialized\n");
}

/* kv_stim_train and kv_stim_trains_by_id: the switch-on and the confirmed switch-off after
 * the train; texts that would stimulate nothing refused with the enable untouched. */
static void CaseTrain(void) {
  static const struct {
    const char* text;
    int result;
  } refused[] = {{"", 2},
                 {"hello world", 2},
                 {"Elect=1;TL=100;Freq=200;Dur=0.2;TD=0", 2},
                 {"Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10,20;TD=0", 2},
                 {"Elect=100;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0", 1}};
  kv_stim_train_params p;
  unsigned ids[2] = {0, 32};
  kv_stim_train_params two[2];
  size_t i;

  CHECK_INT(StartSimAndOpen(NULL), 0);
  CHECK_INT(kv_stim_enable(), 0);
  for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK_INT(kv_stim_train(refused[i].text), refused[i].result);
    CHECK_INT(kv_last_error(), refused[i].result == 1 ? KV_ERR_NOT_FOUND : KV_ERR_ARGUMENT);
  }
  CHECK_INT(kv_stim_train(NULL), -1);
  SleepMs(100);
  CHECK_INT(kv_stim_enable(), 0);

  /* On for the train, off (confirmed) 100 ms after it. */
  CHECK_INT(kv_stim_train("Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0"), 0);
  CHECK_INT(kv_stim_enable(), 1);
  EVENTUALLY(kv_stim_enable() == 0);

  /* The same by id (0-based): ids 0 and 32, one train each. */
  memset(&p, 0, sizeof p);
  p.frequency_hz = 200;
  p.train_length_ms = 100;
  p.cathodic_duration_ms = p.anodic_duration_ms = 0.2;
  p.cathodic_amplitude = p.anodic_amplitude = 10;
  two[0] = two[1] = p;
  CHECK_INT(kv_stim_trains_by_id(ids, two, 2, 1), 0);
  CHECK_INT(kv_stim_enable(), 1);
  EVENTUALLY(kv_stim_enable() == 0);
  ids[1] = 512;
  CHECK_INT(kv_stim_trains_by_id(ids, two, 2, 1), 2);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  CHECK_INT(kv_stim_trains_by_id(ids, two, 0, 1), 2);
  /* Unarmed, as kv_stim_string: the enable is left as it is. */
  CHECK_INT(kv_stim_trains_by_id(ids, two, 1, 0), 0);
  SleepMs(200);
  CHECK_INT(kv_stim_enable(), 0);
  CHECK_INT(kv_close(), 0);
}

#ifndef _WIN32
/* A program that ends without kv_close while a re-disable is pending: it exits 0 and the
 * switch-off reaches the instrument, as a fresh connection of another process reads. */
static void CaseExitWithTrain(void) {
  pid_t child;
  int status = -1;
  CHECK_INT(StartSimAndOpen(NULL), 0);
  CHECK_INT(kv_close(), 0);
  fflush(NULL);
  child = fork();
  if (child == 0) {
    if (kv_open() != 0) _exit(3);
    if (kv_stim_train("Elect=1;TL=300;Freq=200;Dur=0.2;Amp=10;TD=0") != 0) _exit(4);
    if (kv_stim_enable() != 1) _exit(5);
    exit(0); /* no kv_close: the re-disable is pending */
  }
  CHECK(child > 0);
  if (child > 0) waitpid(child, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  /* The same with a session handle the program leaves open. */
  fflush(NULL);
  child = fork();
  if (child == 0) {
    kv_session* s = NULL;
    if (kv_session_open(NULL, 0, &s) != 0) _exit(3);
    if (kvs_stim_train(s, "Elect=1;TL=300;Freq=200;Dur=0.2;Amp=10;TD=0") != 0) _exit(4);
    if (kvs_stim_enable(s) != 1) _exit(5);
    exit(0); /* no kv_session_close */
  }
  CHECK(child > 0);
  if (child > 0) waitpid(child, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  logged[0] = '\0';
  kv_set_log(Collect, logged);
  CHECK_INT(kv_open(), 0);
  CHECK_INT(kv_stim_enable(), 0);
  CHECK(strstr(logged, "stimulation") == NULL);
  kv_set_log(NULL, NULL);
  CHECK_INT(kv_close(), 0);
}
#endif

static void CaseTrial(void) {
  static const char* const options[] = {"--udp-operator", "130", "--operator-delay", "100", NULL};
  char status[64], base[1024];
  static char longBase[601];
  int stop = -1, incr = -1, num = -1, r, tries;
  kv_trial_info in, out;

  CHECK_INT(StartSimAndOpen(options), 0);
  /* Reading: the current status and file base, nothing sent. */
  r = kv_trial(0, NULL, NULL, NULL, NULL, NULL, status, sizeof status, base, sizeof base, &stop, &incr, &num);
  CHECK_INT(r, 0);
  CHECK_STR(status, "stopped");
  CHECK_INT(kv_trial(131, NULL, NULL, NULL, NULL, NULL, status, sizeof status, NULL, 0, NULL, NULL, NULL), 1);
  CHECK_INT(kv_trial(130, "pause", NULL, NULL, NULL, NULL, status, sizeof status, NULL, 0, NULL, NULL, NULL), 3);

  /* A file base of 600 characters keeps its first 511; the numbers are written. */
  memset(longBase, 'a', 600);
  stop = 77;
  r = kv_trial(130, NULL, longBase, &stop, NULL, NULL, status, sizeof status, base, sizeof base, &stop, NULL, NULL);
  CHECK_INT(r, 0);
  CHECK_INT(strlen(base), 511);
  CHECK_INT(stop, 77);

  /* Start: "start requested", then the operator reports "recording". */
  r = kv_trial(0, "recording", NULL, NULL, NULL, NULL, status, sizeof status, NULL, 0, NULL, NULL, NULL);
  CHECK_INT(r, 0);
  CHECK(strcmp(status, "start requested") == 0 || strcmp(status, "recording") == 0);
  for (tries = 0; tries < 20 && strcmp(status, "recording") != 0; ++tries) {
    SleepMs(100);
    kv_trial(0, NULL, NULL, NULL, NULL, NULL, status, sizeof status, NULL, 0, NULL, NULL, NULL);
  }
  CHECK_STR(status, "recording");

  /* The record form with nothing asked reads like kv_trial(0, NULL, ...). */
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  out.status = status;
  out.statusSize = sizeof status;
  status[0] = '\0';
  CHECK_INT(kv_trial2(&out, &in), 0);
  CHECK_STR(status, "recording");
  CHECK_INT(kv_close(), 0);
}

/* The TCP link through the simulated packet server and operator 130 (lab addresses). */
static void CaseTcp(void) {
  static const char* const options[] = {"--tcp", NULL};
  const char* argv[8];
  char status[64];
  unsigned t0 = 0, ids[2] = {0, 1};
  static float data[2 * 300];
  int attempt, r = -1, k, bad = 0;
  argv[0] = simPath;
  argv[1] = "--front-ends";
  argv[2] = "2";
  argv[3] = "--time-scale";
  argv[4] = "0.2";
  argv[5] = options[0];
  argv[6] = NULL;
  SpawnSim(argv);
  for (attempt = 0; attempt < 5 && r != 0; ++attempt) {
    SleepMs(200);
    r = kv_open_tcp();
  }
  CHECK_INT(r, 0);
  CHECK_INT(kv_open_tcp(), -1); /* open twice closes */
  CHECK_INT(kv_open_tcp_addr("192.168.42.1"), 0);
  SleepMs(300);
  CHECK_INT(kv_cont_raw(&t0, data, 300, ids, 2, 0), 300);
  for (k = 0; k < 300; ++k) bad += data[300 + k] != RawValue(1, t0 + (unsigned)k);
  CHECK_INT(bad, 0);
  r = kv_trial(130, NULL, NULL, NULL, NULL, NULL, status, sizeof status, NULL, 0, NULL, NULL, NULL);
  CHECK_INT(r, 0);
  CHECK_STR(status, "stopped");
  CHECK_INT(kv_close(), 0);
}

static void CaseImpedance(void) {
  static const char* const options[] = {"--impedance-delay", "100", "--wireless-slot", "15", NULL};
  unsigned ids[3] = {0, 1, 2}, two[2] = {0, 40};
  float values[3] = {0, 0, 0};
  uint16_t status[32];
  uint16_t command[4] = {5, 2, 1, 2};
  int i;

  CHECK_INT(StartSimAndOpen(options), 0);
  CHECK_INT(kv_imp(values, ids, 3), 0);
  for (i = 0; i < 3; ++i) CHECK(values[i] == 100000.0f + 1000.0f * (float)i + 10.0f * 1.0f);
  CHECK_INT(kv_imp(values, two, 2), -1);
  CHECK_INT(kv_imp(values, ids, 0), -1);

  CHECK_INT(kv_transceiver_enable(15, 1), 0);
  CHECK_INT(kv_transceiver_status(status, 15), 0);
  CHECK_INT(kv_transceiver_command(15, command), 0);
  CHECK_INT(kv_transceiver_enable(0, 1), -1);
  CHECK_INT(kv_transceiver_enable(16, 1), -1);
  CHECK_INT(kv_close(), 0);
}

/* ---- Several threads at once: readers and writers of every kind while data flows ---- */

static int stopThreads = 0; /* read and written with atomic builtins */

static void* Reader(void* arg) {
  static float data[4][4 * 300];
  unsigned ids[4] = {0, 1, 2, 3}, t, list[256];
  KivoSegmentDataPacketFixed seg[16];
  float lo, hi;
  const int me = (int)(size_t)arg;
  while (!__atomic_load_n(&stopThreads, __ATOMIC_ACQUIRE)) {
    kv_cont_raw(&t, data[me], 300, ids, 4, 0);
    kv_time();
    kv_list_elec(list, 256, "all");
    kv_spk_data(seg, NULL, 16, 32 + me);
    kv_spk_thresh(&lo, &hi, (unsigned)me);
    kv_signal_raw((unsigned)me);
  }
  return NULL;
}

static void* Writer(void* arg) {
  const int me = (int)(size_t)arg;
  unsigned outs[1] = {0}, vals[1] = {1};
  kv_stim_sequence seq;
  int i;
  memset(&seq, 0, sizeof seq);
  seq.electrode = me;
  seq.count = (uint32_t)kv_stim_biphase(seq.words, 249, 100, 100, 10, 0.2, 0, 0);
  /* Paced so that the instrument's receive buffer keeps up (these are datagrams). */
  for (i = 0; i < 50; ++i) {
    kv_spk_thresh_set((unsigned)(8 + me), -(float)i, (float)i);
    kv_digout(outs, vals, 1);
    kv_stim_seq(&seq, 1);
    kv_signal_set_raw((unsigned)(8 + me), i & 1);
    SleepMs(2);
  }
  SleepMs(50);
  kv_spk_thresh_set((unsigned)(8 + me), -50.0f - (float)me, 60.0f + (float)me);
  kv_signal_set_raw((unsigned)(8 + me), 1);
  return NULL;
}

/* ---- Caller buffers ---- */

/* `bytes` of room followed by 64 guard bytes: a write past the room changes them. */
static unsigned char* Room(size_t bytes) {
  unsigned char* p = (unsigned char*)malloc(bytes + 64);
  memset(p, 0, bytes);
  memset(p + bytes, 0xA5, 64);
  return p;
}

static int GuardIntact(const unsigned char* p, size_t bytes) {
  size_t k;
  for (k = 0; k < 64; ++k)
    if (p[bytes + k] != 0xA5) return 0;
  return 1;
}

/* Every function that fills a caller's buffer from a count the instrument gives writes no
 * more than the room the caller said it has, however much the instrument offers. */
static void CaseBuffers(void) {
  static const char* const options[] = {"--spike-period", "30", "--digital-period", "3", "--udp-operator", "130",
                                         "--operator-delay", "20", NULL};
  struct {
    const char* name;
    size_t bytes; /* the room given */
    int expected; /* the result; -2: the count buffered, which may pass the room */
  } rows[] = {{"kv_list_elec", 3 * sizeof(unsigned), 3},
              {"kv_get_fe_streams", 2 * 128, 2},
              {"kv_filter_list_names", 1 * 128, 1},
              {"kv_fast_settle_get_choices", 128 + 127, 3},
              {"kv_spk_data", 1 * sizeof(KivoSegmentDataPacketFixed), -2},
              {"kv_digin", 1 * sizeof(KivoDigitalEventPacket), -2},
              {"kv_tavu_serial", 3, 0},
              {"kv_tavuexec_version", 3, 0},
              {"kv_fe_version", 3, 0},
              {"kv_trial", 4, 0},
              {"kv_cont_raw", 2 * 10 * sizeof(float), 10}};
  size_t i;
  int r = -1, sel = 0;
  unsigned t0 = 0, two[2] = {0, 1};

  CHECK_INT(StartSimAndOpen(options), 0);
  SleepMs(300); /* spikes and digital events gather */
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    unsigned char* p = Room(rows[i].bytes);
    const char* name = rows[i].name;
    if (strcmp(name, "kv_list_elec") == 0) r = kv_list_elec((unsigned*)p, 3, "all");
    if (strcmp(name, "kv_get_fe_streams") == 0) r = kv_get_fe_streams((char*)p, 2, 0);
    if (strcmp(name, "kv_filter_list_names") == 0) r = kv_filter_list_names((char*)p, 1, 0);
    if (strcmp(name, "kv_fast_settle_get_choices") == 0)
      r = kv_fast_settle_get_choices(0, "digin", (char*)p, (int)rows[i].bytes, &sel);
    if (strcmp(name, "kv_spk_data") == 0) r = kv_spk_data((KivoSegmentDataPacketFixed*)p, NULL, 1, 0);
    if (strcmp(name, "kv_digin") == 0) r = kv_digin((KivoDigitalEventPacket*)p, NULL, 1);
    if (strcmp(name, "kv_tavu_serial") == 0) r = kv_tavu_serial((char*)p, 3);
    if (strcmp(name, "kv_tavuexec_version") == 0) r = kv_tavuexec_version((char*)p, 3);
    if (strcmp(name, "kv_fe_version") == 0) r = kv_fe_version((char*)p, 3, 0);
    /* The file base the operator reports back, longer than the room. */
    if (strcmp(name, "kv_trial") == 0)
      r = kv_trial(130, NULL, "/data/rat7/session3", NULL, NULL, NULL, NULL, 0, (char*)p, 4, NULL, NULL, NULL);
    if (strcmp(name, "kv_cont_raw") == 0) r = kv_cont_raw(&t0, (float*)p, 10, two, 2, 0);
    if (rows[i].expected == -2 ? r < 1 : r != rows[i].expected) {
      fprintf(stderr, "%s: result %d, expected %d\n", name, r, rows[i].expected);
      ++failures;
    }
    if (!GuardIntact(p, rows[i].bytes)) {
      fprintf(stderr, "%s wrote past the %zu bytes of room it was given\n", name, rows[i].bytes);
      ++failures;
    }
    free(p);
  }
}

static void CaseThreads(void) {
  /* A slower clock: the sanitizer builds' network thread must keep up with the data while
   * five threads use the library (the later option wins). */
  static const char* const slow[] = {"--time-scale", "0.05", NULL};
  pthread_t readers[2], writers[3];
  int i;
  float lo, hi;
  CHECK_INT(StartSimAndOpen(slow), 0);
  for (i = 0; i < 2; ++i) pthread_create(&readers[i], NULL, Reader, (void*)(size_t)i);
  for (i = 0; i < 3; ++i) pthread_create(&writers[i], NULL, Writer, (void*)(size_t)i);
  for (i = 0; i < 3; ++i) pthread_join(writers[i], NULL);
  __atomic_store_n(&stopThreads, 1, __ATOMIC_RELEASE);
  for (i = 0; i < 2; ++i) pthread_join(readers[i], NULL);
  /* Every writer's last packets arrived whole: the instrument echoed each thread's values.
   * Writes are datagrams, which a loaded machine may drop (the write or its echo): a missing
   * echo is asked for again now and then, a wrong one fails. */
  for (i = 0; i < 3; ++i) {
    int tries = 0;
    while (!(kv_spk_thresh(&lo, &hi, (unsigned)(8 + i)) == 0 && lo == -50.0f - (float)i &&
             hi == 60.0f + (float)i && kv_signal_raw((unsigned)(8 + i)) == 1) &&
           tries++ < 1000) {
      if (tries % 100 == 0) {
        kv_spk_thresh_set((unsigned)(8 + i), -50.0f - (float)i, 60.0f + (float)i);
        kv_signal_set_raw((unsigned)(8 + i), 1);
      }
      SleepMs(10);
    }
    CHECK(kv_spk_thresh(&lo, &hi, (unsigned)(8 + i)) == 0 && lo == -50.0f - (float)i && hi == 60.0f + (float)i);
    CHECK(kv_signal_raw((unsigned)(8 + i)) == 1);
  }
  CHECK_INT(kv_close(), 0);
}

/* ---- Why a call failed: kv_last_error after each kind of failure, and after a success ---- */

/* Runs `call`, then checks its result and the code (and that a failure has a text and a
 * success none). */
#define CHECK_ERROR(call, result, code)                                                   \
  do {                                                                                    \
    const int r_ = (int)(call);                                                           \
    CHECK_INT(r_, (result));                                                              \
    CHECK_INT(kv_last_error(), (code));                                                   \
    CHECK(((code) == KV_OK) == (kv_last_error_text()[0] == '\0'));                        \
  } while (0)

static void CaseErrors(void) {
  static const char* const options[] = {"--wireless-slot", "15", "--transceiver-delay", "6000", NULL};
  unsigned ids[8];
  char text[64];
  uint16_t status[32];
  int level = 0;

  /* Before open. */
  CHECK_ERROR(kv_list_elec(ids, 8, "all"), -1, KV_ERR_NOT_OPEN);
  CHECK_ERROR(kv_stim_calib_get(0) == NULL, 1, KV_ERR_NOT_OPEN);
  /* The word builders need no connection; a refused action is an argument error. */
  CHECK_ERROR(kv_stim_biphase((uint32_t*)ids, 8, 100, 100, 10, 0.2, 0, 1), -1, KV_ERR_ARGUMENT);
  CHECK_ERROR(kv_stim_header_word(0x10000000u, 300, 10), 0x1012C00A, KV_OK);

  CHECK_INT(StartSimAndOpen(options), 0);
  /* Unknown electrodes, streams and operators. */
  CHECK_ERROR(kv_fe_version(text, sizeof text, 9999), -1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_signal(9999, "raw"), -1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_signal(0, "no such stream"), -1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_get_fe(9999), -1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_trial(131, NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, 0, NULL, NULL, NULL), 1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_transceiver_enable(0, 1), -1, KV_ERR_NOT_FOUND);
  /* Arguments outside what the function takes. */
  CHECK_ERROR(kv_stim_set_res(0, 5), -1, KV_ERR_ARGUMENT);
  CHECK_ERROR(kv_filter_set(0, "lfp", -1), -1, KV_ERR_ARGUMENT);
  CHECK_ERROR(kv_filter_set(0, "nonesuch", 0), -1, KV_ERR_NOT_FOUND);
  CHECK_ERROR(kv_transceiver_enable(16, 1), -1, KV_ERR_ARGUMENT);
  /* A success clears the last failure. */
  CHECK_ERROR(kv_list_elec(ids, 8, "all"), 8, KV_OK);
  CHECK_ERROR(kv_stim_get_res(0, &level), 0, KV_OK);
  /* No answer within the wait (the transceiver answers after 6 s, the wait is 5 s). */
  CHECK_ERROR(kv_transceiver_status(status, 15), -1, KV_ERR_TIMEOUT);
  CHECK_ERROR(kv_time() != 0, 1, KV_OK);
  CHECK_INT(kv_close(), 0);
}

/* Link health: the figures while streaming, after lost raw packets and a clock reset, and
 * after the instrument went silent; a stimulation string sent as text. */
static void CaseLink(void) {
  /* The simulator goes silent well after the test has read the live link: on a loaded
   * machine (or under Wine) the reads before that may take seconds. */
  static const char* const options[] = {"--start-time", "900000", "--at", "2:drop 1 1 10",
                                         "--at", "2.5:reset-clock", "--at", "7:silent on", NULL};
  kv_link_info info;
  kv_link_error_info errors;
  int silent;
  memset(&info, 0, sizeof info);
  CHECK_INT(kv_link_status(&info), -1);
  CHECK_INT(kv_last_error(), KV_ERR_NOT_OPEN);
  CHECK_INT(kv_link_errors(&errors), -1);
  CHECK_INT(kv_last_error(), KV_ERR_NOT_OPEN);
  CHECK_INT(StartSimAndOpen(options), 0);
  CHECK_INT(kv_link_status(NULL), -1);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  CHECK_INT(kv_link_status(&info), 0);
  CHECK_INT(kv_last_error(), KV_OK);
  CHECK_INT(info.tcp, 0);
  CHECK_INT(info.connected, 1);
  CHECK(info.lastPacketMs >= 0 && info.lastPacketMs < 500);
  CHECK_INT(info.configChanged, 0);
  CHECK(info.kernelDrops >= 0);
  /* Nothing failed on a healthy link. */
  CHECK_INT(kv_link_errors(NULL), -1);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  memset(&errors, 0x55, sizeof errors);
  CHECK_INT(kv_link_errors(&errors), 0);
  CHECK(errors.failedSends == 0 && errors.failedReceives == 0 && errors.sendsFailingMs == 0);
  CHECK(errors.lastSendErrorCode == 0 && errors.lastSendError[0] == '\0' && errors.lastSendErrorMsAgo == -1);
  CHECK(errors.lastReceiveErrorCode == 0 && errors.lastReceiveError[0] == '\0');

  /* The string form of a train: sent, refused for an electrode without stimulation, invalid. */
  CHECK_INT(kv_stim_string("Elect=4;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0"), 0);
  CHECK_INT(kv_stim_string("Elect=200;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0"), 1);
  CHECK_INT(kv_last_error(), KV_ERR_NOT_FOUND);
  CHECK_INT(kv_stim_string("Elect=4;TL=100;Freq=0;Dur=0.2;Amp=10;TD=0"), 2);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  /* A key the parser does not know ("amp" for "Amp") refuses the whole text. */
  CHECK_INT(kv_stim_string("Elect=4;TL=100;Freq=100;Dur=0.2;amp=10;TD=0"), 2);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  CHECK(strcmp(kv_last_error_text(), "Invalid param: amp") == 0);
  CHECK_INT(kv_stim_string(NULL), -1);

  /* Windows by stream name: periods from the descriptors, ADC counts by the formula. */
  {
    static float w[2 * 300];
    static const unsigned two[2] = {0, 33};
    unsigned t0 = 0;
    SleepMs(400);
    CHECK_INT(kv_stream_period(0, "raw"), 1);
    CHECK_INT(kv_stream_period(0, "lfp"), 30);
    CHECK_INT(kv_stream_period(0, "nope"), -1);
    CHECK_INT(kv_last_error(), KV_ERR_NOT_FOUND);
    CHECK_INT(kv_cont_stream(&t0, w, 300, two, 2, 0, "raw", 1), 300);
    CHECK_INT(WindowMismatches(w + 300, 300, t0, 1, 3, 1, 1, 1.0f, 0), 0);
    CHECK_INT(kv_cont_stream(&t0, w, 300, two, 2, 0, "raw", 0), 300);
    CHECK_INT(WindowMismatches(w, 300, t0, 1, 1, 1, 0, 0.25f, 0), 0);
    CHECK_INT(kv_cont_stream(&t0, w, 300, two, 2, 0, "nope", 0), -1);
    /* Into doubles: the float window of the same samples, widened (by time, both reads). */
    {
      static double wide[2 * 300];
      unsigned tw = 0;
      int k, differ = 0;
      const int from = (int)(t0 - 1u);
      CHECK_INT(kv_cont_stream(&t0, w, 300, two, 2, from, "raw", 0), 300);
      CHECK_INT(kv_cont_stream_double(&tw, wide, 300, two, 2, from, "raw", 0), 300);
      CHECK_INT(tw, t0);
      for (k = 0; k < 2 * 300; ++k) differ += wide[k] != (double)w[k];
      CHECK_INT(differ, 0);
      CHECK_INT(kv_cont_stream_double(&tw, wide, 300, two, 2, 0, "nope", 0), -1);
      CHECK_INT(kv_last_error(), KV_ERR_NOT_FOUND);
      CHECK_INT(kv_cont_stream_double(&tw, NULL, 300, two, 2, 0, "raw", 0), -1);
      CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
    }
  }

  CHECK_INT(kv_set_stale_ms(-1), -1);
  CHECK_INT(kv_last_error(), KV_ERR_ARGUMENT);
  CHECK_INT(kv_set_stale_ms(200), 0);
  CHECK(kv_time() != 0);
  /* The lost packets (at 2 s) and the clock reset (at 2.5 s) are counted, then the silence
   * (at 7 s) shows. */
  EVENTUALLY(kv_link_status(&info) == 0 && info.missing >= 10 && info.clockResets >= 1);
  for (silent = 0; silent < 1500 && !(kv_link_status(&info) == 0 && info.lastPacketMs > 300); ++silent) SleepMs(10);
  CHECK(info.lastPacketMs > 300);
  CHECK_INT(info.connected, 1);

  /* Silent past the stale limit: the data functions say so, the others answer. */
  {
    static float w[300];
    static const unsigned one[1] = {0};
    KivoDigitalEventPacket events[4];
    unsigned ids[4];
    CHECK_ERROR(kv_time(), 0u, KV_ERR_STALE);
    CHECK(strncmp(kv_last_error_text(), "no packet from the instrument for ", 34) == 0);
    CHECK_ERROR(kv_cont_raw(NULL, w, 300, one, 1, 0), -1, KV_ERR_STALE);
    CHECK_ERROR(kv_digin(events, NULL, 4), -1, KV_ERR_STALE);
    CHECK_ERROR(kv_list_elec(ids, 4, "all"), 4, KV_OK);
    CHECK_INT(kv_set_stale_ms(0), 0);
    CHECK_ERROR(kv_time() != 0, 1, KV_OK);
  }
  CHECK_INT(kv_close(), 0);
  CHECK_INT(kv_set_stale_ms(100), -1);
  CHECK_INT(kv_last_error(), KV_ERR_NOT_OPEN);
}

/* A lost link: the packet server resets its connections in the middle of a packet. Every
 * function then fails with KV_ERR_LINK_LOST and says why, kv_link_status still answers,
 * and kv_close with a new open recover. */
static void CaseLost(void) {
  const char* argv[10] = {simPath, "--front-ends", "2", "--time-scale", "0.2", "--tcp", "--at", "3:tcp-reset", NULL};
  static float w[300];
  static const unsigned one[1] = {0};
  kv_link_info info;
  int attempt, r = -1;
  SpawnSim(argv);
  for (attempt = 0; attempt < 5 && r != 0; ++attempt) {
    SleepMs(200);
    r = kv_open_tcp();
  }
  CHECK_INT(r, 0);
  CHECK(kv_time() != 0);
  EVENTUALLY(kv_time() == 0 && kv_last_error() == KV_ERR_LINK_LOST);
  CHECK_STR(kv_last_error_text(), "lost the link to the packet server: connection reset");
  CHECK_ERROR(kv_cont_raw(NULL, w, 300, one, 1, 0), -1, KV_ERR_LINK_LOST);
  CHECK_ERROR(kv_get_fe(0), -1, KV_ERR_LINK_LOST);
  CHECK_INT(kv_link_status(&info), 0);
  CHECK_INT(info.tcp, 1);
  CHECK_INT(info.connected, 0);
  CHECK_INT(kv_close(), 0);
  CHECK_INT(kv_open_tcp(), 0);
  CHECK_ERROR(kv_time() != 0, 1, KV_OK);
  CHECK_INT(kv_link_status(&info), 0);
  CHECK_INT(info.connected, 1);
  CHECK_INT(kv_close(), 0);
}

/* A namespace of our own holds loopback alone; the machine's own network has more. */
static int OnlyLoopback(void) {
  char line[512];
  int interfaces = 0, others = 0;
#ifdef _WIN32
  FILE* dev = fopen("Z:/proc/net/dev", "r"); /* under Wine the Linux file system is drive Z: */
#else
  FILE* dev = fopen("/proc/net/dev", "r");
#endif
  if (dev == NULL) return 0;
  while (fgets(line, sizeof line, dev) != NULL) {
    const char* name = line;
    const char* colon = strchr(line, ':');
    if (colon == NULL) continue;
    while (*name == ' ') ++name;
    ++interfaces;
    if (colon - name != 2 || strncmp(name, "lo", 2) != 0) others = 1;
  }
  fclose(dev);
  return interfaces > 0 && !others;
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(void);
  } cases[] = {{"frame", CaseFrame},   {"open", CaseOpen},   {"data", CaseData},
               {"config", CaseConfig}, {"stim", CaseStim},   {"trial", CaseTrial}, {"tcp", CaseTcp},
               {"impedance", CaseImpedance}, {"threads", CaseThreads}, {"buffers", CaseBuffers}, {"errors", CaseErrors},
               {"link", CaseLink}, {"lost", CaseLost}, {"train", CaseTrain},
#ifndef _WIN32
               {"exit", CaseExitWithTrain},
#endif
  };
  size_t i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s CASE KIVOSIM\n", argv[0]);
    return 2;
  }
  if (getenv("KIVO_NETNS_UNAVAILABLE") != NULL) {
    printf("skipped: %s\n", getenv("KIVO_NETNS_UNAVAILABLE"));
    return 77;
  }
  if (!OnlyLoopback()) {
    printf("skipped: needs a private network namespace: run it under tests/netns-run\n");
    return 77;
  }
  simPath = argv[2];
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(argv[1], cases[i].name) == 0) {
      cases[i].run();
      StopSim();
      if (failures != 0) fprintf(stderr, "%s: %d check(s) failed\n", argv[1], failures);
      return failures == 0 ? 0 : 1;
    }
  }
  fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
