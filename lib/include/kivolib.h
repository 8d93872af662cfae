/*
 * kivolib.h - the flat C interface to the Tavu instrument and the Lorvel operators.
 *
 * kivolib offers the plug-in's operations to programs other than MATLAB: plain-data
 * arguments, integer results (0 or a count for success, -1 for failure, further codes where
 * a function lists them), no exceptions (anything thrown inside becomes the function's
 * failure result). It shares the plug-in's single connection, client and cache. Electrode
 * numbers are the system's 0-based electrode ids ((port * 4 + front end) * 32 + channel for
 * front-end channels, 10240 + channel for analog inputs); front-end indexes are 0-based.
 * Times are counts of the instrument's 30 kHz clock (ticks of 33.333 us).
 *
 * Usable from C89, C99 and later, and C++. Records cross the interface as little-endian
 * byte images, so the record structs below describe them on little-endian hosts (x86, ARM).
 *
 * Initialisation check: every function except kv_open, kv_open_addr, kv_open_tcp,
 * kv_open_tcp_addr, kv_close and the pure word builders (kv_stim_header_word, kv_stim_word,
 * kv_stim_biphase) needs an open connection whose start-up handshake completed; called
 * without one it prints "<name>: kivolib not initialized\n" on standard output, with its own
 * name, and returns -1 (exceptions are listed with the functions). Functions print their own
 * diagnostics, on the stream each entry below names.
 *
 * Threads:
 *  - kv_stim_header_word, kv_stim_word and kv_stim_biphase are pure and safe from any thread
 *    at any time.
 *  - While a connection is open, every other function except the opens and kv_close may be
 *    called from several threads at once, and concurrently with the plug-in's MATLAB
 *    commands and its timed stimulation events: reads take the cache's own lock, and the
 *    packets that writes build are serialised inside the outgoing ring (each write's packets
 *    leave whole and in the order that write built them; writes from different threads
 *    leave in the order they reached the ring).
 *  - kv_open, kv_open_addr, kv_open_tcp, kv_open_tcp_addr and kv_close open and close the
 *    connection that every other call uses, and may be called while other calls run: each
 *    call holds the connection it started with until it returns, so a close frees nothing
 *    under it. A call that is waiting when the connection closes (kv_trial, kv_imp, the
 *    transceiver functions) ends at once with its failure result and kv_last_error()
 *    KV_ERR_CLOSED; a call made after the close finds no connection (KV_ERR_NOT_OPEN).
 *  - Functions that wait for an answer (kv_trial, kv_trial2, kv_imp, kv_transceiver_status,
 *    kv_transceiver_command) sleep on the caller's thread without holding any lock, and
 *    wake as soon as the answer arrives.
 */
#ifndef KIVOLIB_H
#define KIVOLIB_H

#include <stdint.h>

/*
 * KIVOLIB_API marks every kv_ function for export. The shared library exports all of them;
 * the library-interface build of the plug-in exports 44 of them (the ones MATLAB users have
 * always reached by name, listed in lib/plugin-exports.txt) next to mexFunction. Define
 * KIVOLIB_BUILD_DLL when building the Windows DLL and KIVOLIB_USE_DLL when linking a program
 * against it; define neither for a static or in-process build.
 */
#if defined(_WIN32)
#  if defined(KIVOLIB_BUILD_DLL)
#    define KIVOLIB_API __declspec(dllexport)
#  elif defined(KIVOLIB_USE_DLL)
#    define KIVOLIB_API __declspec(dllimport)
#  else
#    define KIVOLIB_API
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KIVOLIB_API __attribute__((visibility("default")))
#else
#  define KIVOLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records --------------------------------------------------------------------------- */

/*
 * A spike or stimulation waveform as received: the whole 120-byte packet, header included.
 * Sample k of the waveform is in instrument counts; multiply by the electrode's spike or
 * stimulation conversion factor for physical units.
 */
typedef struct KivoSegmentDataPacketFixed {
  uint8_t size;        /* 30 (words) */
  uint8_t processor;   /* 1 */
  uint8_t module;      /* module of the electrode's segment stream */
  uint8_t stream;      /* the channel's own segment stream */
  uint32_t time;       /* event time, 30 kHz ticks */
  uint8_t streamType;  /* 2 */
  uint8_t reserved1;
  uint16_t sequence;   /* the stream's packet counter (lost packets show as gaps) */
  uint16_t unit;       /* unit number the instrument gave the waveform */
  uint16_t reserved2;
  int16_t waveform[52];
} KivoSegmentDataPacketFixed;

/* A change of the digital inputs as received: the whole 28-byte packet, header included. */
typedef struct KivoDigitalEventPacket {
  uint8_t size;        /* 7 (words) */
  uint8_t processor;
  uint8_t module;
  uint8_t stream;
  uint32_t time;       /* event time, 30 kHz ticks */
  uint8_t streamType;  /* 6 */
  uint8_t reserved1;
  uint16_t sequence;   /* the stream's packet counter */
  uint8_t reason;      /* which inputs caused the event (bit set) */
  uint8_t reserved2;
  uint16_t parallel;   /* parallel input port */
  uint16_t sma1, sma2, sma3, sma4;
  uint8_t reserved3[4];
} KivoDigitalEventPacket;

/*
 * A filter as the instrument describes it (kv_filter_get_desc, kv_filter_set_custom):
 * 148 + 16 * numSections bytes; the sections follow the fixed part.
 */
typedef struct kv_filter_section {
  float b0, b1, a1, a2;
} kv_filter_section;

typedef struct kv_filter_desc {
  char label[128];        /* zero-terminated */
  float centerFrequency;  /* Hz */
  float lowCutoff;        /* Hz */
  float highCutoff;       /* Hz */
  uint8_t centerOrder;
  uint8_t centerFlags;    /* not used: read as 0, sent as 0 */
  uint8_t lowOrder;
  uint8_t lowFlags;
  uint8_t highOrder;
  uint8_t highFlags;
  uint8_t maxSections;
  uint8_t numSections;    /* S: the number of sections that follow */
  kv_filter_section sections[1]; /* S sections (allocate 148 + 16 * S bytes) */
} kv_filter_desc;

/* The byte size of a kv_filter_desc holding `s` sections. */
#define KV_FILTER_DESC_BYTES(s) (148u + 16u * (unsigned)(s))

/*
 * One raw stimulation sequence (kv_stim_seq): the electrode's control words, at most 248 of
 * the 249 places. Build the words with kv_stim_header_word, kv_stim_word or kv_stim_biphase.
 * The record is also known as StimSeq_t (in C++ too, unless KIVOLIB_OMIT_STIMSEQ_T is defined
 * because the program has a StimSeq_t of its own with this layout).
 */
typedef struct kv_stim_sequence {
  int32_t electrode;   /* 0-based electrode id */
  uint32_t count;      /* number of words used, 1..248 */
  uint32_t words[249];
} kv_stim_sequence;
#if !defined(__cplusplus) || !defined(KIVOLIB_OMIT_STIMSEQ_T)
typedef kv_stim_sequence StimSeq_t;
#endif

/* An electrode's stimulation calibration (kv_stim_calib_get/_set): 1284 bytes. */
typedef struct kv_stim_calib_table {
  uint32_t timestamp;  /* 0: no calibration */
  uint16_t table[640];
} kv_stim_calib_table;

