/*
 * read_electrodes: connects to the instrument (or the simulator), lists its electrodes and
 * prints 100 ms of raw data of the first four.
 *
 *   read_electrodes [ADDRESS]
 *
 * ADDRESS is where configuration packets go (for example 127.0.0.1 for `kivosim --dest
 * 127.0.0.1` on this machine); without it, the instrument network's broadcast address.
 */
#include <stdio.h>
#include <stdlib.h>

#include <kivolib.h>

#define MAX_ELECTRODES 1024
#define SAMPLES 3000 /* 100 ms of the 30 kHz raw stream */
#define SHOWN 4

int main(int argc, char** argv) {
  static unsigned electrodes[MAX_ELECTRODES];
  static float data[SHOWN * SAMPLES];
  const char* address = argc > 1 ? argv[1] : NULL;
  unsigned t0 = 0;
  int n, got, i, k;

  if (kv_open_addr(address) != 0) {
    fprintf(stderr, "read_electrodes: no instrument answered%s%s\n", address ? " at " : "", address ? address : "");
    return 1;
  }
  n = kv_list_elec(electrodes, MAX_ELECTRODES, "all");
  printf("%d electrodes:", n);
  for (i = 0; i < n; ++i) printf(" %u", electrodes[i]);
  printf("\n");
  if (n > SHOWN) n = SHOWN;

  got = kv_cont_raw(&t0, data, SAMPLES, electrodes, n, 0);
  if (got <= 0) {
    fprintf(stderr, "read_electrodes: no raw data (%d)\n", got);
    kv_close();
    return 1;
  }
  printf("%d samples from time %u (30 kHz ticks), in microvolts\n", got, t0);
  for (i = 0; i < n; ++i) {
    printf("electrode %u:", electrodes[i]);
    for (k = 0; k < got; ++k) printf(" %.2f", data[i * SAMPLES + k]);
    printf("\n");
  }
  kv_close();
  return 0;
}
