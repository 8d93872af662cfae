/*
 * Builds the property tables of a simulated instrument and serves them as configuration reports. A
 * Builder fills one ModuleInfo: ReserveBlocks must come first, then physical channels, streams and
 * named properties, and Finish comes last and writes the module descriptor at id 0. Build creates
 * module 0, a front-end and processing module pair for each front end, and the optional analog,
 * digital and wireless modules, then fills index_, which maps a module id to its position in
 * modules_. Readers find modules through Module and Find. Every write goes through SetProperty or
 * Changed, which bump versions_ and patch or drop the cached report bytes in reports_.
 */
#include "sim/InstrumentModel.h"

#include <algorithm>
#include <utility>

#include "protocol/KivoPayloads.h"
#include "protocol/KivoStreamNames.h"

namespace kivo::sim {
namespace {

// How one output stream of a module is laid out.
struct StreamSpec {
  uint8_t type;
  // Clock ticks per sample at module 0's 30000 clock rate: 1 gives the 30 kS/s streams and 30
  // gives the 1 kS/s ones, as their labels say.
  uint8_t period;
  // Number of signal and enable property pairs that Streams reserves for this stream.
  uint16_t channels;
  std::string name;
  std::string label;
  float conversion;
  // Starting value written into every per-channel enable of the stream.
  bool enabled;
  uint16_t flags = 0;  // kNotOffered: a stream the instrument does not offer
  // -1 maps signal c to physical channel c; zero or more maps the stream's signals to that one
  // physical channel.
  int channel = -1;  // per-channel segment stream: the channel it carries
};

// The flag bit the instrument sets on what it does not offer (streams, the fixed corner)
// and on channels it leaves out of electrode lists.
constexpr uint16_t kNotOffered = kPropertyFlagExcluded;

// Second-order sections handed to FilterDesc, which gives a two-section table an order of four.
const std::vector<SosSection> kLowPass150 = {{0.000241f, 0.000482f, -1.955578f, 0.956543f},
                                             {1.0f, 2.0f, -1.979133f, 0.980113f}};
const std::vector<SosSection> kLowPass250 = {{0.000655f, 0.001310f, -1.926167f, 0.928786f},
                                             {1.0f, 2.0f, -1.965029f, 0.967702f}};
const std::vector<SosSection> kHighPass250 = {{0.963647f, -1.927295f, -1.926167f, 0.928786f},
                                              {1.0f, -2.0f, -1.965029f, 0.967702f}};
const std::vector<SosSection> kHighPass750 = {{0.924465f, -1.848929f, -1.842994f, 0.854864f}};

}  // namespace

// Lays out one module's properties: blocks at ids 1..B, then the members in the order they
// are added, each block's members contiguous.
class InstrumentModel::Builder {
 public:
  // Id 0 is held empty for the module descriptor that Finish writes once all counts are known.
  explicit Builder(ModuleInfo& module) : m_(module) { m_.props.resize(1); }

  // Doubles as the property count so far, because ids are dense from 0.
  uint16_t Next() const { return static_cast<uint16_t>(m_.props.size()); }
  uint16_t Add(Bytes payload) {
    m_.props.push_back(std::move(payload));
    return static_cast<uint16_t>(m_.props.size() - 1);
  }
  // Appends n empty payloads that Set fills later and returns the first of their ids; with n of 0
  // it returns Next and adds nothing.
  uint16_t Reserve(size_t n) {
    const uint16_t first = Next();
    m_.props.resize(m_.props.size() + n);
    return first;
  }
  // The id must already exist, through Reserve or Add.
  void Set(uint16_t id, Bytes payload) { m_.props[id] = std::move(payload); }

  // Block descriptors: reserve their ids before anything else.
  void ReserveBlocks(size_t n) {
    // Because the constructor leaves exactly one property, calling this first places the blocks at
    // ids 1..n.
    blockFirst_ = Reserve(n);
    blockCount_ = static_cast<uint16_t>(n);
  }
  void SetBlock(uint8_t elementType, uint16_t first, uint16_t count, const std::string& name) {
    // Fills the reserved block slots in the order SetBlock is called, so the number reserved caps
    // how many blocks a module can set.
    Set(static_cast<uint16_t>(blockFirst_ + blocksSet_++), KivoPropertyBlockDesc::Build(elementType, count, first, name));
  }

