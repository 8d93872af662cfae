// A stand-in for MATLAB on Windows: loads kivomex.mexw64 as MATLAB loads a MEX file and drives
// it through the stand-in libmx.dll/libmex.dll (the test host, mex/testhost). Run under Wine
// in a private namespace beside the simulator (kivosim --front-ends 2 --time-scale 0.1
// --spike-period 300):
//   stand_in_host script PLUGIN               commands against the simulator, values checked
//                                             against its formulas (sim/DataFormula.h)
//   stand_in_host cycles PLUGIN KIVOLIB_DLL   kivolib.dll and the plug-in loaded, used and
//                                             unloaded again and again
//   stand_in_host exit-open KIVOLIB_DLL       ends with kivolib.dll's connection open
// Exit status: 0 passed, 1 failed.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MexTestHost.h"
#include "sim/DataFormula.h"

using namespace mexhost;

namespace {

int gFailures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++gFailures;                                                           \
    }                                                                        \
  } while (0)

// A call that must not raise; a raise is reported with its text and counts as a failure.
#define CALL_OK(r)                                                                              \
  do {                                                                                          \
    if ((r).raised) {                                                                           \
      std::fprintf(stderr, "%s:%d: raised %s: %s\n", __FILE__, __LINE__, (r).errorId.c_str(),   \
                   (r).error.c_str());                                                          \
      ++gFailures;                                                                              \
    }                                                                                           \
  } while (0)

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename... A>
Result Kivomex(int nlhs, const A&... inputs) {
  return Call(nlhs, inputs...);
}

std::vector<double> Range(double first, double last) {
  std::vector<double> v;
  for (double x = first; x <= last; ++x) v.push_back(x);
  return v;
}

bool Eventually(const std::function<bool()>& pred, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) return true;
    Pause(20);
  }
  return pred();
}

// ---- Loading the plug-in as MATLAB does

struct Plugin {
  HMODULE module = nullptr;
};

Plugin LoadPlugin(const char* path) {
  Plugin p;
  p.module = ::LoadLibraryA(path);
  if (p.module == nullptr) {
    std::fprintf(stderr, "LoadLibrary(%s) failed: error %lu\n", path, static_cast<unsigned long>(::GetLastError()));
    ++gFailures;
    return p;
  }
  // What MATLAB asks first: the release that built the file and the matrix API it calls.
  using ApiVersion = void (*)(unsigned int*, unsigned int*);
  const auto version =
      reinterpret_cast<ApiVersion>(reinterpret_cast<void*>(::GetProcAddress(p.module, "mexfilerequiredapiversion")));
  CHECK(version != nullptr);
  if (version != nullptr) {
    unsigned int release = 0;
    unsigned int api = 0;
    version(&release, &api);
    CHECK(release == 0x2018au);
    CHECK(api == 0x07300000u);
  }
  const auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(::GetProcAddress(p.module, "mexFunction")));
  CHECK(entry != nullptr);
  SetEntry(entry);
  return p;
}

// Nothing of the process holds a Winsock reference: the host itself never started Winsock,
// so a cleanup finds it not started. Taken before a library is unloaded, it shows that its
// unload has no Winsock reference left to give back under the loader lock.
bool WinsockReleased() {
  if (::WSACleanup() == 0) {
    std::fprintf(stderr, "a Winsock reference is still held\n");
    return false;
  }
  return ::WSAGetLastError() == WSANOTINITIALISED;
}

// 'clear kivomex' as MATLAB does it: the exit handler, then the unload.
void UnloadPlugin(Plugin& p, const char* path) {
  Unload();
  SetEntry(nullptr);
  CHECK(WinsockReleased());
  if (p.module != nullptr) CHECK(::FreeLibrary(p.module));
  p.module = nullptr;
  // Nothing else holds the plug-in: it is gone from the process.
  const char* name = std::strrchr(path, '\\') ? std::strrchr(path, '\\') + 1 : path;
  name = std::strrchr(name, '/') ? std::strrchr(name, '/') + 1 : name;
  CHECK(::GetModuleHandleA(name) == nullptr);
}

bool Raised(const Result& r, const std::string& id, const std::string& text) {
  if (r.raised && r.errorId == id && r.error == text) return true;
  std::fprintf(stderr, "expected %s \"%s\", got %s %s \"%s\"\n", id.c_str(), text.c_str(),
               r.raised ? "raised" : "no error", r.errorId.c_str(), r.error.c_str());
  return false;
}

// ---- The script

// The simulator's integer sample of channel c of stream s of module m at tick t.
double Sample(unsigned m, unsigned s, unsigned c, uint32_t t) { return kivo::sim::SampleValue(m, s, c, t); }

