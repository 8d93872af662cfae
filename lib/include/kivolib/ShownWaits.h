#pragma once
// kivolib's waiting exchanges for C++ callers in the same process that show long waits (the
// plug-in's 'impedance' and 'transceiver' commands): the same functions as the C ones of
// kivolib.h, which call these with no reporter. `progress` hears where the wait is once a
// second from the first second on, on the calling thread; a shorter wait says nothing.
// Not part of the installed C interface.
#include <cstdint>

#include "connection/WaitProgress.h"
#include "kivolib.h"

int kv_imp(float* values, const unsigned* ids, int n, const kivo::WaitProgressFn& progress);
int kv_transceiver_status(uint16_t* buffer, int index, const kivo::WaitProgressFn& progress);
int kv_transceiver_command(int index, const uint16_t* words, const kivo::WaitProgressFn& progress);