  void Scope(const std::string& name, uint8_t type, uint16_t id, uint16_t count = 1) {
    scope_.push_back({name, type, id, count});
    // A repeated name keeps both scope entries, but the name lookup keeps only the later id.
    m_.named[name] = id;
  }
  // A named property: the payload and its module-scope entry.
  uint16_t Named(const std::string& name, Bytes payload) {
    // Byte 1 of the payload is read as its type, so the payload needs at least two bytes.
    const uint8_t type = payload[1];
    const uint16_t id = Add(std::move(payload));
    Scope(name, type, id);
    return id;
  }
  // A selection and its items (consecutive after it); `assoc` gives each item's associated id.
  uint16_t Combo(const std::string& name, const std::vector<std::string>& labels, uint16_t selection,
                 uint16_t flags = 0, const std::vector<uint16_t>& assoc = {}) {
    // The items follow the combo directly: a combo at id 40 with three labels has its items at
    // 41..43.
    const auto firstItem = static_cast<uint16_t>(Next() + 1);
    const uint16_t id =
        Named(name, KivoComboBox::Build(selection, firstItem, static_cast<uint16_t>(labels.size()), flags));
    for (size_t k = 0; k < labels.size(); ++k)
      Add(KivoComboBoxItem::Build(k < assoc.size() ? assoc[k] : 0, labels[k]));
    return id;
  }

  void PhysicalChannels(uint8_t port, uint8_t frontEnd, const std::vector<std::string>& labels,
                        uint16_t flags, float statusFactor) {
    // Streams reads physicalFirst to point signals at channels, so this must run before Streams in
    // any module that has both.
    m_.physicalFirst = Next();
    m_.physicalCount = static_cast<uint16_t>(labels.size());
    for (size_t c = 0; c < labels.size(); ++c)
      Add(PhysicalChannelDescPayload(port, frontEnd, static_cast<uint16_t>(c), statusFactor, labels[c], flags));
  }

  // Output stream descriptors (contiguous), then each stream's signals and enables.
  void Streams(const std::vector<StreamSpec>& specs) {
    // The descriptors come first and contiguous; each stream's signals and enables follow after
    // all of them.
    streamFirst_ = Reserve(specs.size());
    streamCount_ = static_cast<uint16_t>(specs.size());
    for (size_t k = 0; k < specs.size(); ++k) {
      const StreamSpec& s = specs[k];
      // A stream with 4 channels takes 8 more ids: 4 signals, then 4 enables.
      const uint16_t signals = Reserve(s.channels);
      const uint16_t enables = Reserve(s.channels);
      for (uint16_t c = 0; c < s.channels; ++c) {
        // A per-channel segment stream carries one signal, and it points at its own channel rather
        // than at channel 0.
        const int phys = s.channel >= 0 ? s.channel : c;
        Set(static_cast<uint16_t>(signals + c),
            KivoSignalDesc::Build(static_cast<uint16_t>(m_.physicalFirst + phys), static_cast<uint16_t>(enables + c)));
        Set(static_cast<uint16_t>(enables + c), KivoBool::Build(s.enabled));
      }
      const uint16_t descId = static_cast<uint16_t>(streamFirst_ + k);
      Set(descId, OutputStreamDescPayload(s.type, s.period, signals, s.channels, s.conversion, s.label, s.name, s.flags));
      StreamInfo info;
      info.module = m_.id;
      // Numbers are 1-based, and Stream looks them up as streams[number - 1].
      info.number = static_cast<uint8_t>(k + 1);
      info.descId = descId;
      info.type = s.type;
      info.period = s.period;
      info.channels = s.channels;
      // Kept fixed as the upper bound when later descriptor rewrites change the channel count.
      info.builtChannels = s.channels;
      info.firstSignal = signals;
      info.firstEnable = enables;
      info.name = s.name;
      info.conversion = s.conversion;
      // Offered only when no flag bit inside kPropertyFlagMask is set, as with kNotOffered.
      info.offered = (s.flags & kPropertyFlagMask) == 0;
      info.channel = s.channel;
      m_.streams.push_back(info);
    }
  }

