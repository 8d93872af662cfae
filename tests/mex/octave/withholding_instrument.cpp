// A stand-in instrument for the Octave start-up tests, run inside the test's private network
// namespace: it announces the full instrument's modules and never completes one of them
// (each withholds a property), so a start-up against it waits out the handshake's budget.
// Every request it hears is counted into the file given (rewritten as the count changes),
// so a test can tell that a call sent nothing. Runs until SIGTERM or SIGINT.
//   withholding_instrument COUNT_FILE
#include <csignal>
#include <cstdio>

#include "FakeInstrument.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: withholding_instrument COUNT_FILE\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  FakeInstrument instrument;
  if (!instrument.Bound()) {
    std::fprintf(stderr, "withholding_instrument: port 2047 is taken\n");
    return 1;
  }
  for (const uint8_t m : instrument.Model().ModuleIds()) instrument.Withhold(m, 1);
  size_t written = static_cast<size_t>(-1);
  while (!gStop) {
    const size_t count = instrument.Requests().size();
    if (count != written) {
      if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%zu\n", count);
        std::fclose(f);
        written = count;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
