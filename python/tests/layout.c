/* Prints what kivo mirrors of kivolib.h, one line each, for test_link.py to compare: the
 * records' layouts ("record.field offset size", "record size") and the failure codes. */
#include <stddef.h>
#include <stdio.h>

#include "kivolib.h"

/* Prints "record.field offset size". The operand of sizeof is never evaluated, so the null pointer
   cast only names the field's type and nothing is dereferenced. */
#define FIELD(type, field) printf("%s.%s %u %u\n", #type, #field, (unsigned)offsetof(type, field), \
                                  (unsigned)sizeof(((type*)0)->field))
/* Prints the code's name followed by its numeric value, read as an int. */
#define CODE(name) printf("%s %d\n", #name, (int)(name))
#define SIZE(type) printf("%s %u\n", #type, (unsigned)sizeof(type))

int main(void) {
  SIZE(kv_link_info);
  FIELD(kv_link_info, tcp);
  FIELD(kv_link_info, connected);
  FIELD(kv_link_info, lastPacketMs);
  FIELD(kv_link_info, kernelDrops);
  FIELD(kv_link_info, gaps);
  FIELD(kv_link_info, missing);
  FIELD(kv_link_info, clockResets);
  FIELD(kv_link_info, configChanged);
  SIZE(kv_link_error_info);
  FIELD(kv_link_error_info, failedSends);
  FIELD(kv_link_error_info, lastSendErrorMsAgo);
  FIELD(kv_link_error_info, sendsFailingMs);
  FIELD(kv_link_error_info, failedReceives);
  FIELD(kv_link_error_info, lastReceiveErrorMsAgo);
  FIELD(kv_link_error_info, lastSendErrorCode);
  FIELD(kv_link_error_info, lastReceiveErrorCode);
  FIELD(kv_link_error_info, lastSendError);
  FIELD(kv_link_error_info, lastReceiveError);
  /* The two packet records are checked by total size only; none of their fields are printed. */
  SIZE(KivoSegmentDataPacketFixed);
  SIZE(KivoDigitalEventPacket);
  SIZE(kv_stim_train_params);
  FIELD(kv_stim_train_params, frequency_hz);
  FIELD(kv_stim_train_params, train_length_ms);
  FIELD(kv_stim_train_params, cathodic_duration_ms);
  FIELD(kv_stim_train_params, anodic_duration_ms);
  FIELD(kv_stim_train_params, cathodic_amplitude);
  FIELD(kv_stim_train_params, anodic_amplitude);
  FIELD(kv_stim_train_params, train_delay_ms);
  FIELD(kv_stim_train_params, fast_settle_ms);
  FIELD(kv_stim_train_params, polarity);
  /* This line has the same form as a SIZE line, but its number is the offset of `sections`, not
     the record's size. Nothing from that offset onward is checked. */
  printf("kv_filter_desc %u\n", (unsigned)offsetof(kv_filter_desc, sections));
  CODE(KV_OK);
  CODE(KV_ERR_NOT_OPEN);
  CODE(KV_ERR_ARGUMENT);
  CODE(KV_ERR_NOT_FOUND);
  CODE(KV_ERR_TIMEOUT);
  CODE(KV_ERR_REFUSED);
  CODE(KV_ERR_LINK_LOST);
  CODE(KV_ERR_CLOSED);
  CODE(KV_ERR_INTERNAL);
  CODE(KV_ERR_STALE);
  CODE(KV_ERR_INTERRUPTED);
  CODE(KV_ERR_STIM_NOT_OFF);
  /* The exit status is 0 whatever the values printed were. */
  return 0;
}