/* In- and output record of kv_trial2 (see there). */
typedef struct kv_trial_info {
  uint32_t operatorId;  /* input: operator id, 0 for the first operator known */
  const char* status;   /* input: requested status or NULL; output: buffer for the status */
  int statusSize;       /* output: size of the status buffer */
  const char* filebase; /* input: new file name base or NULL; output: its buffer */
  int filebaseSize;     /* output: size of the file name base buffer */
  int* stopTime;        /* input: new stop time or NULL; output: receives it (or NULL) */
  int* autoIncrement;   /* input: new auto increment or NULL; output: receives it */
  int* incrementNumber; /* input: new increment number or NULL; output: receives it */
} kv_trial_info;

/* ---- Failures and diagnostics ------------------------------------------------------ */

/*
 * Why the calling thread's last kivolib call failed. Every kv_ function sets it: KV_OK on
 * success, one of the codes below with its failure result. The results themselves stay
 * what each function lists; the code tells a caller what kind of failure it was.
 */
enum {
  KV_OK = 0,
  KV_ERR_NOT_OPEN = 1,   /* no open connection with a complete configuration */
  KV_ERR_ARGUMENT = 2,   /* an argument outside what the function takes */
  KV_ERR_NOT_FOUND = 3,  /* an electrode, stream, property, module or operator the instrument does not have */
  KV_ERR_TIMEOUT = 4,    /* no answer within the function's time-out */
  KV_ERR_REFUSED = 5,    /* the instrument or an operator said no */
  KV_ERR_LINK_LOST = 6,  /* the link to the instrument or the packet server is gone */
  KV_ERR_CLOSED = 7,     /* the connection was closed during the call */
  KV_ERR_INTERNAL = 8,   /* anything else (out of memory, a fault inside the library) */
  KV_ERR_STALE = 9,      /* the newest packet is older than the session's staleness limit */
  KV_ERR_INTERRUPTED = 10, /* the host interrupted the wait (Ctrl-C) */
  KV_ERR_STIM_NOT_OFF = 11 /* a stimulation switch-off could not be confirmed: stimulation may still be on */
};

/* The calling thread's last failure code (KV_OK after a success). */
KIVOLIB_API int kv_last_error(void);

/*
 * The calling thread's last failure as text ("" after a success). Valid until the thread's
 * next kivolib call; copy it to keep it.
 */
KIVOLIB_API const char* kv_last_error_text(void);

/*
 * kv_free: releases memory that kivolib handed out (kv_filter_get_desc, kv_stim_calib_get and
 * their kvs_ forms); NULL accepted. Needs no connection. Use it rather than the C runtime's
 * free: on Windows the caller's runtime (the Universal CRT of a Visual Studio program or of
 * Python) is not the one that allocated the memory (kivolib.dll's msvcrt).
 */
KIVOLIB_API void kv_free(void* pointer);

/* Levels of the texts a log sink receives. */
enum { KV_LOG_ERROR = 1, KV_LOG_WARNING = 2, KV_LOG_INFO = 3 };

typedef void (*kv_log_fn)(int level, const char* text, void* ctx);

/*
 * kv_set_log: every diagnostic the library writes (its own, its cache's and its network
 * link's) goes to `fn` with `ctx` instead of standard output and standard error; the text
 * is exactly what would have been printed (one line, ending in its newline). `fn` may be
 * called on any thread of the library, the network thread included, and must return
 * quickly without calling kivolib. kv_set_log(NULL, NULL) restores the default: each text
 * on the stream it has always gone to.
 */
KIVOLIB_API void kv_set_log(kv_log_fn fn, void* ctx);

/* ---- Connection: open, close ------------------------------------------------------- */

/*
 * kv_open: connects to the instrument over UDP (configuration packets to the instrument
 * network's broadcast address 192.168.42.255, port 2047; everything the instrument sends
 * arrives on local port 2046) and runs the start-up handshake (about a second on a full
 * instrument; 5 seconds at most, whatever the instrument announces).
 * Returns 0 when newly connected with the complete configuration. Otherwise -1, and the
 * connection is shut down: also when one was already open (so calling kv_open twice closes
 * the connection; a third call opens it again).
 * kv_last_error(): KV_ERR_REFUSED when a connection was open (it is closed now),
 * KV_ERR_LINK_LOST when the link could not start, KV_ERR_TIMEOUT when the configuration did
 * not arrive, KV_ERR_CLOSED when another thread closed the connection during the open.
 */
KIVOLIB_API int kv_open(void);

/*
 * kv_open_addr: kv_open with configuration packets sent to `address` (dotted IPv4, for
 * example "127.0.0.1" for a simulator on this machine, or an instrument on another
 * subnet) instead of the broadcast address; NULL or "" is the default.
 * Same results as kv_open.
 */
KIVOLIB_API int kv_open_addr(const char* address);

/*
 * kv_open_tcp: connects through the packet server (192.168.42.1, else 192.168.43.1; data
 * port 2046, configuration port 2047) and the Lorvel operators. Same results as kv_open.
 */
KIVOLIB_API int kv_open_tcp(void);

/*
 * kv_open_tcp_addr: kv_open_tcp with the packet server at `address` instead of the two
 * default addresses; operators are then reached at the first three octets of that address
 * followed by their id. NULL or "" is the default. Same results as kv_open.
 */
KIVOLIB_API int kv_open_tcp_addr(const char* address);

/*
 * kv_close: shuts an open connection down (sends a pending stimulation re-disable of the
 * plug-in's stimulation commands at once, stops and joins the network thread, frees the
 * cache and client). Returns 0 when the connection's configuration was complete, else -1;
 * the connection is shut down in both cases (also after a handshake that never completed).
 * Calls of other threads that are waiting inside the connection end at once (KV_ERR_CLOSED);
 * its memory is freed when the last of them has returned. -1 sets KV_ERR_NOT_OPEN.
 */
KIVOLIB_API int kv_close(void);

/* ---- Several instruments: sessions ------------------------------------------------- */

/*
 * A kv_session is one connection to one instrument, for a program that reads and controls
 * two or more at once. Sessions share nothing with each other or with the default
 * connection of kv_open* (socket, outgoing ring, cache, stimulation re-disable timer,
 * counters): closing one never touches another, and a call on one never waits for
 * another's lock. Every kv_ function that acts on a connection has a session form
 * kvs_<name>(s, <the same arguments>) with the same results, codes and texts (listed at
 * the end of this header). kv_last_error and kv_last_error_text answer for the calling
 * thread's last call, whichever session it acted on. A null session finds no connection
 * (KV_ERR_NOT_OPEN). On one host, each instrument sends from its own address and to its own
 * (the simulator: kivosim --bind 127.0.0.2 --dest 127.0.0.2); see lib/README.md.
 *
 * kv_session_open: opens a session to the instrument at `address` (UDP: its address, which
 * also selects whose datagrams this session takes; tcp 1: the packet server's) and runs the
 * start-up handshake. 0 and *out set; -1 and *out null on failure, with kv_last_error as
 * for kv_open_addr (KV_ERR_ARGUMENT: out is null). Any thread; the default connection is
 * left as it is.
 */
typedef struct kv_session kv_session;
KIVOLIB_API int kv_session_open(const char* address, int tcp, kv_session** out);