void StartAndTime() {
  // Start-up with an address: the instrument's own (not the broadcast default).
  Result r = Kivomex(1, Text("addr"), Text("192.168.42.1"));
  CALL_OK(r);
  CHECK(ClassName(r.Out(0)) == "logical" && Values(r.Out(0)) == std::vector<double>{1});
  r = Kivomex(1, Text("time"));
  CALL_OK(r);
  CHECK(ClassName(r.Out(0)) == "double" && Rows(r.Out(0)) == 1 && Cols(r.Out(0)) == 1);
  const double t1 = Values(r.Out(0)).at(0);
  Pause(100);
  const double t2 = Values(Kivomex(1, Text("time")).Out(0)).at(0);
  CHECK(t1 > 0 && t2 > t1);
}

void Elec() {
  std::vector<double> all = Range(1, 64);
  for (double e : Range(10241, 10256)) all.push_back(e);
  Result r = Kivomex(1, Text("elec"), Text("all"));
  CALL_OK(r);
  CHECK(ClassName(r.Out(0)) == "double" && Values(r.Out(0)) == all);
  CHECK(Values(Kivomex(1, Text("elec"), Text("stim front end 2")).Out(0)) == Range(33, 64));
}

// Electrode 3 is channel 2 of module 1, electrode 40 channel 7 of module 3; "raw" is stream 1
// of each, one sample a tick, 0.25 uV a count.
void Cont() {
  Result r = Kivomex(2, Text("cont-adc"), Row({3, 40}), Double(10), Text("raw"));
  CALL_OK(r);
  CHECK(ClassName(r.Out(0)) == "double" && Rows(r.Out(0)) == 2 && Cols(r.Out(0)) == 300);
  CHECK(ClassName(r.Out(1)) == "uint32");
  const std::vector<double> d = Values(r.Out(0));
  const uint32_t t0 = static_cast<uint32_t>(Values(r.Out(1)).at(0));
  bool exact = d.size() == 600;
  for (uint32_t k = 0; exact && k < 300; ++k)
    exact = d[2 * k] == Sample(1, 1, 2, t0 + k) && d[2 * k + 1] == Sample(3, 1, 7, t0 + k);
  CHECK(exact);

  r = Kivomex(2, Text("cont"), Double(40), Double(10), Text("raw"));
  CALL_OK(r);
  const std::vector<double> s = Values(r.Out(0));
  const uint32_t ts = static_cast<uint32_t>(Values(r.Out(1)).at(0));
  CHECK(ts >= t0);
  exact = s.size() == 300;
  for (uint32_t k = 0; exact && k < 300; ++k) exact = s[k] == 0.25 * Sample(3, 1, 7, ts + k);
  CHECK(exact);
}

// Spikes of channel c on processing module m fire where (t + (131 m + 97 c) mod 300) mod 300
// is 0; the unit is c mod 5, the waveform stream 5 + c of module m (0.25 uV a count).
void Spike() {
  CALL_OK(Kivomex(0, Text("spike"), Row({1, 2, 40})));
  Pause(2500);
  const Result r = Kivomex(4, Text("spike"), Row({1, 2, 40}));
  CALL_OK(r);
  const std::vector<double> n = Values(r.Out(0));
  CHECK(n.size() == 3 && ClassName(r.Out(1)) == "cell");
  const unsigned modules[3] = {2, 2, 4};
  const unsigned channels[3] = {0, 1, 7};
  for (size_t i = 0; i < 3 && i < n.size(); ++i) {
    const unsigned m = modules[i];
    const unsigned c = channels[i];
    const std::vector<double> times = Values(CellAt(r.Out(1), i));
    const mxArray* waves = CellAt(r.Out(2), i);
    const std::vector<double> units = Values(CellAt(r.Out(3), i));
    const size_t count = static_cast<size_t>(n[i]);
    CHECK(count >= 2 && times.size() == count && units.size() == count);
    CHECK(Rows(waves) == times.size() && Cols(waves) == 52);
    const std::vector<double> w = Values(waves);
    bool exact = w.size() == times.size() * 52;
    for (size_t j = 0; exact && j < times.size(); ++j) {
      const uint32_t t = static_cast<uint32_t>(times[j]);
      exact = kivo::sim::SpikeAt(m, c, t, 300) && units[j] == c % 5;
      for (size_t k = 0; exact && k < 52; ++k)
        exact = w[j + times.size() * k] == 0.25 * kivo::sim::SegmentSample(m, 5 + c, t, static_cast<unsigned>(k));
    }
    CHECK(exact);
  }
}

