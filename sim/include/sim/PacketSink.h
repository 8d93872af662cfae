#pragma once
// Where the simulated instrument's packets go. Data packets are written in place (Reserve,
// fill, Commit) so the full-rate path copies each packet once; configuration packets are
// handed over whole.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::sim {

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Room for one data packet of `len` bytes (at most 1020); filled by the caller, then Commit.
  virtual uint8_t* Reserve(size_t len) = 0;
  virtual void Commit() = 0;
  // One configuration packet (property report, error message, operator packet).
  virtual void Config(const uint8_t* packet, size_t len) = 0;
};

// Collects packets in memory, in order: for tests and for the library's own use.
class CollectingSink : public PacketSink {
 public:
  uint8_t* Reserve(size_t len) override {
    pending_.assign(len, 0);
    return pending_.data();
  }
  void Commit() override { data.push_back(pending_); }
  void Config(const uint8_t* packet, size_t len) override { config.emplace_back(packet, packet + len); }

  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> config;

 private:
  std::vector<uint8_t> pending_;
};

}  // namespace kivo::sim
