// The TCP link against the simulated packet server and operators: the handshake through the
// server, and operators reached by their number, on the lab addresses and on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"
#include "connection/OperNetwork.h"
#include "sim/Simulator.h"

namespace {

namespace Oper = Network::OperNetwork;
using kivo::sim::Simulator;

class TCPSimulator : public ::testing::Test {
 protected:
  void TearDown() override { Oper::NetworkShutdown(); }
};

// An operator's trial descriptor arrives at the trial-descriptor address after it was asked.
bool TrialDescriptorArrives(unsigned op) {
  kivo::CurrentSession()->Cache().ResetTrialDescriptor(kivo::kTrialDescriptorProcessor);
  if (!Oper::RequestOperatorTrialDesc(op)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kivo::CurrentSession()->Cache().GetTrialDescriptor(kivo::kTrialDescriptorProcessor).size() == KivoCache::kTrialDescriptorBytes)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// With an address given, the packet server is that address and operator n is at its first
// three octets followed by n: 127.0.0.1 finds the server on loopback and operator 130 at
// 127.0.0.130. Without one, the lab addresses.
TEST_F(TCPSimulator, HandshakeAndOperatorThroughThePacketServer) {
  KIVO_REQUIRE_NETNS();
  struct Case {
    std::string addr, server, operatorAddress;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.130"}, Case{"", "192.168.42.1", "192.168.42.130"}}) {
    Simulator::Options options;
    options.instrument.model.frontEnds = 4;
    options.timeScale = 0.05;
    options.udp = false;
    options.tcp = true;
    options.serverAddress = c.server;
    options.operatorAddresses = {c.operatorAddress};
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_TRUE(Oper::StartTCPOper(c.addr)) << c.addr;
    const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
    EXPECT_EQ(session->Network(), kTCPNetwork);
    ASSERT_TRUE(Oper::InitKivoCache()) << c.addr;
    EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 0);
    EXPECT_FALSE(Oper::ConnectOperator(131)) << "nobody there";
    ASSERT_TRUE(Oper::ConnectOperator(130)) << c.addr;
    EXPECT_EQ(Oper::ConnectedOperators(), std::vector<unsigned>{130});
    EXPECT_EQ(kivo::CurrentSession()->Client().OperatorLink(), Oper::OpenTCPLink());
    EXPECT_TRUE(TrialDescriptorArrives(130)) << c.addr;
    Oper::NetworkShutdown();
    EXPECT_EQ(session->LinkState(), Network::kLinkEnded);
    EXPECT_EQ(session->Network(), kNoNetwork);
    EXPECT_EQ(Oper::ConnectedOperators(), std::vector<unsigned>{});
    sim.Stop();
  }
}

}  // namespace