void Signal() {
  Result r = Kivomex(1, Text("signal"), Double(3));
  CALL_OK(r);
  const std::vector<std::string> names = {"HW Status", "raw", "stim", "emg", "hi-res", "hifreq", "lfp", "spk"};
  std::vector<std::string> got;
  for (size_t i = 0; r.Out(0) != nullptr && i < Rows(r.Out(0)) * Cols(r.Out(0)); ++i)
    got.push_back(TextOf(CellAt(r.Out(0), i)));
  CHECK(got == names);
  r = Kivomex(1, Text("signal"), Row({3, 40}), Text("emg"));
  CHECK(ClassName(r.Out(0)) == "int32" && Values(r.Out(0)) == std::vector<double>({0, 0}));
  CALL_OK(Kivomex(0, Text("signal"), Row({3, 40}), Text("emg"), Double(1)));
  CHECK(Values(Kivomex(1, Text("signal"), Row({3, 40}), Text("emg")).Out(0)) == std::vector<double>({1, 1}));
  CALL_OK(Kivomex(0, Text("signal"), Row({3, 40}), Text("emg"), Row({0, 1})));
  CHECK(Values(Kivomex(1, Text("signal"), Row({3, 40}), Text("emg")).Out(0)) == std::vector<double>({0, 1}));
  CALL_OK(Kivomex(0, Text("signal"), Double(40), Text("emg"), Double(0)));
}

double StimEnable() {
  const Result r = Kivomex(1, Text("stim"), Text("enable"));
  return r.raised || Values(r.Out(0)).empty() ? -1 : Values(r.Out(0))[0];
}

// With the enable off, a string turns it on, and the plug-in's timer turns it off again after
// the longest train (300 ms) and 100 ms more.
void StimWithTimer() {
  CHECK(StimEnable() == 0);
  CALL_OK(Kivomex(0, Text("signal"), Row({4, 40}), Text("stim"), Double(1)));
  CALL_OK(Kivomex(0, Text("stimdata"), Row({4, 40})));
  const auto start = std::chrono::steady_clock::now();
  CALL_OK(Kivomex(0, Text("stim"), Text("Elect=4,40;TL=300,300;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0")));
  CHECK(StimEnable() == 1);
  // Each electrode's stimulation waveform comes back (each read empties the buffers).
  double got[2] = {0, 0};
  CHECK(Eventually([&] {
    const std::vector<double> n = Values(Kivomex(1, Text("stimdata"), Row({4, 40})).Out(0));
    for (size_t i = 0; i < 2 && i < n.size(); ++i) got[i] += n[i];
    return got[0] >= 1 && got[1] >= 1;
  }, 3000));
  CHECK(Eventually([] { return StimEnable() == 0; }, 3000));
  CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(400));
}

void Link() {
  const Result r = Kivomex(1, Text("link"));
  CALL_OK(r);
  const std::vector<std::string> fields = {"link", "connected", "lastPacketMs", "kernelDrops", "gaps", "missing",
                                           "clockResets", "configChanged", "failedSends", "lastSendError",
                                           "failedReceives", "lastReceiveError"};
  CHECK(ClassName(r.Out(0)) == "struct" && FieldNames(r.Out(0)) == fields);
  CHECK(TextOf(Field(r.Out(0), 0, "link")) == "udp");
  CHECK(ClassName(Field(r.Out(0), 0, "connected")) == "logical" &&
        Values(Field(r.Out(0), 0, "connected")) == std::vector<double>{1});
  CHECK(Values(Field(r.Out(0), 0, "failedSends")) == std::vector<double>{0});
}

// Errors leave mexFunction through the stand-in mexErrMsgIdAndTxt with their identifiers,
// and the plug-in goes on working after each.
void Errors() {
  CHECK(Raised(Kivomex(0, Text("nosuch")), "kivomex:usage", "kivomex command string 'nosuch' not recognized"));
  CHECK(Raised(Kivomex(0, Text("cont"), Double(99999), Double(100), Text("raw")), "kivomex:notFound",
               "electrode 99999 not found"));
  CHECK(Raised(Kivomex(0, Text("time"), Numeric(mxINT8_CLASS, {1})), "kivomex:badArgument",
               "all numeric inputs must be doubles"));
  CHECK(Raised(Kivomex(0, Text("stim"), Text("Elect=1;TL=100;Freq=200;Dur=0.2;amp=10;TD=0")), "kivomex:badArgument",
               "Invalid param: amp"));
  CHECK(StimEnable() == 0);
  CHECK(Values(Kivomex(1, Text("time")).Out(0)).at(0) > 0);
}

int Script(const char* pluginPath) {
  const size_t arraysBefore = LiveArrays();
  Plugin plugin = LoadPlugin(pluginPath);
  if (plugin.module == nullptr) return 1;
  StartAndTime();
  Pause(1500);  // the rings fill
  Elec();
  Cont();
  Spike();
  Signal();
  StimWithTimer();
  Link();
  Errors();
  CALL_OK(Kivomex(0, Text("close")));
  CALL_OK(Kivomex(0, Text("close")));  // a second close has nothing to do
  // Every array the calls made was returned to the host or freed by it.
  CHECK(LiveArrays() == arraysBefore);
  UnloadPlugin(plugin, pluginPath);
  return gFailures == 0 ? 0 : 1;
}

