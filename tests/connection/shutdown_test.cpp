// Shutting a connection down throws nothing: it runs in MATLAB's exit hook and under kv_close.
#include <gtest/gtest.h>

#include "connection/OperNetwork.h"

namespace {

namespace Oper = Network::OperNetwork;

TEST(NetworkShutdown, LinkWithoutThreadIsFreedWithoutThrowing) {
  // A link whose thread never started refuses Shutdown with an exception; the connection
  // must still be torn down and the caller never see it.
  auto session = std::make_shared<kivo::Session>();
  session->SetLink(std::make_unique<Network::UDPOperNetwork>(nullptr, "127.0.0.1", session->Ring()),  // opens no socket
                   kUDPNetwork);
  kivo::ExchangeCurrentSession(session);
  EXPECT_NO_THROW(Oper::NetworkShutdown());
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  EXPECT_TRUE(session->Closing());
  EXPECT_EQ(session->LinkState(), Network::kLinkEnded);
}

}  // namespace