  // Closes the module: output-stream and physical-channel blocks first (the searches that
  // stop below the block bound must find them), then module scope, then named blocks.
  void Finish(const KivoModuleDesc::Fields& fields) {
    // Block slots fill in this call order. A front end without stimulation reserves 3: streams,
    // physical channels and scope. The stim-control or threshold block takes a fourth slot.
    if (streamCount_) SetBlock(KivoOutputStreamDesc::kTypeId, streamFirst_, streamCount_, "Output Stream Descriptor Block");
    if (m_.physicalCount) SetBlock(KivoPhysicalChannelDesc::kTypeId, m_.physicalFirst, m_.physicalCount, "Physical Channel Descriptor Block");
    // The scope descriptors are appended after every other property, so each one can point at an
    // id that already exists.
    const uint16_t scopeFirst = Next();
    for (const auto& e : scope_) Add(KivoModuleScopePropertyDesc::Build(e.type, e.id, e.name, e.count));
    if (!scope_.empty()) SetBlock(KivoModuleScopePropertyDesc::kTypeId, scopeFirst, static_cast<uint16_t>(scope_.size()), "Module Scope Property Block");
    for (size_t k = 0; k < scope_.size(); ++k)
      if (scope_[k].name == "Stim Calibration") m_.calibrationDesc = static_cast<uint16_t>(scopeFirst + k);
    if (m_.stimControlCount)
      SetBlock(KivoWordArray::kTypeId, m_.stimControlFirst, m_.stimControlCount, "Stim Control Descriptor Block");
    if (m_.thresholdCount)
      SetBlock(KivoFloatArray::kTypeId, m_.thresholdFirst, m_.thresholdCount, "Threshold Values Descriptor Block");
    KivoModuleDesc::Fields f = fields;
    f.moduleNumberPlusOne = static_cast<uint8_t>(m_.id + 1);
    f.kind = m_.kind;
    f.label = m_.label;
    // The bound is the number of block ids reserved, not the number actually set.
    f.blockBound = blockCount_;
    // The count includes id 0 and the scope descriptors just added.
    f.propertyCount = Next();
    m_.props[0] = KivoModuleDesc::Build(f);
  }

 private:
  struct ScopeEntry {
    std::string name;
    uint8_t type;
    uint16_t id;
    uint16_t count;
  };
  ModuleInfo& m_;
  uint16_t blockFirst_ = 1, blockCount_ = 0, blocksSet_ = 0;
  uint16_t streamFirst_ = 0, streamCount_ = 0;
  std::vector<ScopeEntry> scope_;
};

namespace {

// A filter choice: its sections, and its low or high cutoff with an order of two per section.
Bytes FilterDesc(const std::string& label, float low, float high, const std::vector<SosSection>& sections) {
  // The "None" choice passes no sections and zero cutoffs, so both of its orders come out as 0.
  KivoSosFilterDesc::Fields f;
  f.label = label;
  f.lowCutoff = low;
  f.highCutoff = high;
  const auto order = static_cast<uint8_t>(2 * sections.size());
  // Only the side whose cutoff is non-zero gets an order. The 150 Hz low-pass has its cutoff in
  // high, so it gets a highOrder of 4 and a lowOrder of 0.
  f.lowOrder = low > 0 ? order : 0;
  f.highOrder = high > 0 ? order : 0;
  f.sections = sections;
  return KivoSosFilterDesc::Build(f);
}

// Numbered("elec", 3, 33) gives elec33, elec34 and elec35.
std::vector<std::string> Numbered(const std::string& stem, int n, int from = 1) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.push_back(stem + std::to_string(k + from));
  return out;
}

}  // namespace

InstrumentModel::InstrumentModel(const Options& options) : options_(options) {
  // Clamping frontEnds first matters, because the stimFrontEnds bound uses the clamped value.
  options_.frontEnds = std::clamp(options_.frontEnds, 0, kMaxFrontEnds);
  options_.stimFrontEnds = std::clamp(options_.stimFrontEnds, 0, options_.frontEnds);
  options_.wirelessSlot = std::clamp(options_.wirelessSlot, 0, kMaxFrontEnds - 1);
  Build();
}