// ---- Load and unload cycles

template <typename F>
F Find(HMODULE module, const char* name) {
  const F f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (f == nullptr) {
    std::fprintf(stderr, "%s not found\n", name);
    ++gFailures;
  }
  return f;
}

// kivolib.dll: open, read, hand out memory and take it back, close, unload.
void KivolibCycle(const char* path) {
  HMODULE lib = ::LoadLibraryA(path);
  CHECK(lib != nullptr);
  if (lib == nullptr) return;
  const auto open = Find<int (*)(const char*)>(lib, "kv_open_addr");
  const auto time = Find<uint32_t (*)(void)>(lib, "kv_time");
  const auto desc = Find<void* (*)(int, const char*, int)>(lib, "kv_filter_get_desc");
  const auto release = Find<void (*)(void*)>(lib, "kv_free");
  const auto close = Find<int (*)(void)>(lib, "kv_close");
  if (open && time && desc && release && close) {
    CHECK(open("192.168.42.1") == 0);
    CHECK(time() > 0);
    void* record = desc(0, "lfp", 1);
    CHECK(record != nullptr);
    release(record);
    release(nullptr);
    CHECK(close() == 0);
  }
  CHECK(WinsockReleased());
  CHECK(::FreeLibrary(lib));
  CHECK(::GetModuleHandleA("kivolib.dll") == nullptr);
}

// kivolib.dll unloaded with its connection still open: the connection keeps it loaded and
// running (nothing of it closes under the loader lock); loaded again, the program finds the
// connection open, closes it, and the library unloads.
void KivolibLeftOpen(const char* path) {
  HMODULE lib = ::LoadLibraryA(path);
  CHECK(lib != nullptr);
  if (lib == nullptr) return;
  const auto open = Find<int (*)(const char*)>(lib, "kv_open_addr");
  if (open != nullptr) CHECK(open("192.168.42.1") == 0);
  CHECK(::FreeLibrary(lib));
  CHECK(::GetModuleHandleA("kivolib.dll") == lib);
  lib = ::LoadLibraryA(path);
  const auto time = Find<uint32_t (*)(void)>(lib, "kv_time");
  const auto close = Find<int (*)(void)>(lib, "kv_close");
  if (time && close) {
    const uint32_t t1 = time();
    Pause(100);
    CHECK(t1 > 0 && time() > t1);  // still receiving
    CHECK(close() == 0);
  }
  CHECK(WinsockReleased());
  CHECK(::FreeLibrary(lib));
  CHECK(::GetModuleHandleA("kivolib.dll") == nullptr);
}

// The plug-in: started, then unloaded with the connection open (the exit handler closes it)
// or after a 'close'.
void PluginCycle(const char* path, bool closeFirst) {
  Plugin plugin = LoadPlugin(path);
  if (plugin.module == nullptr) return;
  CALL_OK(Kivomex(1, Text("addr"), Text("192.168.42.1")));
  CHECK(Values(Kivomex(1, Text("time")).Out(0)).at(0) > 0);
  if (closeFirst) CALL_OK(Kivomex(0, Text("close")));
  UnloadPlugin(plugin, path);
}

// A program that ends with its connection open: kivolib.dll's static objects close it while
// the process ends, under the loader lock, where Winsock must not be cleaned up (the test
// reads Wine's Winsock trace for it).
int ExitOpen(const char* kivolibPath) {
  HMODULE lib = ::LoadLibraryA(kivolibPath);
  CHECK(lib != nullptr);
  if (lib == nullptr) return 1;
  const auto open = Find<int (*)(const char*)>(lib, "kv_open_addr");
  if (open != nullptr) CHECK(open("192.168.42.1") == 0);
  return gFailures == 0 ? 0 : 1;
}

int Cycles(const char* pluginPath, const char* kivolibPath) {
  for (int k = 0; k < 3; ++k) {
    KivolibCycle(kivolibPath);
    KivolibLeftOpen(kivolibPath);
    PluginCycle(pluginPath, k % 2 == 0);
    PluginCycle(pluginPath, k % 2 != 0);
    if (gFailures != 0) break;
  }
  return gFailures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "script" && argc == 3) {
    status = Script(argv[2]);
  } else if (mode == "cycles" && argc == 4) {
    status = Cycles(argv[2], argv[3]);
  } else if (mode == "exit-open" && argc == 3) {
    status = ExitOpen(argv[2]);
  } else {
    std::fprintf(stderr, "usage: stand_in_host script PLUGIN | cycles PLUGIN KIVOLIB_DLL | exit-open KIVOLIB_DLL\n");
    return 2;
  }
  std::printf("%s\n", status == 0 ? "PASSED" : "FAILED");
  return status;
}