/*
 * kv_session_close: closes session s as kv_close closes the default connection (the
 * stimulation switch-off, waits of other threads inside its calls end with KV_ERR_CLOSED)
 * and frees the handle. 0; -1 with KV_ERR_STIM_NOT_OFF when the switch-off could not be
 * confirmed (the handle is freed all the same); -1 with KV_ERR_ARGUMENT for a null s.
 * No call may use s after it returns.
 */
KIVOLIB_API int kv_session_close(kv_session* s);

/* ---- Data: time, electrodes, front ends, continuous data, events, versions ---------- */

/* kv_time: the instrument time in 30 kHz ticks; 0 (and no message) without a connection. */
KIVOLIB_API uint32_t kv_time(void);

/*
 * kv_list_elec: writes the 0-based ids of the instrument's electrodes into ids[0..max-1]
 * (front ends in module order, then analog inputs 10240 + channel) and returns how many it
 * wrote. `pattern` keeps the electrodes whose module label contains it; "" or "all" (or
 * NULL) keeps every electrode.
 */
KIVOLIB_API int kv_list_elec(unsigned* ids, int max, const char* pattern);

/* kv_get_fe: the 0-based front-end index of an electrode (16 for the analog inputs, whose
 * module follows the 16 front ends); -1 (no message) when unknown. */
KIVOLIB_API int kv_get_fe(unsigned electrode);

/*
 * kv_get_fe_streams: writes the names of the data streams of the electrode's front end into
 * 128-byte slots of `names` (names + 128 * i, each zero-terminated) and returns how many.
 * Of the first `max` names the front end has, those of streams not offered are skipped.
 * -1 when the electrode is unknown.
 */
KIVOLIB_API int kv_get_fe_streams(char* names, int max, int electrode);

/*
 * Continuous data windows: kv_cont_raw ("raw", 30 kHz), kv_cont_hires ("hi-res"),
 * kv_cont_hifreq ("hifreq"), kv_cont_lfp ("lfp"), kv_cont_emg ("emg"), in microvolts
 * (inputs in millivolts for analog inputs), and kv_cont_status ("HW Status", unscaled
 * counts times the channel's status factor).
 *   time        receives the instrument time of the windows' first sample (may be NULL):
 *               sample k of a stream of period P at *time + P - 1 + k * P, modulo 2^32 (a
 *               window reaching back before the clock's zero begins just below 2^32)
 *   data        count * n floats: electrode i's window at data + i * count; a sample that
 *               never arrived reads -32768 times the channel's scale factor (-8192 uV at
 *               0.25 uV per count; kv_cont_status: times the status factor), whether it lies
 *               before the stream's first packet, in a gap, before a clock reset or after
 *               the stream stopped. Windows are placed by the instrument's time (its newest
 *               packet): a stream more than a sample period plus 10 ms behind it has
 *               stopped, its window ends there with the samples it owes missing
 *   count       samples per electrode (for 100 ms of raw data, 3000)
 *   electrodes  n 0-based electrode ids
 *   startTime   0: the newest `count` samples; else the samples stored after that time
 * Returns the sample count of the last window, 0 for an empty list, -1 when an electrode,
 * its module or the stream is unknown (the windows after it are not filled) or count or n
 * is negative.
 */
KIVOLIB_API int kv_cont_raw(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                            int startTime);
KIVOLIB_API int kv_cont_hires(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                              int startTime);
KIVOLIB_API int kv_cont_hifreq(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                               int startTime);
KIVOLIB_API int kv_cont_lfp(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                            int startTime);
KIVOLIB_API int kv_cont_emg(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                            int startTime);
KIVOLIB_API int kv_cont_status(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                               int startTime);

/*
 * kv_stream_period: the sample period, in 30 kHz ticks, of the electrode's stream `stream`
 * (a name kv_get_fe_streams lists: "raw" 1, "lfp" 30, ...); -1 (KV_ERR_NOT_FOUND, no
 * message) when the electrode has no such stream or it is not offered.
 */
KIVOLIB_API int kv_stream_period(unsigned electrode, const char* stream);

/*
 * kv_cont_stream: the window of any continuous stream by name, as MATLAB's 'cont' reads it:
 * arguments and result as kv_cont_raw, with `stream` the stream's name and `adc` non-zero
 * for ADC counts instead of physical units ("HW Status" is always times its status
 * factor). The windows of all electrodes are read together (the read 'cont' makes): the
 * rows of one front end hold the same instrument times. Missing samples as kv_cont_raw
 * (-32768 counts with `adc`). A row whose electrode delivered fewer samples than the result
 * (a start time its front end has not reached yet) reads NaN past them. -1 when an electrode does not have the
 * stream (KV_ERR_NOT_FOUND; nothing is read) or for invalid arguments (KV_ERR_ARGUMENT).
 * No message.
 */
KIVOLIB_API int kv_cont_stream(unsigned* time, float* data, int count, const unsigned* electrodes, int n,
                               int startTime, const char* stream, int adc);

/*
 * kv_cont_stream_double: kv_cont_stream into an array of doubles (n rows of `count`), for
 * hosts whose arrays are double: the samples are read, scaled and stored as doubles in one
 * pass, with no float array between. Every value is exactly the one kv_cont_stream gives,
 * widened to double (values are scaled in single precision there; missing samples read
 * -32768 converted the same way). Arguments, result and failures as kv_cont_stream.
 */
KIVOLIB_API int kv_cont_stream_double(unsigned* time, double* data, int count, const unsigned* electrodes,
                                      int n, int startTime, const char* stream, int adc);

/*
 * kv_spk_data: empties the electrode's spike waveforms out of the cache (each waveform is
 * handed out once), copies the newest `max` of them (oldest first) into `segments` and
 * returns how many were buffered: a result above `max` means min(result, max) records were
 * written and the older ones were dropped. `numbers` is accepted and not touched. -1 when
 * the electrode is unknown.
 */
KIVOLIB_API int kv_spk_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode);

/*
 * kv_stim_data: the same for the electrode's stimulation waveforms; `numbers`, when not
 * NULL, receives each waveform's sequence counter. 0 for an electrode without them.
 */
KIVOLIB_API int kv_stim_data(KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode);

/*
 * kv_digin: the same for the digital input events: the newest `max` into `events`, the
 * number buffered as the result. `numbers` is accepted and not touched.
 */
KIVOLIB_API int kv_digin(KivoDigitalEventPacket* events, int* numbers, int max);

/*
 * Texts, each written as snprintf(buffer, size, "%s", text) (at most size - 1 characters
 * and a terminating zero); 0 on success, -1 when the descriptor is missing:
 *   kv_tavuexec_version  the instrument executive's version; missing: "failed to find
 *                        module descriptor\n" on standard error
 *   kv_tavu_serial       the processor's serial number; missing: "failed to find
 *                        proccessor descriptor.\n" on standard output
 *   kv_fe_version        the version of the electrode's front end; missing: "unable to
 *                        locate module descriptor for elec <id>\n" on standard error
 */
KIVOLIB_API int kv_tavuexec_version(char* buffer, int size);
KIVOLIB_API int kv_tavu_serial(char* buffer, int size);
KIVOLIB_API int kv_fe_version(char* buffer, int size, unsigned electrode);

/* ---- Configuration: signals, filters, spike thresholds, digital output, fast settle - */