void InstrumentModel::Build() {
  // Appends a module and returns a reference into modules_ for the Builder to hold.
  auto addModule = [this](uint8_t id, uint16_t kind, const std::string& label) -> ModuleInfo& {
    modules_.emplace_back();
    ModuleInfo& m = modules_.back();
    m.id = id;
    m.kind = kind;
    m.label = label;
    return m;
  };
  // The vector must not reallocate while builders hold references: reserve all of it.
  modules_.reserve(64);

  {  // Module 0: the processor's own module.
    ModuleInfo& m = addModule(0, kKindProcessor, "Tavu processor");
    Builder b(m);
    // Module 0 has only the module scope block.
    b.ReserveBlocks(1);
    b.Named("Clock Rate", KivoInt::Build(30000, 30000, 30000));
    b.Named(kStimEnableName, KivoBool::Build(false));
    b.Named("Run State", KivoInt::Build(2, 0, 8));
    b.Reserve(1);  // property 5: the processor descriptor, set once the module count is known
    KivoModuleDesc::Fields f;
    f.version = options_.executiveVersion;
    f.frontEndVersion = "";
    b.Finish(f);
  }

  for (int fe = 0; fe < options_.frontEnds; ++fe) {
    // The first stimFrontEnds front ends stimulate, and the even-indexed ones among them also
    // offer Stim Resolution.
    const bool stim = fe < options_.stimFrontEnds;
    const bool stimRes = stim && fe % 2 == 0;
    // Four slots per port: front end 5 sits at port 1, slot 1.
    const auto port = static_cast<uint8_t>(fe / 4), slot = static_cast<uint8_t>(fe % 4);
    {  // The front end.
      ModuleInfo& m = addModule(FrontEndModule(fe), kKindMicroElectrodes,
                                (stim ? "stim front end " : "front end ") + std::to_string(fe + 1));
      m.frontEnd = fe;
      m.stim = stim;
      Builder b(m);
      // A stim front end needs the extra slot for its stim control block.
      b.ReserveBlocks(stim ? 4 : 3);
      b.PhysicalChannels(port, slot, Numbered("elec", kChannelsPerFrontEnd, fe * kChannelsPerFrontEnd + 1), 0, 0.5f);
      std::vector<StreamSpec> streams = {
          {kStreamContinuous, 1, kChannelsPerFrontEnd, streams::kRaw, "Raw 30 kS/s", 0.25f, true},
          {kStreamContinuous, 30, kChannelsPerFrontEnd, streams::kHwStatus, "Hardware status", 1.0f, true},
      };
      // One segment stream per channel, each carrying a single signal tied to that channel.
      for (int c = 0; stim && c < kChannelsPerFrontEnd; ++c)
        streams.push_back({kStreamSegment, 1, 1, streams::kStim, "Stimulation waveform", 0.5f, true, 0, c});
      b.Streams(streams);
      b.Combo("Fast Settle Source", {"None", "Digital In 1", "Digital In 2"}, 0);
      b.Named("Fast Settle Duration", KivoFloat::Build(1.0f, 0.1f, 10.0f));
      b.Combo("ADC to Physical Units Selector", {"0.25 uV/bit", "0.125 uV/bit"}, 0);
      // Only the last front end, and only when there is more than one: with 3 front ends, fe 2
      // gets the flag, and with 1 none does.
      const bool fixedCorner = fe == options_.frontEnds - 1 && options_.frontEnds > 1;
      b.Combo("Hardware Filter High-Pass Corner", {"0.1 Hz", "0.3 Hz", "1 Hz"}, 1,
              fixedCorner ? kNotOffered : 0);
      b.Named("Impedance Cycle", KivoBool::Build(false));
      b.Named("Impedance Freq List", KivoWordArray::Build({250, 1000, 4000}, {1000, 0, 0, 0}));
      b.Named("Impedance Current List", KivoWordArray::Build({10, 20, 50}, {20, 0, 0, 0}));
      b.Named("Impedance Measurements", KivoFloatArray::Build(std::vector<float>{}));
      b.Named("Impedance Control", KivoWordArray::Build(std::vector<uint16_t>{}, {1, 2, 3, 0}));
      if (stim) {
        b.Named(kStimEnableName, KivoBool::Build(false));
        b.Named("Stim Trigger", KivoBool::Build(false));
        b.Named("Stim Scale", KivoFloat::Build(1.0f, 0.0f, 10.0f));
        b.Combo("Stim Source", {"Software", "Digital In"}, 0);
        b.Combo("Stim Type", {"Single", "Train"}, 0);
        b.Named("Stim Event Trigger Map", KivoWordArray::Build(std::vector<uint16_t>(16, 0)));
        b.Combo("Fast Settle Stim", {"Off", "On"}, 0);
        b.Named("Fast Settle Stim Duration", KivoFloat::Build(0.5f, 0.1f, 5.0f));
        if (stimRes) b.Combo("Stim Resolution", {"1 uA", "2 uA", "5 uA", "10 uA"}, 0);
        // Calibration: the timestamp property and five pages of 128 words.
        const uint32_t stamp = 1234567;
        // The timestamp property comes first, and the five pages follow it contiguously, so the
        // scope entry with count 6 covers first..first+5.
        const uint16_t first = b.Add(KivoWordArray::BuildFromWords32(&stamp, 1));
        for (int k = 0; k < 5; ++k) {
          // Each page opens with the stamp split into its low and high 16 bits.
          std::vector<uint16_t> page = {static_cast<uint16_t>(stamp), static_cast<uint16_t>(stamp >> 16)};
          // Word w of page k holds 1000 + 128k + w; page 1 word 0 is 1128.
          for (int w = 0; w < 128; ++w) page.push_back(static_cast<uint16_t>(1000 + 128 * k + w));
          b.Add(KivoWordArray::Build(page));
        }
        b.Scope("Stim Calibration", KivoWordArray::kTypeId, first, 6);
        // One empty word array per channel. Finish turns this range into the stim control block.
        m.stimControlFirst = b.Next();
        m.stimControlCount = kChannelsPerFrontEnd;
        for (int c = 0; c < kChannelsPerFrontEnd; ++c) b.Add(KivoWordArray::Build(std::vector<uint16_t>{}));
      }
      KivoModuleDesc::Fields f;
      // Each pair of modules takes consecutive codes: front end 0 gets 2 and its processing module
      // gets 3.
      f.locationCode = static_cast<uint16_t>(2 * fe + 2);
      f.version = "3.2.1";
      f.frontEndVersion = stim ? (stimRes ? "K71405 rev3 stim front end" : "K71300 rev2 stim front end")
                               : "K70200 rev1 front end";
      b.Finish(f);
    }
    {  // Its processing module.
      ModuleInfo& m = addModule(ProcessingModule(fe), kKindUndefined, "processing " + std::to_string(fe + 1));
      m.frontEnd = fe;
      Builder b(m);
      b.ReserveBlocks(4);
      b.PhysicalChannels(port, slot, Numbered("elec", kChannelsPerFrontEnd, fe * kChannelsPerFrontEnd + 1), 0, 1.0f);
      std::vector<StreamSpec> streams = {
          {kStreamContinuous, 30, kChannelsPerFrontEnd, streams::kLfp, "LFP 1 kS/s", 0.25f, true},
          {KIVO_STREAM_TYPE_FLOAT, 15, kChannelsPerFrontEnd, streams::kHiRes, "High resolution 2 kS/s", 0.25f, true},
          {KIVO_STREAM_TYPE_FLOAT, 1, kChannelsPerFrontEnd, streams::kHiFreq, "High frequency 30 kS/s", 0.25f, false},
          {kStreamContinuous, 15, kChannelsPerFrontEnd, streams::kEmg, "EMG 2 kS/s", 0.25f, false},
      };
      for (int c = 0; c < kChannelsPerFrontEnd; ++c)
        streams.push_back({kStreamSegment, 1, 1, streams::kSpike, "Spike waveform", 0.25f, true, 0, c});
      b.Streams(streams);
      // Adds the filter descriptors first, then a combo whose items carry their ids and select
      // item 1, the first real filter.
      auto filter = [&b](const std::string& name, const std::vector<std::string>& labels,
                         const std::vector<std::vector<SosSection>>& sections, const std::vector<float>& low,
                         const std::vector<float>& high) {
        std::vector<uint16_t> ids;
        for (size_t k = 0; k < labels.size(); ++k) ids.push_back(b.Add(FilterDesc(labels[k], low[k], high[k], sections[k])));
        const uint16_t combo = b.Combo(name, labels, 1, 0, ids);
        return combo;
      };
      // filters keeps the combo's id for each filter name, which FilterSelection returns.
      m.filters["LFP Filter"] = filter("LFP Filter", {"None", "150 Hz low-pass", "250 Hz low-pass"},
                                       {{}, kLowPass150, kLowPass250}, {0, 0, 0}, {0, 150, 250});
      m.filters["Spike Filter"] = filter("Spike Filter", {"None", "250 Hz high-pass", "750 Hz high-pass"},
                                         {{}, kHighPass250, kHighPass750}, {0, 250, 750}, {0, 0, 0});
      // One threshold pair per channel, collected into the threshold block by Finish.
      m.thresholdFirst = b.Next();
      m.thresholdCount = kChannelsPerFrontEnd;
      for (int c = 0; c < kChannelsPerFrontEnd; ++c) b.Add(KivoFloatArray::Build(std::vector<float>{-1000.0f, 1000.0f}));
      KivoModuleDesc::Fields f;
      f.locationCode = static_cast<uint16_t>(2 * fe + 3);
      f.version = "3.2.1";
      b.Finish(f);
    }
  }

  if (options_.analog) {
    ModuleInfo& m = addModule(kAnalogModule, kKindAnalog, "analog I/O");
    Builder b(m);
    b.ReserveBlocks(3);
    std::vector<std::string> labels = Numbered("Analog In ", 16);
    for (const auto& l : Numbered("Analog Out ", 4)) labels.push_back(l);
    // Twenty physical channels, with the 16 inputs first, so the 16-channel streams map their
    // signals onto the inputs only.
    b.PhysicalChannels(0, 0, labels, 0, 1.0f);
    b.Streams({{kStreamContinuous, 1, 16, streams::kAnalogRaw, "Analog 30 kS/s", 0.15259f, false},
               {kStreamContinuous, 30, 16, streams::kAnalogLfp, "Analog 1 kS/s", 0.15259f, true}});
    b.Named("Analog Output Gain", KivoFloat::Build(1.0f, 0.0f, 10.0f));
    KivoModuleDesc::Fields f;
    f.version = "2.0.0";
    b.Finish(f);
  }

  if (options_.digital) {
    ModuleInfo& m = addModule(kDigitalModule, kKindDigital, "digital I/O");
    Builder b(m);
    b.ReserveBlocks(3);
    b.PhysicalChannels(0, 0, {"Digital In", "Serial In"}, 0, 1.0f);
    b.Streams({{kStreamDigitalEvent, 1, 1, streams::kDigitalIn, "Digital events", 1.0f, true},
               // Not offered and streamless: listed nowhere, never sends.
               {kStreamContinuous, 0, 1, "serial", "Serial port", 1.0f, false, kNotOffered, 1}});
    b.Named("Capture Any Parallel Bit Change", KivoBool::Build(true));
    while (b.Next() < kDigitalOutputProperty) b.Add(KivoInt::Build(0, 0, 0xFFFF));  // per-line settings
    b.Named("Digital Output", KivoInt::Build(0, 0, 0xFFFFFFFFu));
    KivoModuleDesc::Fields f;
    f.version = "2.0.0";
    b.Finish(f);
  }

  if (options_.wireless) {
    ModuleInfo& m = addModule(kWirelessModule, kKindWireless, "link-32 wireless front end");
    Builder b(m);
    b.ReserveBlocks(3);
    // Its channels are not electrodes of the index (kind 2) and are left out of lists.
    b.PhysicalChannels(3, 3, Numbered("wl", kChannelsPerFrontEnd), 4, 1.0f);
    b.Streams({{kStreamContinuous, 1, kChannelsPerFrontEnd, streams::kRaw, "Wireless raw 30 kS/s", 0.25f, false}});
    b.Named("Implant Search Trigger", KivoBool::Build(false));
    b.Named("Implant Status", KivoWordArray::Build(std::vector<uint16_t>(32, 0)));
    b.Named("Transceiver Command", TransceiverCommandProperty::Build(0, nullptr, 0));
    KivoModuleDesc::Fields f;
    f.locationCode = static_cast<uint16_t>(2 * options_.wirelessSlot + 2);
    f.version = "1.1.0";
    f.frontEndVersion = "K72032 rev1 link-32";
    b.Finish(f);
  }

  // Filled only after every module exists, so lookups made during building would not find the
  // modules.
  for (size_t k = 0; k < modules_.size(); ++k) index_[modules_[k].id] = static_cast<int>(k);
  // The processor descriptor carries the module count, so it can only be written now.
  UpdateProcessorDesc();
}

