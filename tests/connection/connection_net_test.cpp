// Connection control against a scripted instrument, each test in a private network namespace:
// the handshake's waits and rounds, refusing a second start, shutdown, and the status codes
// as the cache passes through them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeInstrument.h"
#include "NetNs.h"
#include "connection/OperNetwork.h"
#include "connection/StreamMeter.h"

namespace {

namespace Oper = Network::OperNetwork;
using Clock = std::chrono::steady_clock;

kivo::sim::InstrumentModel::Options SmallInstrument() {
  kivo::sim::InstrumentModel::Options options;
  options.frontEnds = 2;
  options.stimFrontEnds = 1;
  return options;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds budget = std::chrono::milliseconds(3000)) {
  const auto deadline = Clock::now() + budget;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Connection : public ::testing::Test {
 protected:
  void TearDown() override { Oper::NetworkShutdown(); }
};

TEST_F(Connection, HandshakeFillsCacheAndClient) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  ASSERT_TRUE(instrument.Bound());
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_EQ(kivo::CurrentSession()->Network(), kUDPNetwork);
  ASSERT_TRUE(Oper::InitKivoCache());
  EXPECT_TRUE(kivo::CurrentSession()->Cache().IsInit());
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 0);
  // The three discovery requests, in order, first.
  const auto requests = instrument.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], FakeInstrument::Request(255, 0, 0));
  EXPECT_EQ(requests[1], FakeInstrument::Request(1, 0, 5));
  EXPECT_EQ(requests[2], FakeInstrument::Request(1, 255, 0));
  // The stimulating front end's addresses were copied into the client.
  const auto expected = kivo::CurrentSession()->Cache().GetStimAddr();
  ASSERT_FALSE(expected.empty());
  for (const auto& [electrode, location] : expected) {
    unsigned module = 0, property = 0;
    ASSERT_EQ(kivo::CurrentSession()->Client().GetStimAddrByElec(&module, &property, electrode), 0);
    EXPECT_EQ(module, location.module);
    EXPECT_EQ(property, location.id);
  }
}

TEST_F(Connection, NoInstrumentGivesUpAfterAboutOneSecond) {
  KIVO_REQUIRE_NETNS();
  const auto start = Clock::now();
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_FALSE(Oper::InitKivoCache());
  const double seconds = SecondsSince(start);
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(kivo::CurrentSession()->LinkState(), Network::kLinkRunning);  // the link itself runs
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 1);
}

TEST_F(Connection, ModuleThatNeverCompletesGetsThreeRequestRounds) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  instrument.Withhold(3, 10);
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_FALSE(Oper::InitKivoCache());
  EXPECT_EQ(Oper::LastHandshake().propertyRounds, 3);
  EXPECT_TRUE(Eventually([&] { return instrument.CountRequests({1, 3, 0xFFFF}) == 3; }));
  EXPECT_EQ(instrument.CountRequests({1, 1, 0xFFFF}), 1u);  // complete after the first round
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 3);
  EXPECT_FALSE(kivo::CurrentSession()->Cache().IsInit());
}

// An instrument that announces its modules and never completes any of them: the handshake
// ends within its one budget however many modules there are (each round's wait grows with
// the incomplete modules), keeps reporting where it is, and the status tells what is missing.
TEST_F(Connection, WithholdingInstrumentEndsWithinTheHandshakeBudget) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument;  // the full instrument: every module withholds a property
  for (const uint8_t m : instrument.Model().ModuleIds()) instrument.Withhold(m, 1);
  ASSERT_TRUE(Oper::StartUDPOper(""));
  int reports = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(Oper::InitKivoCache([&reports](const kivo::WaitProgress&) { ++reports; }));
  const double seconds = SecondsSince(start);
  EXPECT_LT(seconds, std::chrono::duration<double>(Oper::kHandshakeBudget).count() + 0.5);
  EXPECT_GE(seconds, std::chrono::duration<double>(Oper::kHandshakeBudget).count() - 0.5);
  EXPECT_GE(reports, 3);
  EXPECT_GT(kivo::CurrentSession()->Cache().GetBadModules().size(), 30u);
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 3);
}

TEST_F(Connection, DiscoveryIsAskedAgainWhenItsAnswersAreLost) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  instrument.SetSilent(true);  // the first discovery requests go unanswered
  ASSERT_TRUE(Oper::StartUDPOper(""));
  std::thread wake([&] {
    EXPECT_TRUE(Eventually([&] { return instrument.CountRequests({1, 255, 0}) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    instrument.SetSilent(false);
  });
  EXPECT_TRUE(Oper::InitKivoCache());
  wake.join();
  EXPECT_GE(instrument.CountRequests({255, 0, 0}), 2u);
  EXPECT_GE(instrument.CountRequests({1, 255, 0}), 2u);
}

TEST_F(Connection, LostPropertyAnswerIsAskedForInTheNextRound) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  instrument.WithholdOnce(4, 7);
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_TRUE(Oper::InitKivoCache());
  EXPECT_EQ(Oper::LastHandshake().propertyRounds, 2);
  EXPECT_EQ(instrument.CountRequests({1, 4, 0xFFFF}), 2u);
  EXPECT_EQ(instrument.CountRequests({1, 3, 0xFFFF}), 1u);
}

// An instrument that answers each request a while after it arrived still completes the
// handshake: the rounds after the first keep their whole wait.
TEST_F(Connection, InstrumentSlowToAnswerStillCompletes) {
  KIVO_REQUIRE_NETNS();
  for (const int delayMs : {150, 400}) {
    FakeInstrument instrument(SmallInstrument());
    instrument.SetAnswerDelay(std::chrono::milliseconds(delayMs));
    ASSERT_TRUE(Oper::StartUDPOper(""));
    EXPECT_TRUE(Oper::InitKivoCache()) << delayMs << " ms";
    EXPECT_TRUE(kivo::CurrentSession()->Cache().IsInit());
    Oper::NetworkShutdown();
  }
}

TEST_F(Connection, SecondStartWhileTheLinkRunsIsRefused) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  ASSERT_TRUE(Oper::StartUDPOper(""));
  ASSERT_TRUE(Oper::InitKivoCache());
  const Oper::HandshakeTimes handshake = Oper::LastHandshake();
  const std::shared_ptr<kivo::Session> running = kivo::CurrentSession();
  EXPECT_FALSE(Oper::StartUDPOper("127.0.0.1"));
  EXPECT_EQ(kivo::CurrentSession(), running);
  EXPECT_EQ(running->Network(), kUDPNetwork);
  EXPECT_EQ(running->LinkState(), Network::kLinkRunning);
  // The running connection's handshake record is not wiped by the refused start.
  EXPECT_EQ(Oper::LastHandshake().propertiesMs, handshake.propertiesMs);
  EXPECT_GE(handshake.propertiesMs, 0);
}