/*
 * Every write here is unconfirmed: the function returns once the packets are queued; the
 * instrument's echo updates the cache moments later.
 *
 * kv_signal: the enable value (0 off, 1 on) of the electrode's stream `stream` ("raw",
 * "spk", "lfp", "stim", "hi-res", "hifreq", "emg", ...); negative when the enable property
 * is missing; -1 with "stream <stream> not found for electrode <id>" (standard
 * error) when the electrode has no such stream.
 * kv_signal_raw, _spk, _lfp, _stim: kv_signal with that stream (the notice names kv_signal).
 */
KIVOLIB_API int kv_signal(unsigned electrode, const char* stream);
KIVOLIB_API int kv_signal_raw(unsigned electrode);
KIVOLIB_API int kv_signal_spk(unsigned electrode);
KIVOLIB_API int kv_signal_lfp(unsigned electrode);
KIVOLIB_API int kv_signal_stim(unsigned electrode);

/*
 * kv_signal_set: writes enable != 0 to every enable property the electrode's stream covers.
 * 0 when written; -1 with "stream <stream> not found for electrode <id>"; -2 with "cannot
 * find stream <stream> for electrode <id>" when the enable property is missing or the
 * stream is not offered (both on standard error).
 * kv_signal_set_raw, _spk, _lfp, _stim: kv_signal_set with that stream.
 */
KIVOLIB_API int kv_signal_set(unsigned electrode, const char* stream, int enable);
KIVOLIB_API int kv_signal_set_raw(unsigned electrode, int enable);
KIVOLIB_API int kv_signal_set_spk(unsigned electrode, int enable);
KIVOLIB_API int kv_signal_set_lfp(unsigned electrode, int enable);
KIVOLIB_API int kv_signal_set_stim(unsigned electrode, int enable);

/*
 * kv_filter_list_names: writes the names of the electrode's filter types ("LFP Filter",
 * "Spike Filter", ...) into 128-byte slots of `names` (at most max) and returns how many.
 */
KIVOLIB_API int kv_filter_list_names(char* names, int max, int electrode);

/*
 * kv_filter_list_selection: the number of filters the type `type` offers; *selection (when
 * not NULL) receives the current one (0-based). -1 with "kv_filter_list_selection: invalid
 * filter string: <type>" (standard error) for an unknown type.
 */
KIVOLIB_API int kv_filter_list_selection(int* selection, int electrode, const char* type);

/*
 * kv_filter_set: selects filter `selection` (0-based) of the type. 0 when written; -1 with
 * "kv_filter_set: invalid filter string: <type>" or "kv_filter_set: invalid
 * selection: <selection>\n" on standard error.
 */
KIVOLIB_API int kv_filter_set(int electrode, const char* type, int selection);

/*
 * Confirmed writes, as the plug-in's commands make them: each write is sent and counts as
 * done when the instrument's echo carries the value written (within 1000 ms of each write).
 * Meanwhile, and after a write that failed, the reads (kv_signal, kv_stim_enable, ...) give
 * the value the instrument last reported. They return once every write is confirmed (0) or
 * the first one fails (-1); no message.
 *
 * kv_signal_set_confirmed: kv_signal_set for n electrodes, electrode i's enables written
 * enables[i] != 0. Electrodes that share an enable (every electrode of a front end, for a
 * stream enabled per front end such as raw or lfp; the electrode alone for spk or stim)
 * make one write of each of its properties, in the order of the first electrode naming it,
 * with up to 32 writes awaiting their echo at the same time. Every electrode is looked up,
 * and the values checked, before anything is sent. Failures: KV_ERR_NOT_FOUND "stream
 * <stream> not found for electrode <id>" (the electrode lacks the stream, its enable
 * property, or does not offer it; nothing is sent); KV_ERR_ARGUMENT "front end <f>:
 * electrode ids [<id>, ...] ask for <stream> on and [<id>, ...] for off, but they share one
 * enable: nothing sent" (ids and front ends from 0, at most 8 ids of each list then "...";
 * "the analog inputs" for analog electrodes); KV_ERR_TIMEOUT "property <module>:<id> not
 * confirmed" (no echo in time, or one with another value: nothing more is sent);
 * KV_ERR_ARGUMENT for null arrays with n > 0, a negative n or a null stream.
 * kv_filter_set_confirmed: kv_filter_set, confirmed. KV_ERR_NOT_FOUND
 * "kv_filter_set_confirmed: invalid filter string: <type>", KV_ERR_ARGUMENT
 * "kv_filter_set_confirmed: invalid selection: <selection>" (nothing sent), KV_ERR_TIMEOUT
 * "selection <module>:<id> not confirmed".
 * kv_stim_enable_set_confirmed (with the stimulation functions): kv_stim_enable_set,
 * confirmed.
 */
KIVOLIB_API int kv_signal_set_confirmed(const unsigned* electrodes, const int* enables, int n, const char* stream);
KIVOLIB_API int kv_filter_set_confirmed(int electrode, const char* type, int selection);

/*
 * kv_filter_get_desc: a new record describing filter `selection` of the type (release it
 * with kv_free), or NULL: without a connection (no message), for an
 * unknown type ("kv_get_filter_desc: invalid filter string: <type>"), a
 * selection out of range ("kv_get_filter_desc: invalid selection: <selection>\n"), or when
 * the allocation fails ("kv_get_filter_desc: malloc failed\n"); messages on standard error.
 */
KIVOLIB_API kv_filter_desc* kv_filter_get_desc(int electrode, const char* type, int selection);

/*
 * kv_filter_set_custom: sends `desc` (numSections sections) as the type's last filter
 * (the custom slot); the current selection is not changed. 0 when sent; -1 with
 * "kv_get_filter_desc: invalid filter string: <type>" (standard error) for an
 * unknown type, or when the type has no filter descriptor to replace.
 */
KIVOLIB_API int kv_filter_set_custom(int electrode, const char* type, const kv_filter_desc* desc);

/*
 * kv_spk_thresh: the electrode's spike detection thresholds (instrument units) into
 * *lower and *upper (either may be NULL); 0, or -1 when the cache failed. An electrode
 * without a threshold property answers -6554 and 6554.
 */
KIVOLIB_API int kv_spk_thresh(float* lower, float* upper, unsigned electrode);

/* kv_spk_thresh_set: writes both thresholds of the electrode; 0, or -1 when no threshold
 * property is known for it. */
KIVOLIB_API int kv_spk_thresh_set(unsigned electrode, float lower, float upper);

/*
 * kv_digout: sets digital outputs: outputs[i] (0-3 the SMA outputs, 4 the parallel port)
 * to values[i], for count entries, in one packet. 0 once queued (an output id above 4 is
 * refused by the client without a message).
 */
KIVOLIB_API int kv_digout(const unsigned* outputs, const unsigned* values, int count);

