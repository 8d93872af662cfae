#pragma once
// Fixtures for the plug-in tests: a connection made of a primed cache and a client without
// a link (the entry sees it as open), and error-message packets for the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MexTestHost.h"
#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "connection/OperNetwork.h"
#include "kivomex/Entry.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoErrorMessage.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "sim/InstrumentModel.h"

namespace mextest {

namespace Oper = Network::OperNetwork;
using Bytes = std::vector<uint8_t>;

inline void Feed(KivoCache& cache, const Bytes& bytes) {
  const kivo::KivoPacket packet(bytes.data(), bytes.size());
  cache.ProcKivoPacket(&packet);
}

// The instrument's configuration packets, in the order the simulated instrument reports them.
inline std::vector<Bytes> ModelConfig() { return kivo::sim::InstrumentModel().ConfigPackets(1000); }

inline Bytes ErrorPacket(uint32_t level, uint32_t number, const std::string& text) {
  kivo::KivoErrorMessage::Fields f;
  f.level = level;
  f.number = number;
  f.text = text;
  const Bytes payload = kivo::KivoErrorMessage::Build(f);
  return kivo::BuildPropertyReport(0, kivo::kErrorMessageProperty, 2000,
                                   kivo::ByteView(payload.data(), payload.size()));
}

// Samples from a module the configuration does not have: a configuration change.
inline Bytes SamplesFromUnknownModule() {
  const int16_t samples[4] = {1, 2, 3, 4};
  Bytes out(kivo::kMaxPacketBytes);
  out.resize(kivo::WriteContinuousInt16Packet(out.data(), out.size(), 200, 1, 3000, samples, 4, 0));
  return out;
}

// An open connection without a link: the entry dispatches commands to a cache that holds
// the first `packets` of the model's configuration (all of them by default).
class LinklessConnection : public ::testing::Test {
 protected:
  void Open(size_t packets = SIZE_MAX) {
    kivo::ExchangeCurrentSession(std::make_shared<kivo::Session>(std::make_unique<KivoCache>()));
    const auto config = ModelConfig();
    for (size_t i = 0; i < config.size() && i < packets; ++i) Feed(Cache(), config[i]);
  }
  void SetUp() override {
    KivoMexFcn::StopNetwork();  // as a freshly loaded plug-in
    Open();
  }
  void TearDown() override {
    mexhost::Unload();
    Oper::NetworkShutdown();
  }
  KivoCache& Cache() { return kivo::CurrentSession()->Cache(); }
};

// No connection at all: the entry would start one on the next call that passes its checks.
class NoConnection : public ::testing::Test {
 protected:
  // As a freshly loaded plug-in: no connection, no options of an earlier start.
  void SetUp() override {
    mexhost::Unload();
    KivoMexFcn::StopNetwork();
  }
  void TearDown() override { Oper::NetworkShutdown(); }
};

}  // namespace mextest
