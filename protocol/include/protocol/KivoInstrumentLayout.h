#pragma once
// How an instrument numbers its modules, front-end channels and electrodes, and the model
// and part names that change how the system reads them.
#include <cstddef>
#include <cstdint>

namespace kivo {

// Module 0 is the processor's own module; its property 5 is the processor descriptor.
constexpr uint8_t kProcessorModule = 0;
constexpr uint16_t kProcessorDescProperty = 5;
// The analog inputs and outputs, and the digital inputs and outputs.
constexpr uint8_t kAnalogModule = 33;
constexpr uint8_t kDigitalModule = 34;
// The digital output word: a KivoInt of the digital module.
constexpr uint16_t kDigitalOutputProperty = 53;

// Front-end electrodes are (port x 4 + front end) x 32 + channel; analog inputs are
// 10240 + channel. A stream carries at most the channels of one front end.
constexpr unsigned kChannelsPerFrontEnd = 32;
constexpr unsigned kFrontEndsPerPort = 4;
constexpr unsigned kFirstAnalogElectrode = 10240;
// The channel of an electrode within its front end (its low five bits).
constexpr unsigned FrontEndChannel(unsigned electrode) { return electrode % kChannelsPerFrontEnd; }

// Processors whose model name contains this number their two halves of front-end
// locations the other way round.
inline constexpr char kSwappedLocationsModel[] = "Tolva";
// Micro-electrode modules whose label contains this drive stimulation.
inline constexpr char kStimModuleLabelPart[] = "stim";
// Front-end versions containing one of these part numbers have a stimulation resolution
// setting.
inline constexpr const char* kStimResFrontEndParts[] = {"K71405", "K71408"};

}  // namespace kivo