/*
 * Fast settle of front end f (0-based index; the front end's first electrode f * 32).
 * `type` is "stim" (settle around stimulation) or "digin" (settle on digital input).
 * Diagnostics go to standard error as "<name>: <message>": "verify_fast_settle_fe: Invalid
 * front end <f>\n", "verify_fast_settle_fe: <label> does not support fast settle" (analog,
 * EMG and link front ends), "<function>: invalid command string <type>, should be 'stim'
 * or 'digin'\n", "<function>: front end <f> does not support fast settle\n".
 *
 * kv_fast_settle_get_choices: the number of choices; `names` (`size` bytes) receives one
 * 128-byte name per choice, as many as fit (min(choices, size / 128)): a result above
 * size / 128 says how much room all of them need. *selection (when not NULL) the current
 * choice. -1 on failure.
 * kv_fast_settle_get_duration: *duration = the current duration; 0, or -1 on failure.
 * kv_fast_settle: writes the selection and then the duration (either pointer may be NULL);
 * 0, or -1 with "kv_fast_settle: invalid selection <s> out of range [0:<n>]\n" or
 * "kv_fast_settle: invalid duration <d> out of range [<min>:<max>]\n" (a selection
 * written by the same call stays written).
 */
KIVOLIB_API int kv_fast_settle_get_choices(unsigned f, const char* type, char* names, int size, int* selection);
KIVOLIB_API int kv_fast_settle_get_duration(unsigned f, const char* type, float* duration);
KIVOLIB_API int kv_fast_settle(unsigned f, const char* type, const int* selection, const float* duration);

/* ---- Stimulation ------------------------------------------------------------------- */

/*
 * kv_stim_string: sends the biphasic pulse trains of a stimulation string ("Elect=1,2;
 * TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0", the text MATLAB's 'stim' command
 * takes), one stimulation packet per electrode, in one burst. Like every kivolib
 * stimulation function it does not switch the global enable (see kv_stim_enable_set).
 * 0 when sent; 1 an electrode cannot stimulate (KV_ERR_NOT_FOUND); 2 the text holds a
 * train that is not valid (KV_ERR_ARGUMENT); -1 a null text or the words did not fit the
 * outgoing buffer. Nothing is sent unless the result is 0. A key the parser does not know
 * ("amp" for "Amp") prints "Invalid param: <key>\n" on standard error and refuses the whole
 * text: result 2, KV_ERR_ARGUMENT, kv_last_error_text() "Invalid param: <key>".
 */
KIVOLIB_API int kv_stim_string(const char* text);

/*
 * Electrode numbers: every kv_ function takes 0-based electrode ids (kv_list_elec lists
 * them), except the stimulation TEXT of kv_stim_string and kv_stim_train, which is MATLAB's
 * and numbers electrodes from 1 ("Elect=1" is id 0). kv_stim_trains_by_id takes ids.
 *
 * Stimulation that is never left on by accident. The connection owns the instrument's
 * global stimulation enable whenever it switched it on (kv_stim_train, kv_stim_enable_set(1),
 * the plug-in's 'stim'). Every switch-off -- the re-disable after a train, kv_stim_enable_set(0),
 * kv_close, the close of a lost link, a program that ends without kv_close (an atexit
 * handler) -- clears the train's electrodes and writes 0, repeated every 100 ms until the
 * instrument's echo shows 0, for at most 2000 ms. An echo stamped (instrument clock) before
 * the first write confirms nothing: it answers something older. A switch-off that cannot be
 * confirmed is said aloud: an error line through the log sink ("kivo: stimulation may still
 * be on: ..."), kv_close answers -1 with KV_ERR_STIM_NOT_OFF, and a stimulation call that
 * waited for it refuses with KV_ERR_STIM_NOT_OFF.
 */

/*
 * kv_stim_train: the plug-in's 'stim' for C: sends a stimulation string as kv_stim_string
 * does and arms the switch-off: when the global enable is off it is switched on first
 * (confirmed), and the longest train plus 100 ms later the train's electrodes are cleared and
 * the enable switched off (confirmed, repeated). A train sent while a switch-off is pending
 * moves it to the later end. Results: 0 sent; 1 an electrode cannot stimulate
 * (KV_ERR_NOT_FOUND); 2 the text is not valid or would stimulate nothing -- no train, a key
 * with more or fewer values than electrodes, no electrode, no amplitude, an unknown key
 * (KV_ERR_ARGUMENT with the reason); 3 the enable's write was not confirmed (KV_ERR_TIMEOUT:
 * nothing was sent, and the enable is switched off again); -1 a null text, the words did not
 * fit, or a switch-off this call waited for could not be confirmed (KV_ERR_STIM_NOT_OFF).
 * Nothing is sent and the enable is not touched unless the result is 0 (or 3).
 */
KIVOLIB_API int kv_stim_train(const char* text);

/*
 * One biphasic pulse train for kv_stim_trains_by_id: durations in milliseconds (as the
 * string's keys take them), amplitudes in the electrode's steps, polarity 1 (cathodic phase
 * first with the polarity bit clear) or 0.
 */
typedef struct kv_stim_train_params {
  double frequency_hz;
  double train_length_ms;
  double cathodic_duration_ms;
  double anodic_duration_ms;
  double cathodic_amplitude;
  double anodic_amplitude;
  double train_delay_ms;
  double fast_settle_ms;
  int polarity;
} kv_stim_train_params;

/*
 * kv_stim_trains_by_id: trains[k] on electrode ids[k] (0-based, as every kv_ function), k <
 * n; with arm non-zero as kv_stim_train (switch on, switch off afterwards), with arm 0 as
 * kv_stim_string. Results as kv_stim_train; 2 with KV_ERR_ARGUMENT for null arrays, n < 1 or
 * n > 512, an id above 511 or a number that is not finite.
 */
KIVOLIB_API int kv_stim_trains_by_id(const unsigned* ids, const kv_stim_train_params* trains, int n, int arm);

/*
 * kv_stim_enable: the global stimulation enable (0 off, non-zero on); -1 with "kv_stim_enable:
 * failed to retrieve global stim enable property\n" (standard error) when it is missing.
 * kv_stim_enable_set: writes enable != 0 to it; 0, or -1 with "kv_stim_enable_set: failed to
 * retrieve global stim enable property\n". Writing 1 makes the connection own the enable
 * (a close switches it off); writing 0 cancels a pending re-disable and runs the confirmed,
 * repeated switch-off in the background (its failure is logged and reported by kv_close).
 */
KIVOLIB_API int kv_stim_enable(void);
KIVOLIB_API int kv_stim_enable_set(int enable);
/*
 * kv_stim_enable_set_confirmed: kv_stim_enable_set, confirmed as kv_signal_set_confirmed
 * (see there): 0 once the echo carries the value; -1 with KV_ERR_NOT_FOUND
 * "kv_stim_enable_set_confirmed: no global stimulation enable property" or KV_ERR_TIMEOUT
 * "property <module>:<id> not confirmed". Writing 0 is the switch-off above (repeated, up to
 * 2000 ms): -1 with KV_ERR_STIM_NOT_OFF when it could not be confirmed. No message.
 */
KIVOLIB_API int kv_stim_enable_set_confirmed(int enable);

/*
 * kv_stim_get_res: *level (when not NULL) receives the electrode's stimulation resolution
 * selection (0-based); 0, or -1 when the electrode has no resolution selection.
 * kv_stim_set_res: selects resolution `level` (0..4; 4 is 20 uA); 0, or -1 with "level <level>
 * is outside of allowed range\n" (standard error) above 4, or when the electrode has no
 * resolution selection. Does not check the global enable.
 */
KIVOLIB_API int kv_stim_get_res(int electrode, int* level);
KIVOLIB_API int kv_stim_set_res(int electrode, unsigned level);