TEST_F(Connection, ShutdownWithTrafficFlowingAndAgainWithoutConnection) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  StreamMeter meter;  // watches the packets on their way into the cache
  Oper::SetPacketObserver(&meter);
  ASSERT_TRUE(Oper::StartUDPOper(""));
  Oper::SetPacketObserver(nullptr);  // the running link keeps its observer
  ASSERT_TRUE(Oper::InitKivoCache());
  meter.SetPeriod(1, 1, 1);
  meter.Start();
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    for (uint32_t t = 0; !stop; t += 18) {
      std::vector<FakeInstrument::Bytes> packets;
      for (uint32_t k = 0; k < 18; ++k) packets.push_back(FakeInstrument::ContinuousPacket(1, 1, t + k, 32));
      instrument.Send(packets);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::shared_ptr<kivo::Session> closing = kivo::CurrentSession();
  Oper::NetworkShutdown();
  EXPECT_EQ(kivo::CurrentSession(), nullptr);
  EXPECT_EQ(closing->LinkState(), Network::kLinkEnded);
  EXPECT_EQ(closing->Network(), kNoNetwork);
  stop = true;
  traffic.join();
  const auto counts = meter.Stop();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].module, 1u);
  EXPECT_GT(counts[0].counts.packets, 0u);

  Oper::NetworkShutdown();  // nothing open: nothing to do
  EXPECT_EQ(kivo::CurrentSession(), nullptr);

  // A new connection after the shutdown works.
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_TRUE(Oper::InitKivoCache());
}

TEST_F(Connection, StatusCodesAsTheCacheFillsAndTheConfigurationChanges) {
  KIVO_REQUIRE_NETNS();
  FakeInstrument instrument(SmallInstrument());
  instrument.SetSilent(true);
  const auto& model = instrument.Model();
  ASSERT_TRUE(Oper::StartUDPOper("127.0.0.1"));
  ASSERT_TRUE(Eventually([] { return kivo::CurrentSession()->LinkState() == Network::kLinkRunning; }));
  KivoCache& cache = kivo::CurrentSession()->Cache();
  EXPECT_EQ(cache.GetStatus(), 1);  // nothing from the instrument yet

  instrument.Send({model.ConfigPacket(0, 0, 1000)});
  EXPECT_TRUE(Eventually([&] { return cache.GetStatus() == 2; }));  // heard, modules missing

  std::vector<FakeInstrument::Bytes> descriptors{model.ConfigPacket(0, 5, 1001)};
  for (const uint8_t m : model.ModuleIds()) descriptors.push_back(model.ConfigPacket(m, 0, 1002));
  instrument.Send(descriptors);
  EXPECT_TRUE(Eventually([&] { return cache.GetStatus() == 3; }));  // properties missing

  instrument.Send(model.ConfigPackets(1003));
  EXPECT_TRUE(Eventually([&] { return cache.GetStatus() == 0; }));
  EXPECT_TRUE(cache.IsInit());

  // Mid-stream, data arrive from a module the configuration does not have.
  std::vector<FakeInstrument::Bytes> stream;
  for (uint32_t t = 2000; t < 2030; ++t) stream.push_back(FakeInstrument::ContinuousPacket(1, 1, t, 32));
  stream.push_back(FakeInstrument::ContinuousPacket(200, 1, 2030, 32));
  instrument.Send(stream);
  EXPECT_TRUE(Eventually([&] { return cache.GetStatus() == 4; }));
  instrument.Send(model.ConfigPackets(1004));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cache.GetStatus(), 4);  // for the life of this cache
}

TEST_F(Connection, FailedLinkStartIsFreedByTheNextStart) {
  KIVO_REQUIRE_NETNS();
  // Port 2046 taken without address reuse: the link's thread cannot open its sockets.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(2046);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_FALSE(Oper::InitKivoCache());  // the link never ran
  EXPECT_NE(kivo::CurrentSession()->LinkState(), Network::kLinkRunning);
  EXPECT_EQ(kivo::CurrentSession()->Cache().GetStatus(), 1);
  close(blocker);

  FakeInstrument instrument(SmallInstrument());
  ASSERT_TRUE(Oper::StartUDPOper(""));
  EXPECT_TRUE(Oper::InitKivoCache());
}

}  // namespace
