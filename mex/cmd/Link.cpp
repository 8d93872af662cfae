// 'link': the link's health, the figures of kv_link_status and kv_link_errors (and of kivostat).
#include "kivolib.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Link(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  kv_link_info info;
  kv_link_error_info errors;
  // Both reads must succeed. The error id and its text come from kivolib's last error, whichever
  // call failed.
  if (kv_link_status(&info) != 0 || kv_link_errors(&errors) != 0) Raise(IdOfLibError(kv_last_error()), kv_last_error_text());
  // New fields go at the end: scripts may read the struct by position.
  static const char* kFields[] = {"link",          "connected",   "lastPacketMs",   "kernelDrops",
                                  "gaps",          "missing",     "clockResets",    "configChanged",
                                  "failedSends",   "lastSendError", "failedReceives", "lastReceiveError"};
  // The 12 here must match the number of names in kFields.
  mxArray* out = mxCreateStructMatrix(1, 1, 12, kFields);
  // "tcp" when info.tcp is nonzero, otherwise "udp".
  mxSetField(out, 0, "link", mxCreateString(info.tcp != 0 ? "tcp" : "udp"));
  mxSetField(out, 0, "connected", mxCreateLogicalScalar(info.connected != 0));
  mxSetField(out, 0, "lastPacketMs", DoubleScalar(info.lastPacketMs));
  mxSetField(out, 0, "kernelDrops", DoubleScalar(info.kernelDrops));
  mxSetField(out, 0, "gaps", DoubleScalar(info.gaps));
  mxSetField(out, 0, "missing", DoubleScalar(info.missing));
  mxSetField(out, 0, "clockResets", DoubleScalar(info.clockResets));
  mxSetField(out, 0, "configChanged", mxCreateLogicalScalar(info.configChanged != 0));
  mxSetField(out, 0, "failedSends", DoubleScalar(errors.failedSends));
  // The last send and receive errors are returned as strings made from the error info's text.
  mxSetField(out, 0, "lastSendError", mxCreateString(errors.lastSendError));
  mxSetField(out, 0, "failedReceives", DoubleScalar(errors.failedReceives));
  mxSetField(out, 0, "lastReceiveError", mxCreateString(errors.lastReceiveError));
  SetOutput(nlhs, plhs, 0, out);
}

}  // namespace KivoMexFcn