/*
 * kv_stim_seq: sends n ready-made sequences, one stimulation packet each, in one burst.
 * 0 when sent; 1 when an electrode has no stimulation address (nothing is sent); -1 for n
 * below 0, a null list or a record with a count outside 1..248 (nothing is sent).
 */
KIVOLIB_API int kv_stim_seq(const kv_stim_sequence* records, int n);

/*
 * Stimulation words. One tick of the 30 kHz stimulation clock is 33.333 us; 1/32 tick is
 * taken as 1.0417 us.
 *
 * Header word: bits 31-28 action, 27-12 period in ticks, 11-0 repeat or pulse count.
 * Control word: bits 31-16 length in ticks, 15 ampSelect, 14 fast settle, 13 enable,
 * 12-8 delay in 1/32 tick, 7 polarity, 6-0 amplitude step.
 *
 * Action bits (already placed in bits 31-28): 0x00000000 immediately, 0x10000000 at the
 * current cycle, 0x20000000 at all cycles, 0x30000000 on trigger, 0x40000000 at a time.
 */

/*
 * kv_stim_header_word: a sequence header word,
 * action + (period & 0xFFFF) * 4096 + (count & 0xFFF) in 32-bit unsigned arithmetic.
 * Example: kv_stim_header_word(0x10000000, 300, 10) == 0x1012C00A.
 * Pure computation; needs no connection.
 */
KIVOLIB_API uint32_t kv_stim_header_word(unsigned action, unsigned period, unsigned count);

/*
 * kv_stim_word: a control word holding a state for `length` ticks (low 16 bits used),
 * amplitude step `ampl` (masked to 7 bits), sub-tick `delay` (masked to 5 bits) and the
 * polarity, enable, ampSelect and fast-settle bits (set when the argument is not 0).
 * Example: kv_stim_word(6, 10, 1, 1, 0, 0, 0) == 0x0006208A.
 * Pure computation; needs no connection.
 */
KIVOLIB_API uint32_t kv_stim_word(unsigned length, unsigned ampl, int pol, int enable,
                                  int ampSelect, unsigned delay, int fs);

/*
 * kv_stim_biphase: writes the header word and the control words of one biphasic pulse
 * train (cathodic phase, 66.67 us gap, anodic phase with the polarity bit) into `words`.
 *   words       output array of at least `max` words
 *   max         capacity: word number k (counting from 1, the header included) is written
 *               only when max > k
 *   frequency   pulse rate in Hz
 *   trainLength train duration in ms (pulse count = trunc(trainLength * frequency * 0.001))
 *   ampl        amplitude step (taken modulo 128)
 *   pulseWidth  width of each phase in ms
 *   delay       idle time before the first phase in us
 *   action      action bits, already in bits 31-28
 * Returns the number of words written, or -1:
 *   - action with any of bits 27-0 set: "kv_stim_biphase: invalid action.\n";
 *   - max <= 1 or words NULL: "failed to add control word\n";
 *   - a non-finite argument or a non-finite period, pulse count or pulse width (for
 *     example a frequency of 0), or a pulse width below half a sub-tick (0.52 us, zero and
 *     negative widths included): "kv_stim_biphase: invalid parameters.\n";
 *   - the same message for a train the words cannot hold or that cannot run: a frequency
 *     not above 0, a negative train length, a period of 65536 ticks or more (below
 *     0.4578 Hz; the header holds 16 bits), more than 4095 pulses (12 bits), or a pulse
 *     that does not fit in one period (delay + 2 x width + 66.67 us > 1e6 / frequency);
 *   - a word that does not fit: "get_stim_array: ran of space in word array\n" (the words
 *     already written stay).
 * A phase remainder that rounds up to 32 sub-ticks is drawn as one more whole tick.
 * Messages go to standard error. Pure computation; needs no connection.
 * Example: kv_stim_biphase(w, 16, 100, 100, 10, 0.2, 0, 0) returns 4 with the words
 * 0x0012C00A, 0x0006200A, 0x00010000, 0x0006208A.
 */
KIVOLIB_API int kv_stim_biphase(uint32_t* words, int max, double frequency, double trainLength,
                                unsigned ampl, double pulseWidth, double delay, int action);

/*
 * Stimulation calibration of an electrode's stimulation front end.
 * kv_stim_calib_get: a new record (release with kv_free or kv_stim_calib_free) holding the timestamp
 * and the 640-word table; NULL without a connection, with "kv_stim_calib_get: kivolib not
 * inititalized\n" on standard output.
 * kv_stim_calib_set: writes the record's timestamp and table; 0, or -1 when the electrode
 * has no calibration property.
 * kv_stim_calib_start: starts a calibration run; 0, or -1 as above.
 * kv_stim_calib_free: releases a record (NULL accepted); 0. Without a connection (after
 * kv_close, say) it prints the notice and returns -1, and releases the record all the same:
 * a record outlives the connection it was read on.
 */
KIVOLIB_API kv_stim_calib_table* kv_stim_calib_get(int electrode);
KIVOLIB_API int kv_stim_calib_set(int electrode, const kv_stim_calib_table* record);
KIVOLIB_API int kv_stim_calib_start(int electrode);
KIVOLIB_API int kv_stim_calib_free(kv_stim_calib_table* record);

/* ---- Recording trials, impedance and implant transceiver --------------------------- */

/*
 * kv_trial: reads and changes a Lorvel operator's recording trial.
 *   operatorId    the operator's id (0: the lowest id known)
 *   status        requested status: "recording", "stopped" or "paused" (NULL: no change).
 *                 From stopped, "recording" asks for a start; from recording, "stopped"
 *                 asks for a stop and "paused" for a pause; from paused, "stopped" asks for
 *                 a stop and "paused" to resume. Other combinations change nothing.
 *   filebase      new file name base (path and stem; at most 511 characters are kept)
 *   stopTime, autoIncrement, incrementNumber   new values (NULL: no change)
 *   statusOut, statusSize      receives the status text ("stopped", "recording", "paused",
 *                              "stop requested", "start requested", "pause requested",
 *                              "unpause requested")
 *   filebaseOut, filebaseSize  receives the file name base
 *   stopTimeOut, autoIncrementOut, incrementNumberOut   receive the numbers (may be NULL)
 * The current descriptor is fetched first (up to about 2 s); when any input was given the
 * changed descriptor is sent and fetched again. Only the operator named is read and
 * changed (the rule of the plug-in's 'trial': docs/commands.md): only that operator's answer
 * is taken, known by its connection (TCP) or its own address (UDP); operators sharing the
 * instrument's address on the UDP link cannot be told apart, and for them the answer at the
 * trial address after a first 50 ms pause is read, whoever sent it. An operator that is not
 * there (on the TCP link: not connected and not reachable, one whose application restarted
 * being connected again; on the UDP link: not announced within 1 s of asking) is result 1
 * with KV_ERR_NOT_FOUND. Results: 0 done; -1 no connection; 1 no
 * such operator; 2 the operator did not answer; 3 the status text is not one of the three;
 * 4 the operator reported an invalid status code. Prints nothing else.
 */
KIVOLIB_API int kv_trial(unsigned operatorId, const char* status, const char* filebase, const int* stopTime,
                         const int* autoIncrement, const int* incrementNumber, char* statusOut,
                         int statusSize, char* filebaseOut, int filebaseSize, int* stopTimeOut,
                         int* autoIncrementOut, int* incrementNumberOut);

