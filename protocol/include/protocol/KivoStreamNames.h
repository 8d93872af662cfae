#pragma once
// Short names of the output streams an instrument reports (the short name of each output
// stream descriptor). The system finds a module's stream by these names and nothing else.
namespace kivo {
namespace streams {

// Front-end module m of an electrode: raw samples, hardware status, stimulation waveforms.
inline constexpr char kRaw[] = "raw";
inline constexpr char kHwStatus[] = "HW Status";
inline constexpr char kStim[] = "stim";
// Its processing module m + 1: filtered and derived streams and spike waveforms.
inline constexpr char kLfp[] = "lfp";
inline constexpr char kHiRes[] = "hi-res";
inline constexpr char kHiFreq[] = "hifreq";
inline constexpr char kEmg[] = "emg";
inline constexpr char kSpike[] = "spk";
// The analog module's inputs.
inline constexpr char kAnalogRaw[] = "30ksps";
inline constexpr char kAnalogLfp[] = "1ksps";
// The digital module's event stream, registered under this name whatever its descriptor says.
inline constexpr char kDigitalIn[] = "digin";

}  // namespace streams
}  // namespace kivo