void InstrumentModel::UpdateProcessorDesc() {
  // Fills the slot that module 0 reserved, then patches that one report through Changed.
  modules_[0].props[kProcessorDescProperty] =
      ProcessorDescPayload(static_cast<uint16_t>(ModuleCount()), options_.modelName, options_.serial);
  Changed(0, kProcessorDescProperty);
}

std::vector<uint8_t> InstrumentModel::ModuleIds() const {
  std::vector<uint8_t> ids;
  for (const auto& m : modules_) ids.push_back(m.id);
  return ids;
}

const ModuleInfo* InstrumentModel::Module(unsigned id) const {
  // A negative index entry marks an id with no module.
  if (id > 255 || index_[id] < 0) return nullptr;
  return &modules_[static_cast<size_t>(index_[id])];
}

ModuleInfo* InstrumentModel::Find(unsigned id) {
  return const_cast<ModuleInfo*>(static_cast<const InstrumentModel*>(this)->Module(id));
}

ModuleInfo* InstrumentModel::MutableModule(unsigned id) {
  ModuleInfo* m = Find(id);
  // Counts the module as changed before handing out the pointer, because edits made through it
  // reach no other update path.
  if (m) Changed(id);
  return m;
}

std::shared_ptr<const ModuleReports> InstrumentModel::Reports(unsigned module) const {
  const ModuleInfo* m = Module(module);
  if (!m) return nullptr;
  // A module's reports are built on first request and kept until Changed drops or patches them.
  std::shared_ptr<ModuleReports>& kept = reports_[module];
  if (!kept) {
    auto built = std::make_shared<ModuleReports>();
    built->offsets.reserve(m->props.size() + 1);
    built->offsets.push_back(0);
    // offsets has one entry more than props, and report i spans offsets[i]..offsets[i+1]: reports
    // of 20, 24 and 20 bytes give 0, 20, 44, 64.
    for (size_t id = 0; id < m->props.size(); ++id) {
      const Bytes packet = ConfigPacket(module, static_cast<unsigned>(id));
      built->bytes.insert(built->bytes.end(), packet.begin(), packet.end());
      built->offsets.push_back(static_cast<uint32_t>(built->bytes.size()));
    }
    built->bytes.shrink_to_fit();
    kept = std::move(built);
  }
  return kept;
}