/*
 * kv_trial2: kv_trial with its arguments in two records: `out` (buffers status/filebase
 * with their sizes, and the three number pointers) first, `in` (operator id, requested
 * status, file name base and the three new values) second. Same results; the notice names
 * kv_trial.
 */
KIVOLIB_API int kv_trial2(kv_trial_info* out, const kv_trial_info* in);

/*
 * kv_imp: measures the impedance of n electrodes of one front end (up to about two
 * minutes) into values[0..n-1] (ohms; NaN for a channel out of range, with "kv_imp:
 * impedance overflow <id>\n" or "kv_imp: impedance underflow <id>\n" on standard error).
 * 0 on success; -1 for null arrays or n below 1 (no message), electrodes on no module or on
 * several ("kv_imp: Unable to find module for channel <id>.\n", "kv_imp: All channels
 * must belong to same module.\n"), a front end without impedance measurement ("kv_imp:
 * Can't access impedance control properties.\n"), no echo of the set-up within 5 s
 * ("kv_imp: unable to set impedance control. (Time out)\n"; these on standard error), more
 * electrodes than one set-up packet carries ("kv_imp: too many channels for one
 * measurement.\n", standard error) or no results within 120 s ("kv_imp: Impedance
 * measurement failed. (Time out)\n", standard output).
 */
KIVOLIB_API int kv_imp(float* values, const unsigned* ids, int n);

/*
 * Implant transceiver of the wireless front end at front-end index `index` (0-15). A
 * failed lookup prints on standard error "lookup_transceiver: front end index <i> is
 * invalid.\n", "lookup_transceiver: No front end exists at that location.\n",
 * "lookup_transceiver: unable to locate control module\n" or "lookup_transceiver: [<label>]
 * is not a transciever.\n" and the function returns -1.
 * kv_transceiver_enable: writes flag != 0 to the implant search trigger; 0, or -1
 * ("kv_transceiver_enable: unable to find implant search trigger\n" when the module has none).
 * kv_transceiver_status: reads the implant's 32 status words into buffer[0..31] (waits up to
 * 5 s); 0, or -1 (a null buffer, no message; "kv_transceiver_status: unable to read implant
 * status").
 * kv_transceiver_command: sends words[0] (command register word) with words[1] (n, at most
 * 32 are sent) data words words[2..] and waits up to 5 s for the acknowledgement; 0 when
 * acknowledged, else -1 ("kv_transceiver_command: Transceiver command not acknowledged\n").
 */
KIVOLIB_API int kv_transceiver_enable(int index, int flag);
KIVOLIB_API int kv_transceiver_status(uint16_t* buffer, int index);
KIVOLIB_API int kv_transceiver_command(int index, const uint16_t* words);

/* ---- Link health ------------------------------------------------------------------- */

/*
 * What the link and the cache count, for a caller watching whether its data are live and
 * whole. Counts are doubles so that the header stays C89 (which has no 64-bit integer);
 * they are whole numbers, exact up to 2^53.
 */
typedef struct kv_link_info {
  int tcp;              /* 1: the TCP link through the packet server; 0: UDP */
  int connected;        /* 1: the network thread runs and the configuration is complete */
  double lastPacketMs;  /* milliseconds since the newest packet from the instrument; -1: none yet */
  double kernelDrops;   /* datagrams the kernel dropped for want of socket buffer space */
  double gaps;          /* sequence gaps seen in spike, stimulation and digital event streams */
  double missing;       /* time samples of continuous streams that never arrived */
  double clockResets;   /* resets of the instrument's clock seen (instrument restarts) */
  int configChanged;    /* 1: the instrument's configuration changed since it was complete */
} kv_link_info;

/*
 * kv_link_status: fills *out with the link's figures (gaps and missing count since each
 * stream's ring was made). 0, or -1: a null record (KV_ERR_ARGUMENT, no message) or no
 * open connection ("kv_link_status: kivolib not initialized\n" on standard output,
 * KV_ERR_NOT_OPEN). Needs an open connection but not a complete configuration, so it also
 * answers while the configuration is being re-read.
 */
KIVOLIB_API int kv_link_status(kv_link_info* out);

/*
 * What failed on the link's own sockets since the connection started. The system's error
 * code is errno (on Windows the Winsock code, WSAEHOSTUNREACH and the like); its text is the
 * system's ("No route to host"), cut to 127 bytes, and "" when nothing failed. The numbers
 * come first, so the record has no padding on any platform (304 bytes).
 */
typedef struct kv_link_error_info {
  double failedSends;            /* sends the system refused (each try counts) */
  double lastSendErrorMsAgo;     /* milliseconds since the newest failed send; -1: none */
  double sendsFailingMs;         /* from the first failed send after the last one that went to
                                    the newest failed send; 0 while sends go (the UDP link is
                                    lost at 2000) */
  double failedReceives;         /* receives that failed */
  double lastReceiveErrorMsAgo;  /* milliseconds since the newest failed receive; -1: none */
  int lastSendErrorCode;         /* the system's code of the newest failed send; 0: none */
  int lastReceiveErrorCode;      /* the system's code of the newest failed receive; 0: none */
  char lastSendError[128];       /* the newest failed send's text, e.g. "No route to host"; "" when none */
  char lastReceiveError[128];    /* the newest failed receive's text; "" when none */
} kv_link_error_info;

/*
 * kv_link_errors: fills *out with the link's failed sends and receives. On the UDP link a
 * failure that comes and goes (no route to the instrument for a moment, full device queues,
 * an ICMP port unreachable) is counted and the link carries on: the datagram that failed is
 * lost, as the network would have lost it, and the next one goes (a confirmed write then sees
 * no echo and fails; an unconfirmed one is gone, and only this count says so). Would-block and
 * interrupted calls are no failures. Sends that keep failing (every send for 2 s,
 * none going between) and a socket that fails for good end the link: it is lost, as below,
 * with the reason ("lost the link to the instrument: sends failing for 2 s: No route to
 * host"). On the TCP link any failed send or receive ends it. 0, or -1: a null record
 * (KV_ERR_ARGUMENT, no message) or no open connection ("kv_link_errors: kivolib not
 * initialized\n" on standard output, KV_ERR_NOT_OPEN). It answers after the link is lost too.
 */
KIVOLIB_API int kv_link_errors(kv_link_error_info* out);

/*
 * A lost link. When the packet server closes or resets the TCP connection (or a receive or
 * send on it fails), or the UDP link's sends keep failing or one of its sockets fails for
 * good (kv_link_errors), the link ends and says why: from then on every kv_ function that
 * needs the instrument answers its failure value with kv_last_error() KV_ERR_LINK_LOST and
 * the text "lost the link to the packet server: connection reset" (or "connection closed by
 * the packet server", "lost the link to the instrument: sends failing for 2 s: No route to
 * host", ...), printed on standard error as "<function>: <text>" (kv_time answers 0
 * silently). kv_link_status and kv_link_errors still answer, with connected 0. kv_close and
 * a new open recover.
 *
 * kv_set_stale_ms: stale data. The UDP link has no connection to lose: an instrument that
 * stops sending is only silence. With a limit of `ms` milliseconds (0 turns it off, the
 * default), the data functions (kv_time, kv_cont_*, kv_cont_stream, kv_spk_data,
 * kv_stim_data, kv_digin) fail with KV_ERR_STALE ("no packet from the instrument for 812 ms
 * (stale after 500 ms)") while the newest packet from the instrument is older than that
 * (over TCP too: a packet server that stalls). The limit belongs to the open connection; a
 * new connection starts without one. Off by default because a paused instrument (or
 * simulator) may legitimately send nothing. 0, or -1: a negative ms (KV_ERR_ARGUMENT) or no
 * open connection ("kv_set_stale_ms: kivolib not initialized\n", KV_ERR_NOT_OPEN).
 */
