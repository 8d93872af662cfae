/* kivolib.h compiles as plain C (built as C89 and as C99, warnings as errors) and every
 * declaration is usable from C: each function's address is taken. */
#include <kivolib.h>

/* A single function-pointer type that every exported function can be cast to, so functions with
   different signatures fit in one array; the pointers are only stored, never called through it. */
typedef void (*AnyFunction)(void);

/* Naming each function here needs its declaration from the header; the build uses warnings as
   errors, so a missing or misspelt name stops the compile in both C89 and C99. */
static const AnyFunction kFunctions[] = {
    (AnyFunction)kv_open, (AnyFunction)kv_open_addr, (AnyFunction)kv_open_tcp, (AnyFunction)kv_open_tcp_addr,
    (AnyFunction)kv_close, (AnyFunction)kv_time, (AnyFunction)kv_list_elec, (AnyFunction)kv_get_fe,
    (AnyFunction)kv_get_fe_streams, (AnyFunction)kv_cont_raw, (AnyFunction)kv_cont_hires,
    (AnyFunction)kv_cont_hifreq, (AnyFunction)kv_cont_lfp, (AnyFunction)kv_cont_emg, (AnyFunction)kv_cont_status,
    (AnyFunction)kv_spk_data, (AnyFunction)kv_stim_data, (AnyFunction)kv_digin, (AnyFunction)kv_tavuexec_version,
    (AnyFunction)kv_tavu_serial, (AnyFunction)kv_fe_version, (AnyFunction)kv_signal, (AnyFunction)kv_signal_raw,
    (AnyFunction)kv_signal_spk, (AnyFunction)kv_signal_lfp, (AnyFunction)kv_signal_stim, (AnyFunction)kv_signal_set,
    (AnyFunction)kv_signal_set_raw, (AnyFunction)kv_signal_set_spk, (AnyFunction)kv_signal_set_lfp,
    (AnyFunction)kv_signal_set_stim, (AnyFunction)kv_filter_list_names, (AnyFunction)kv_filter_list_selection,
    (AnyFunction)kv_filter_set, (AnyFunction)kv_filter_get_desc, (AnyFunction)kv_filter_set_custom,
    (AnyFunction)kv_spk_thresh, (AnyFunction)kv_spk_thresh_set, (AnyFunction)kv_digout,
    (AnyFunction)kv_fast_settle_get_choices, (AnyFunction)kv_fast_settle_get_duration, (AnyFunction)kv_fast_settle,
    (AnyFunction)kv_stim_enable, (AnyFunction)kv_stim_enable_set, (AnyFunction)kv_stim_get_res,
    (AnyFunction)kv_stim_set_res, (AnyFunction)kv_stim_seq, (AnyFunction)kv_stim_header_word,
    (AnyFunction)kv_stim_word, (AnyFunction)kv_stim_biphase, (AnyFunction)kv_stim_calib_get,
    (AnyFunction)kv_stim_calib_set, (AnyFunction)kv_stim_calib_start, (AnyFunction)kv_stim_calib_free,
    (AnyFunction)kv_trial, (AnyFunction)kv_trial2, (AnyFunction)kv_imp, (AnyFunction)kv_transceiver_enable,
    (AnyFunction)kv_transceiver_status, (AnyFunction)kv_transceiver_command, (AnyFunction)kv_stim_string,
    (AnyFunction)kv_link_status, (AnyFunction)kv_link_errors, (AnyFunction)kv_stream_period, (AnyFunction)kv_cont_stream,
    (AnyFunction)kv_cont_stream_double, (AnyFunction)kv_signal_set_confirmed,
    (AnyFunction)kv_filter_set_confirmed, (AnyFunction)kv_stim_enable_set_confirmed, (AnyFunction)kv_stim_train,
    (AnyFunction)kv_stim_trains_by_id, (AnyFunction)kv_free};

/* The records have the byte sizes of the instrument's packets. */
typedef char SegmentIs120[sizeof(KivoSegmentDataPacketFixed) == 120 ? 1 : -1];
/* Size checks that also work in C89, which has no _Static_assert: a matching size gives char[1],
   and any other size gives char[-1], which no compiler accepts. */
typedef char DigitalEventIs28[sizeof(KivoDigitalEventPacket) == 28 ? 1 : -1];
typedef char StimSeqIs1004[sizeof(StimSeq_t) == 1004 ? 1 : -1];
typedef char CalibTableIs1284[sizeof(kv_stim_calib_table) == 1284 ? 1 : -1];
/* The macro is evaluated at argument 0 inside an array bound, so it must also expand to an integer
   constant expression in plain C. */
typedef char FilterHeadIs148[KV_FILTER_DESC_BYTES(0) == 148 ? 1 : -1];
typedef char LinkInfoIs56[sizeof(kv_link_info) == 56 ? 1 : -1];
typedef char LinkErrorInfoIs304[sizeof(kv_link_error_info) == 304 ? 1 : -1];

/* Exits 0 only if both hold. 0x1012C00A is 0x10000000 plus 300 (0x12C) shifted left by 12 plus 10
   (0xA). Reading kFunctions[0] keeps the table in use. */
int main(void) {
  /* Pure word builders need no connection. */
  return kv_stim_header_word(0x10000000u, 300, 10) == 0x1012C00Au && kFunctions[0] != 0 ? 0 : 1;
}