void InstrumentModel::Changed(unsigned module, int id) {
  // Modules beyond versions_ are ignored. Otherwise both the module's counter and the kAllModules
  // counter rise.
  if (module >= versions_.size()) return;
  ++versions_[module];
  ++versions_[kAllModules];
  std::shared_ptr<ModuleReports>& kept = reports_[module];
  if (!kept) return;
  // A negative id or one past the cached reports drops the cache, so the next Reports call
  // rebuilds it, for example after properties are added.
  if (id < 0 || static_cast<size_t>(id) >= kept->Count()) {
    kept.reset();
    return;
  }
  // Answers still queued hold the reports: they keep theirs, the model takes a copy.
  if (kept.use_count() > 1) kept = std::make_shared<ModuleReports>(*kept);
  const Bytes packet = ConfigPacket(module, static_cast<unsigned>(id));
  ModuleReports& r = *kept;
  const size_t k = static_cast<size_t>(id);
  const size_t old = r.ReportBytes(k);
  const auto at = r.bytes.begin() + static_cast<long>(r.offsets[k]);
  // A report of the same length is overwritten in place and the offsets stay valid.
  if (packet.size() == old) {
    std::copy(packet.begin(), packet.end(), at);
    return;
  }
  // Otherwise the old bytes are replaced and every later offset moves: report 1 growing from 24 to
  // 28 bytes shifts them by 4, giving 0, 20, 48, 68.
  r.bytes.insert(r.bytes.erase(at, at + static_cast<long>(old)), packet.begin(), packet.end());
  const auto shift = static_cast<int64_t>(packet.size()) - static_cast<int64_t>(old);
  for (size_t j = k + 1; j < r.offsets.size(); ++j)
    r.offsets[j] = static_cast<uint32_t>(static_cast<int64_t>(r.offsets[j]) + shift);
}