KIVOLIB_API int kv_set_stale_ms(int ms);

/* ---- Session forms (generated by scripts/session-forms.py from the declarations above) */
KIVOLIB_API uint32_t kvs_time(kv_session* s);
KIVOLIB_API int kvs_list_elec(kv_session* s, unsigned* ids, int max, const char* pattern);
KIVOLIB_API int kvs_get_fe(kv_session* s, unsigned electrode);
KIVOLIB_API int kvs_get_fe_streams(kv_session* s, char* names, int max, int electrode);
KIVOLIB_API int kvs_cont_raw(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_cont_hires(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_cont_hifreq(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_cont_lfp(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_cont_emg(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_cont_status(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime);
KIVOLIB_API int kvs_stream_period(kv_session* s, unsigned electrode, const char* stream);
KIVOLIB_API int kvs_cont_stream(kv_session* s, unsigned* time, float* data, int count, const unsigned* electrodes, int n, int startTime, const char* stream, int adc);
KIVOLIB_API int kvs_cont_stream_double(kv_session* s, unsigned* time, double* data, int count, const unsigned* electrodes, int n, int startTime, const char* stream, int adc);
KIVOLIB_API int kvs_spk_data(kv_session* s, KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode);
KIVOLIB_API int kvs_stim_data(kv_session* s, KivoSegmentDataPacketFixed* segments, int* numbers, int max, int electrode);
KIVOLIB_API int kvs_digin(kv_session* s, KivoDigitalEventPacket* events, int* numbers, int max);
KIVOLIB_API int kvs_tavuexec_version(kv_session* s, char* buffer, int size);
KIVOLIB_API int kvs_tavu_serial(kv_session* s, char* buffer, int size);
KIVOLIB_API int kvs_fe_version(kv_session* s, char* buffer, int size, unsigned electrode);
KIVOLIB_API int kvs_signal(kv_session* s, unsigned electrode, const char* stream);
KIVOLIB_API int kvs_signal_raw(kv_session* s, unsigned electrode);
KIVOLIB_API int kvs_signal_spk(kv_session* s, unsigned electrode);
KIVOLIB_API int kvs_signal_lfp(kv_session* s, unsigned electrode);
KIVOLIB_API int kvs_signal_stim(kv_session* s, unsigned electrode);
KIVOLIB_API int kvs_signal_set(kv_session* s, unsigned electrode, const char* stream, int enable);
KIVOLIB_API int kvs_signal_set_raw(kv_session* s, unsigned electrode, int enable);
KIVOLIB_API int kvs_signal_set_spk(kv_session* s, unsigned electrode, int enable);
KIVOLIB_API int kvs_signal_set_lfp(kv_session* s, unsigned electrode, int enable);
KIVOLIB_API int kvs_signal_set_stim(kv_session* s, unsigned electrode, int enable);
KIVOLIB_API int kvs_filter_list_names(kv_session* s, char* names, int max, int electrode);
KIVOLIB_API int kvs_filter_list_selection(kv_session* s, int* selection, int electrode, const char* type);
KIVOLIB_API int kvs_filter_set(kv_session* s, int electrode, const char* type, int selection);
KIVOLIB_API int kvs_signal_set_confirmed(kv_session* s, const unsigned* electrodes, const int* enables, int n, const char* stream);
KIVOLIB_API int kvs_filter_set_confirmed(kv_session* s, int electrode, const char* type, int selection);
KIVOLIB_API kv_filter_desc* kvs_filter_get_desc(kv_session* s, int electrode, const char* type, int selection);
KIVOLIB_API int kvs_filter_set_custom(kv_session* s, int electrode, const char* type, const kv_filter_desc* desc);
KIVOLIB_API int kvs_spk_thresh(kv_session* s, float* lower, float* upper, unsigned electrode);
KIVOLIB_API int kvs_spk_thresh_set(kv_session* s, unsigned electrode, float lower, float upper);
KIVOLIB_API int kvs_digout(kv_session* s, const unsigned* outputs, const unsigned* values, int count);
KIVOLIB_API int kvs_fast_settle_get_choices(kv_session* s, unsigned f, const char* type, char* names, int size, int* selection);
KIVOLIB_API int kvs_fast_settle_get_duration(kv_session* s, unsigned f, const char* type, float* duration);
KIVOLIB_API int kvs_fast_settle(kv_session* s, unsigned f, const char* type, const int* selection, const float* duration);
KIVOLIB_API int kvs_stim_string(kv_session* s, const char* text);
KIVOLIB_API int kvs_stim_train(kv_session* s, const char* text);
KIVOLIB_API int kvs_stim_trains_by_id(kv_session* s, const unsigned* ids, const kv_stim_train_params* trains, int n, int arm);
KIVOLIB_API int kvs_stim_enable(kv_session* s);
KIVOLIB_API int kvs_stim_enable_set(kv_session* s, int enable);
KIVOLIB_API int kvs_stim_enable_set_confirmed(kv_session* s, int enable);
KIVOLIB_API int kvs_stim_get_res(kv_session* s, int electrode, int* level);
KIVOLIB_API int kvs_stim_set_res(kv_session* s, int electrode, unsigned level);
KIVOLIB_API int kvs_stim_seq(kv_session* s, const kv_stim_sequence* records, int n);
KIVOLIB_API kv_stim_calib_table* kvs_stim_calib_get(kv_session* s, int electrode);
KIVOLIB_API int kvs_stim_calib_set(kv_session* s, int electrode, const kv_stim_calib_table* record);
KIVOLIB_API int kvs_stim_calib_start(kv_session* s, int electrode);
KIVOLIB_API int kvs_trial(kv_session* s, unsigned operatorId, const char* status, const char* filebase, const int* stopTime, const int* autoIncrement, const int* incrementNumber, char* statusOut, int statusSize, char* filebaseOut, int filebaseSize, int* stopTimeOut, int* autoIncrementOut, int* incrementNumberOut);
KIVOLIB_API int kvs_trial2(kv_session* s, kv_trial_info* out, const kv_trial_info* in);
KIVOLIB_API int kvs_imp(kv_session* s, float* values, const unsigned* ids, int n);
KIVOLIB_API int kvs_transceiver_enable(kv_session* s, int index, int flag);
KIVOLIB_API int kvs_transceiver_status(kv_session* s, uint16_t* buffer, int index);
KIVOLIB_API int kvs_transceiver_command(kv_session* s, int index, const uint16_t* words);
KIVOLIB_API int kvs_link_status(kv_session* s, kv_link_info* out);
KIVOLIB_API int kvs_link_errors(kv_session* s, kv_link_error_info* out);
KIVOLIB_API int kvs_set_stale_ms(kv_session* s, int ms);
/* ---- End of the session forms */

#ifdef __cplusplus
}
#endif

#endif /* KIVOLIB_H */
