// The confirmed writes the commands share.
#include "connection/KivoSendAndRecv.h"
#include "connection/OperNetwork.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

void SendBool(unsigned module, unsigned property, bool value) {
  KivoSendAndRecv write(Network::OperNetwork::gKivoClient, Network::OperNetwork::gKivoCache,
                        KivoSendAndRecv::kDefaultTimeout);
  if (!write.SendBool(module, property, value)) Raise("failed to set property");
}

void SendComboBox(std::vector<uint8_t>& selection, unsigned module, unsigned property) {
  KivoSendAndRecv write(Network::OperNetwork::gKivoClient, Network::OperNetwork::gKivoCache,
                        KivoSendAndRecv::kDefaultTimeout);
  if (!write.SendComboBox(selection, module, property)) Raise("failed to set selection");
}

}  // namespace KivoMexFcn
