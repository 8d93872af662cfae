// Shutting a connection down throws nothing: it runs in MATLAB's exit hook and under kv_close.
#include <gtest/gtest.h>

#include "connection/OperNetwork.h"

namespace {

namespace Oper = Network::OperNetwork;

TEST(NetworkShutdown, LinkWithoutThreadIsFreedWithoutThrowing) {
  // A link whose thread never started refuses Shutdown with an exception; the connection
  // must still be torn down and the caller never see it.
  Oper::pNetwork = new Network::UDPOperNetwork(nullptr, "127.0.0.1");  // opens no socket
  Oper::gKivoCache = new KivoCache();
  Oper::gKivoClient = new KivoClient();
  EXPECT_NO_THROW(Oper::NetworkShutdown());
  EXPECT_EQ(Oper::pNetwork, nullptr);
  EXPECT_EQ(Oper::gKivoCache, nullptr);
  EXPECT_EQ(Oper::gKivoClient, nullptr);
  EXPECT_EQ(gNetworkState.load(), 2);
}

}  // namespace