size_t InstrumentModel::PropertyCount(unsigned module) const {
  const ModuleInfo* m = Module(module);
  return m ? m->props.size() : 0;
}

size_t InstrumentModel::TotalPropertyCount() const {
  size_t n = 0;
  for (const auto& m : modules_) n += m.props.size();
  return n;
}

const Bytes* InstrumentModel::Property(unsigned module, unsigned id) const {
  const ModuleInfo* m = Module(module);
  if (!m || id >= m->props.size()) return nullptr;
  return &m->props[id];
}

bool InstrumentModel::SetProperty(unsigned module, unsigned id, const Bytes& payload) {
  ModuleInfo* m = Find(module);
  // Payloads under 4 bytes are rejected and nothing changes.
  if (!m || id >= m->props.size() || payload.size() < 4) return false;
  m->props[id] = payload;
  Changed(module, static_cast<int>(id));
  // Keep the stream table in step with a rewritten stream descriptor.
  const KivoOutputStreamDesc desc(ByteView(payload.data(), payload.size()));
  for (auto& s : m->streams)
    if (s.descId == id && payload.size() >= 12) {
      s.period = desc.samplePeriod().value_or(s.period);
      // A missing count becomes 0, which StreamEnabled treats as disabled, and counts are capped
      // at the channels the stream was built with.
      s.channels = std::min<uint16_t>(desc.channelCount().value_or(0), s.builtChannels);
    }
  return true;
}

Bytes InstrumentModel::ConfigPacket(unsigned module, unsigned id, uint32_t time) const {
  const Bytes* p = Property(module, id);
  if (!p) return {};
  return BuildPropertyReport(static_cast<uint8_t>(module), static_cast<uint16_t>(id), time,
                             ByteView(p->data(), p->size()));
}

std::vector<Bytes> InstrumentModel::ConfigPackets(uint32_t time) const {
  std::vector<Bytes> out;
  out.reserve(TotalPropertyCount());
  for (const auto& m : modules_)
    for (size_t id = 0; id < m.props.size(); ++id) out.push_back(ConfigPacket(m.id, static_cast<unsigned>(id), time));
  return out;
}

