// The command layer's event reads, filters, instrument messages and the receive thread.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "LibFrame.h"
#include "Writes.h"
#include "kivolib/Commands.h"
#include "protocol/KivoComboBox.h"

namespace kv {

// `out` is cleared before Answer. `stim` selects stimulation data instead of spikes. A
// runtime_error's text goes to *error and is also recorded as KV_ERR_NOT_FOUND. Each block's
// segments are moved out of the cache's tuple.
bool ReadSegments(const std::vector<unsigned>& electrodes, bool stim, std::vector<SegmentBlock>* out,
                  std::string* error) {
  out->clear();
  return Answer(false, [&](KivoCache& cache) {
    std::vector<KivoCache::SegmentBlock> blocks;
    try {
      blocks = stim ? cache.GetStimDataByElec(electrodes) : cache.GetSpikesByElec(electrodes);
    } catch (const std::runtime_error& e) {
      *error = e.what();
      FailQuietly(KV_ERR_NOT_FOUND, "%s", e.what());
      return false;
    }
    out->resize(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      (*out)[i].segments = std::move(std::get<0>(blocks[i]));
      (*out)[i].events = std::get<1>(blocks[i]);
      (*out)[i].lost = std::get<2>(blocks[i]);
    }
    return true;
  });
}

// Keeps only the first element of each count pair, in the cache's order.
bool ReadSegmentCounts(const std::vector<unsigned>& electrodes, bool stim, std::vector<uint64_t>* out,
                       std::string* error) {
  out->clear();
  return Answer(false, [&](KivoCache& cache) {
    std::vector<KivoCache::SegmentCounts> counts;
    try {
      counts = stim ? cache.GetStimCountsByElec(electrodes) : cache.GetSpikeCountsByElec(electrodes);
    } catch (const std::runtime_error& e) {
      *error = e.what();
      FailQuietly(KV_ERR_NOT_FOUND, "%s", e.what());
      return false;
    }
    for (const auto& c : counts) out->push_back(c.first);
    return true;
  });
}

// 1.0 is Answer's fallback when the cache is not reached.
float SegmentConversion(unsigned electrode, bool stim) {
  return Answer(1.0f, [&](KivoCache& cache) { return stim ? cache.GetStimConv(electrode) : cache.GetSpikeConv(electrode); });
}

// `arrived` is the cache's count and can exceed the events returned. With max 10 and 14 reported,
// 10 events come back and arrived is 14. A negative count gives nothing and 0.
std::vector<kivo::KivoDigitalEventPacket> ReadDigitalEvents(unsigned max, uint64_t* arrived) {
  if (arrived != nullptr) *arrived = 0;
  return Answer(std::vector<kivo::KivoDigitalEventPacket>(), [&](KivoCache& cache) {
    std::vector<kivo::KivoDigitalEventPacket> events(max);
    std::vector<int> sequences(max);
    const int got = cache.GetDigitalInput(events.data(), sequences.data(), max);
    events.resize(got <= 0 ? 0 : std::min(static_cast<unsigned>(got), max));
    if (arrived != nullptr) *arrived = got <= 0 ? 0 : static_cast<uint64_t>(got);
    return events;
  });
}

// Names are cut at 127 chars and bounded by both the cache's count and max. A max of 0 or less
// asks the cache nothing.
std::vector<std::string> FilterNames(unsigned electrode, int max) {
  return Answer(std::vector<std::string>(), [&](KivoCache& cache) {
    std::vector<std::string> names;
    if (max <= 0) return names;
    std::vector<std::array<char, 128>> table(static_cast<size_t>(max));
    const int got = cache.GetFilterStrings(reinterpret_cast<char(*)[128]>(table.data()), max, static_cast<int>(electrode));
    for (int j = 0; j < got && j < max; ++j) {
      table[j][127] = '\0';
      names.emplace_back(table[j].data());
    }
    return names;
  });
}

Property FilterSelection(unsigned electrode, const std::string& type) {
  return Answer(Property(), [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    const CachedProperty stored = cache.GetFilterComboBox(electrode, type.c_str(), &module, &id);
    return FoundProperty(stored, module, id);
  });
}

// `choice` indexes the filter selection's items.
Property FilterDescriptor(unsigned electrode, const std::string& type, int choice) {
  return Answer(Property(), [&](KivoCache& cache) {
    int module = -1;
    int id = -1;
    const CachedProperty stored = cache.GetSosFilterDesc(static_cast<int>(electrode), type.c_str(), choice, &module, &id);
    return FoundProperty(stored, module, id);
  });
}

// The payload goes to the descriptor of the selection's last item, the one at count-1. A missing
// box, or a box with zero items, is reported as an invalid filter string. A true result means only
// that the payload was sent, not confirmed.
bool SendCustomFilter(unsigned electrode, const std::string& type, const std::vector<uint8_t>& payload) {
  const Property box = FilterSelection(electrode, type);
  const int count =
      box.bytes.empty() ? 0 : kivo::KivoComboBox(kivo::ByteView(box.bytes.data(), box.bytes.size())).itemCount().value_or(0);
  const Property last = count > 0 ? FilterDescriptor(electrode, type, count - 1) : Property();
  if (!last.present()) {
    FailQuietly(KV_ERR_NOT_FOUND, "invalid filter string: %s", type.c_str());
    return false;
  }
  return Answer(false, [&](KivoCache&) {
    SendKivoProperty(payload.data(), payload.size(), static_cast<unsigned>(last.module), static_cast<unsigned>(last.id));
    return true;
  });
}

// Also while the configuration is incomplete: the instrument may explain why.
std::vector<InstrumentMessage> TakeInstrumentMessages() {
  // No session gives no messages.
  std::vector<InstrumentMessage> messages;
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  if (session == nullptr) return messages;
  KivoCache* cache = &session->Cache();
  {
    // The cache lock is held only while draining and is released before the vector is returned.
    auto lock = cache->GetLock();
    ErrorBuffer<1024>& queue = cache->GetErrorBuffer(lock);
    const int waiting = queue.Size();
    for (int i = 0; i < waiting; ++i) {
      ErrorMessage message = queue.PopOldest();
      messages.push_back({std::move(message.text), message.RequiresError()});
      // Stops after the first fatal message, leaving later ones queued for the next call.
      if (messages.back().fatal) break;
    }
  }
  return messages;
}

// -1 when there is no session, the session is closing, or it has no link.
int NetworkThreadId() {
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  const Network::NetworkBase* link = session != nullptr && !session->Closing() ? session->Link() : nullptr;
  return link != nullptr ? link->NetworkThreadId() : -1;
}

// False in the same cases as NetworkThreadId. Otherwise this is the link's own result.
bool WithNetworkThread(const std::function<void(int)>& act) {
  const std::shared_ptr<kivo::Session> session = kivo::CurrentSession();
  const Network::NetworkBase* link = session != nullptr && !session->Closing() ? session->Link() : nullptr;
  return link != nullptr && link->WithNetworkThread(act);
}

}  // namespace kv
