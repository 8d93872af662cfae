// 'link': the link's health, the figures of kv_link_status (and of kivostat).
#include "kivolib.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void Link(int nlhs, mxArray* plhs[], int, const mxArray*[]) {
  kv_link_info info;
  if (kv_link_status(&info) != 0) Raise(IdOfLibError(kv_last_error()), kv_last_error_text());
  static const char* kFields[] = {"link",  "connected", "lastPacketMs", "kernelDrops",
                                  "gaps",  "missing",   "clockResets",  "configChanged"};
  mxArray* out = mxCreateStructMatrix(1, 1, 8, kFields);
  mxSetField(out, 0, "link", mxCreateString(info.tcp != 0 ? "tcp" : "udp"));
  mxSetField(out, 0, "connected", mxCreateLogicalScalar(info.connected != 0));
  mxSetField(out, 0, "lastPacketMs", DoubleScalar(info.lastPacketMs));
  mxSetField(out, 0, "kernelDrops", DoubleScalar(info.kernelDrops));
  mxSetField(out, 0, "gaps", DoubleScalar(info.gaps));
  mxSetField(out, 0, "missing", DoubleScalar(info.missing));
  mxSetField(out, 0, "clockResets", DoubleScalar(info.clockResets));
  mxSetField(out, 0, "configChanged", mxCreateLogicalScalar(info.configChanged != 0));
  SetOutput(nlhs, plhs, 0, out);
}

}  // namespace KivoMexFcn