std::vector<unsigned> InstrumentModel::Electrodes() const {
  std::vector<unsigned> out;
  for (const auto& m : modules_) {
    // Only microelectrode and analog modules contribute electrodes.
    if (m.kind != kKindMicroElectrodes && m.kind != kKindAnalog) continue;
    for (uint16_t k = 0; k < m.physicalCount; ++k) {
      const Bytes& d = m.props[m.physicalFirst + k];
      const KivoPhysicalChannelDesc desc(ByteView(d.data(), d.size()));
      const unsigned channel = desc.channel().value_or(0);
      if (m.kind == kKindAnalog) {
        // Analog outputs are recognised by "Out" in their label and left out. Inputs count up from
        // kAnalogElectrodeBase.
        if (desc.label().find("Out") == std::string::npos) out.push_back(kAnalogElectrodeBase + channel);
      } else {
        out.push_back(ElectrodeId(desc.port().value_or(0), desc.frontEnd().value_or(0), static_cast<int>(channel)));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int InstrumentModel::ElectrodeModule(unsigned electrode) const {
  // Analog electrodes cover only the 16 inputs above the base, and only when the analog module
  // exists.
  if (electrode >= kAnalogElectrodeBase)
    return options_.analog && electrode < kAnalogElectrodeBase + 16 ? kAnalogModule : -1;
  // Thirty-two electrodes per front end: electrode 70 maps to front end 2.
  const int fe = static_cast<int>(electrode / 32);
  return fe < options_.frontEnds ? FrontEndModule(fe) : -1;
}

const StreamInfo* InstrumentModel::FindStream(unsigned module, const std::string& name) const {
  const ModuleInfo* m = Module(module);
  if (!m) return nullptr;
  for (const auto& s : m->streams)
    if (s.name == name) return &s;
  return nullptr;
}

const StreamInfo* InstrumentModel::Stream(unsigned module, unsigned number) const {
  const ModuleInfo* m = Module(module);
  if (!m || number < 1 || number > m->streams.size()) return nullptr;
  return &m->streams[number - 1];
}

int InstrumentModel::NamedProperty(unsigned module, const std::string& name) const {
  const ModuleInfo* m = Module(module);
  if (!m) return -1;
  const auto it = m->named.find(name);
  return it == m->named.end() ? -1 : it->second;
}

int InstrumentModel::FilterSelection(unsigned module, const std::string& name) const {
  const ModuleInfo* m = Module(module);
  if (!m) return -1;
  const auto it = m->filters.find(name);
  return it == m->filters.end() ? -1 : it->second;
}

bool InstrumentModel::StreamEnabled(unsigned module, unsigned number) const {
  const StreamInfo* s = Stream(module, number);
  // Only the first channel's enable is read, and a stream with 0 channels always reads as
  // disabled.
  if (!s || s->channels == 0) return false;
  const Bytes* b = Property(module, s->firstEnable);
  if (!b) return false;
  const KivoBool enable(ByteView(b->data(), b->size()));
  return enable.HasType(KivoBool::kTypeId) && enable.IsTrue().value_or(false);
}

void InstrumentModel::SetStreamEnabled(unsigned module, unsigned number, bool enabled) {
  const StreamInfo* s = Stream(module, number);
  if (!s) return;
  // Each enable is written separately, so each one bumps the versions and patches its own report.
  for (uint16_t c = 0; c < s->channels; ++c) SetProperty(module, s->firstEnable + c, KivoBool::Build(enabled));
}

uint8_t InstrumentModel::AddSpareModule() {
  // The new id is one past the last module's id, capped at 254. If that id is taken, as on a
  // repeat call at 254, the existing id is returned and nothing is added.
  const uint8_t id = static_cast<uint8_t>(std::min(modules_.back().id + 1, 254));
  if (Module(id)) return id;
  modules_.emplace_back();
  ModuleInfo& m = modules_.back();
  m.id = id;
  m.kind = kKindUndefined;
  m.label = "spare module";
  Builder b(m);
  b.ReserveBlocks(1);
  b.Named("Spare Setting", KivoInt::Build(0, 0, 100));
  KivoModuleDesc::Fields f;
  f.version = "0.0.1";
  b.Finish(f);
  // Registered by hand, because Build's index pass has already run, then reported and counted in
  // the processor descriptor.
  index_[id] = static_cast<int>(modules_.size() - 1);
  Changed(id);
  UpdateProcessorDesc();
  return id;
}

bool InstrumentModel::ChangeStreamPeriod(unsigned module, unsigned number, uint8_t period) {
  const StreamInfo* s = Stream(module, number);
  if (!s) return false;
  const Bytes& stored = *Property(module, s->descId);
  PayloadCopy desc(ByteView(stored.data(), stored.size()));
  // The period sits at byte 5 of the descriptor. If the write fails, false is returned and nothing
  // is stored; otherwise SetProperty also updates the stream table.
  return desc.PutU8(5, period) && SetProperty(module, s->descId, desc.bytes());
}

bool InstrumentModel::ChangeStreamChannels(unsigned module, unsigned number, uint16_t channels) {
  const StreamInfo* s = Stream(module, number);
  // The channel count must be between 1 and the count the stream was built with.
  if (!s || channels == 0 || channels > s->builtChannels) return false;
  const Bytes& stored = *Property(module, s->descId);
  PayloadCopy desc(ByteView(stored.data(), stored.size()));
  // The channel count is the 16-bit field at byte 8, which SetProperty reads back into the stream
  // table.
  return desc.PutU16(8, channels) && SetProperty(module, s->descId, desc.bytes());
}

}  // namespace kivo::sim
