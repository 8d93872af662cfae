/*
 * The instrument's global stimulation enable as a fresh connection of a process of its own
 * reads it: prints 0 or 1 (or -1 when the instrument has none) and exits 0; exits 2 when no
 * connection could be opened. With --off it then switches an enable that reads on off
 * (confirmed), so that a test can leave the instrument as it found it.
 *   stim_enable_reader [--tcp] [--off]   (address from KIVOMEX_ADDR, else the defaults)
 * Run it only inside a private network namespace.
 */
#include <stdio.h>
#include <string.h>

#include <kivolib.h>

int main(int argc, char** argv) {
  int tcp = 0, off = 0, attempt, r = -1, value, i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--tcp") == 0) tcp = 1;
    if (strcmp(argv[i], "--off") == 0) off = 1;
  }
  for (attempt = 0; attempt < 3 && r != 0; ++attempt) r = tcp ? kv_open_tcp() : kv_open();
  if (r != 0) {
    fprintf(stderr, "stim_enable_reader: no connection: %s\n", kv_last_error_text());
    return 2;
  }
  value = kv_stim_enable();
  printf("%d\n", value);
  fflush(stdout);
  if (off && value == 1 && kv_stim_enable_set_confirmed(0) != 0)
    fprintf(stderr, "stim_enable_reader: %s\n", kv_last_error_text());
  kv_close();
  return 0;
}
