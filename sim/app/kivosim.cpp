// kivosim: the Tavu instrument simulator as a program. See --help and sim/README.md.
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/Sockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/Simulator.h"

using namespace kivo::sim;
using Clock = std::chrono::steady_clock;

namespace {

// Set by the signal handler and read by the main loop once per pass. A pass waits at most 50 ms,
// so a stop is noticed within about that time.
std::atomic<bool> gStop{false};
void OnSignal(int) { gStop = true; }

const char* kHelp = R"(usage: kivosim [options]

Simulates a Tavu instrument on the network: answers configuration requests and writes on
UDP port 2047 and sends its configuration answers and data streams to port 2046 of a
destination, at the instrument's real rates (see sim/README.md for the data formulas).

Instrument:
  --front-ends N          wired front ends, 0..16, 32 channels each (default 16)
  --stim-front-ends N     the first N front ends can stimulate (default 2)
  --no-analog             leave out the analog module 33
  --no-digital            leave out the digital module 34
  --no-wireless           leave out the "link-32" wireless front end (module 35)
  --wireless-slot N       front-end location index of the wireless front end (default 0)
  --model NAME            processor model name (default "Tavu 512"; "Tolva" swaps locations)
  --serial TEXT           processor serial number text
  --executive-version V   executive version text of module 0
  --enable NAME           enable every stream with this short name (e.g. hifreq, emg, 30ksps)
  --disable NAME          disable every stream with this short name (e.g. spk, hi-res)
  --spike-period TICKS    ticks between spikes of one channel (default 3000 = 10/s; 0 none)
  --signals KIND          pattern (default: the exact test formulas of sim/README.md) or
                          neural (waves, noise and spikes that look like recordings)
  --digital-period TICKS  ticks between digital events (default 3000; 0 none)

Network:
  --bind ADDR             address of the configuration port, and the one it sends from
                          (default every address; sends then leave from the system's choice)
  --config-port PORT      UDP configuration port (default 2047)
  --dest ADDR             destination of everything sent (default 192.168.42.255, broadcast)
  --data-port PORT        destination port (default 2046)
  --max-datagram BYTES    largest datagram (default 1440; whole packets only)
  --no-udp                no UDP (TCP packet server only)
  --tcp                   also run the packet server (TCP 2047 configuration, 2046 data)
  --server ADDR           packet server address (default 192.168.42.1)
  --operator ADDR         a Lorvel operator at ADDR, TCP port 2047 (repeatable); it also
                          answers on the UDP configuration port. With --tcp and no
                          --operator, one operator runs at 192.168.42.130.
  --udp-operator ID        an operator with this id (129..254) on UDP only (repeatable):
                          at its own address, the destination's network with last octet
                          ID (192.168.42.ID; 127.0.0.ID with --dest 127.0.0.1), port 2047,
                          answering what is sent there or broadcast, from there; where
                          that address cannot be had, on the configuration port
  --no-operators          no operators at all

Timing:
  --time-scale X          instrument clock speed against real time (default 1; 0.1 = tenth)
  --start-time TICKS      instrument time at start (default 0)
  --write-delay MS        delay before a write is reported back (default 0)
  --impedance-delay MS    impedance cycle start to measurements (default 500)
  --transceiver-delay MS  transceiver status and command answers (default 50)
  --operator-delay MS     a requested recording status to its outcome (default 100)
  --answer-delay ID:MS    operator ID's trial descriptor answers (to requests and writes)
                          leave MS late (repeatable; default: at once)

Faults and control:
  --at SECONDS:COMMAND    run a control command at that time after start (repeatable)
  --control-port PORT     accept control commands as UDP datagrams on 127.0.0.1:PORT
                          (the answer goes back to the sender); also read from standard
                          input when it is a terminal
  Commands: drop MODULE STREAM COUNT | repeat MODULE STREAM COUNT |
            error LEVEL NUMBER ORIGIN1 ORIGIN2 ORIGIN3 TEXT |
            malformed size0|size1|size2|truncated-continuous|truncated-segment|absurd|future |
            add-module | period MODULE STREAM TICKS | channels MODULE STREAM N (the
            stream re-described with N channels, 1 up to those it has, and its packets
            with them) | reset-clock | silent on|off | writes on|off | enable NAME |
            disable NAME | tcp-reset (the packet server resets its clients' connections
            mid-packet) | restart-operator ID (the TCP operator's application restarts:
            its connections close, it accepts new ones) | stats | help
  Faults of one property's writes and echoes, on UDP and TCP alike. PROPERTY is MODULE ID,
  or stim-enable for the global stimulation enable (module 0's "Stim Enable"):
            drop-writes PROPERTY N     the next N writes are lost on the way: not applied,
                                       not echoed, counted as dropped (stats); 0 none
            drop-writes-for PROPERTY MS  every write of the next MS milliseconds is lost
            repeat-echoes PROPERTY MS  each echo arrives once more MS later: the same
                                       bytes, its time stamp included; 0 off
            delay-echoes PROPERTY MS   each echo leaves MS late, with the time stamp of
                                       when it was made; 0 off
            jitter-echoes PROPERTY|all MS  each echo leaves a further 0 to MS late, drawn
                                       for every echo (they overtake each other); all:
                                       every property's (one's own jitter wins); 0 off
            get PROPERTY               the instrument's value now (Bool, Int, Float; other
                                       types as "bytes" and the payload in hex)
            count-writes PROPERTY      the writes of it that reached the instrument so far
                                       (dropped ones included)
            e.g. --at 2:"drop-writes stim-enable 3" --at 2:"repeat-echoes stim-enable 200"

Output:
  --measure SECONDS       run that long, print packets sent per second against the nominal
                          rate each second and a summary, then exit (--at commands and the
                          control port work during the run)
  --status SECONDS        print a status line every SECONDS (default 0: none)
  --help                  this text
)";

// Settings beyond Simulator::Options: stream short names to enable or disable before start, timed
// commands as (seconds, command) pairs, the control port (0 none), and measure and status periods
// in seconds (0 none).
struct Args {
  Simulator::Options sim;
  std::vector<std::string> enable, disable;
  std::vector<std::pair<double, std::string>> at;
  int controlPort = 0;
  double measure = 0;
  double status = 0;
  bool noOperators = false;
};

// Walks argv once; each option is a flag or takes the next argument as its value. The first error
// prints a message and returns false, and --help prints and exits with 0. Numbers are parsed as
// doubles and cast, so "--front-ends 2.7" gives 2. Only --udp-operator, --answer-delay and
// --time-scale are range-checked.
bool ParseArgs(int argc, char** argv, Args& a) {
  auto& o = a.sim;
  auto& io = o.instrument;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    // Advances i past the value, so the for loop does not read it as an option.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "kivosim: " << k << " needs a value\n";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    auto num = [&](double& out) {
      if (!next(v)) return false;
      char* end = nullptr;
      out = std::strtod(v.c_str(), &end);
      // The whole value must be a number: end at the start means no digits, and a nonzero *end
      // means trailing text, so "10ms" is rejected.
      if (end == v.c_str() || *end) {
        std::cerr << "kivosim: " << k << ": not a number: " << v << "\n";
        return false;
      }
      return true;
    };
    double d = 0;
    if (k == "--help" || k == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (k == "--front-ends") { if (!num(d)) return false; io.model.frontEnds = static_cast<int>(d);
    } else if (k == "--stim-front-ends") { if (!num(d)) return false; io.model.stimFrontEnds = static_cast<int>(d);
    } else if (k == "--no-analog") { io.model.analog = false;
    } else if (k == "--no-digital") { io.model.digital = false;
    } else if (k == "--no-wireless") { io.model.wireless = false;
    } else if (k == "--wireless-slot") { if (!num(d)) return false; io.model.wirelessSlot = static_cast<int>(d);
    } else if (k == "--model") { if (!next(io.model.modelName)) return false;
    } else if (k == "--serial") { if (!next(io.model.serial)) return false;
    } else if (k == "--executive-version") { if (!next(io.model.executiveVersion)) return false;
    } else if (k == "--enable") { if (!next(v)) return false; a.enable.push_back(v);
    } else if (k == "--disable") { if (!next(v)) return false; a.disable.push_back(v);
    } else if (k == "--signals") { if (!next(v) || (v != "pattern" && v != "neural")) return false; io.data.neural = v == "neural";
    } else if (k == "--spike-period") { if (!num(d)) return false; io.data.spikePeriod = static_cast<uint32_t>(d);
    } else if (k == "--digital-period") { if (!num(d)) return false; io.data.digitalPeriod = static_cast<uint32_t>(d);
    } else if (k == "--bind") { if (!next(o.bindAddress)) return false;
    } else if (k == "--config-port") { if (!num(d)) return false; o.configPort = static_cast<uint16_t>(d);
    } else if (k == "--dest") { if (!next(o.destination)) return false;
    } else if (k == "--data-port") { if (!num(d)) return false; o.dataPort = static_cast<uint16_t>(d);
    } else if (k == "--max-datagram") { if (!num(d)) return false; o.maxDatagram = static_cast<size_t>(d);
    } else if (k == "--no-udp") { o.udp = false;
    } else if (k == "--tcp") { o.tcp = true;
    } else if (k == "--server") { if (!next(o.serverAddress)) return false;
    } else if (k == "--operator") { if (!next(v)) return false; o.operatorAddresses.push_back(v);
    } else if (k == "--udp-operator") {
      if (!num(d)) return false;
      // Operator ids are limited to 129..254, the range the help gives, before the cast to
      // uint8_t.
      if (d < 129 || d > 254) {
        std::cerr << "kivosim: --udp-operator wants an id from 129 to 254\n";
        return false;
      }
      io.operators.push_back(static_cast<uint8_t>(d));
    } else if (k == "--no-operators") { a.noOperators = true;
    } else if (k == "--time-scale") { if (!num(d)) return false; o.timeScale = d;
    } else if (k == "--start-time") { if (!num(d)) return false; o.startTime = static_cast<uint32_t>(d);
    } else if (k == "--write-delay") { if (!num(d)) return false; io.writeDelay = std::chrono::milliseconds(static_cast<long>(d));
    } else if (k == "--impedance-delay") { if (!num(d)) return false; io.impedanceDelay = std::chrono::milliseconds(static_cast<long>(d));
    } else if (k == "--transceiver-delay") { if (!num(d)) return false; io.transceiverDelay = std::chrono::milliseconds(static_cast<long>(d));
    } else if (k == "--operator-delay") { if (!num(d)) return false; io.operatorDelay = std::chrono::milliseconds(static_cast<long>(d));
    } else if (k == "--answer-delay") {
      if (!next(v)) return false;
      unsigned id = 0;
      long ms = -1;
      char tail = 0;
      // Exactly two fields must convert. Trailing text fills tail and makes the count 3, so
      // "130:50" passes and "130:50x" fails. ms starts at -1 so a missing number also fails the ms
      // < 0 test.
      if (std::sscanf(v.c_str(), "%u:%ld%c", &id, &ms, &tail) != 2 || id < 129 || id > 254 || ms < 0) {
        std::cerr << "kivosim: --answer-delay wants ID:MS, an operator id from 129 to 254 and milliseconds\n";
        return false;
      }
      io.answerDelays.push_back({static_cast<uint8_t>(id), std::chrono::milliseconds(ms)});
    } else if (k == "--at") {
      if (!next(v)) return false;
      // Splits at the first colon, so the command itself may contain colons. atof gives 0 for
      // unreadable seconds, which runs the command at the first pass.
      const auto colon = v.find(':');
      if (colon == std::string::npos) {
        std::cerr << "kivosim: --at wants SECONDS:COMMAND\n";
        return false;
      }
      a.at.push_back({std::atof(v.substr(0, colon).c_str()), v.substr(colon + 1)});
    } else if (k == "--control-port") { if (!num(d)) return false; a.controlPort = static_cast<int>(d);
    } else if (k == "--measure") { if (!num(d)) return false; a.measure = d;
    } else if (k == "--status") { if (!num(d)) return false; a.status = d;
    } else {
      std::cerr << "kivosim: unknown option " << k << " (see --help)\n";
      return false;
    }
  }
  // Checked once all options are read, so the default value also passes through here.
  if (o.timeScale <= 0 || o.timeScale > 100) {
    std::cerr << "kivosim: --time-scale must be above 0 and at most 100\n";
    return false;
  }
  // --no-operators wins wherever it appears and clears both TCP and UDP operators. Otherwise --tcp
  // with no --operator adds the default operator address.
  if (a.noOperators) {
    o.operatorAddresses.clear();
    o.instrument.operators.clear();
  }
  else if (o.tcp && o.operatorAddresses.empty()) o.operatorAddresses.push_back("192.168.42.130");
  return true;
}

// Matches the short name against every stream of every module, so one name can switch several
// streams. Refresh then lets the generator take up the new set.
void SetStreams(Simulator& sim, const std::string& name, bool on) {
  sim.WithInstrument([&](Instrument& inst) {
    InstrumentModel& m = inst.Model();
    for (uint8_t id : m.ModuleIds())
      for (const auto& s : m.Module(id)->streams)
        if (s.name == name) m.SetStreamEnabled(id, s.number, on);
    inst.Generator().Refresh();
  });
}

// One line of counters; the writes pairs give received and dropped counts for all writes, for
// stim-enable writes and for switch-offs.
std::string StatsLine(Simulator& sim) {
  const Simulator::Stats s = sim.GetStats();
  std::ostringstream out;
  out << "time " << s.time << " data packets " << s.dataPackets << " config packets " << s.configPackets
      << " datagrams " << s.datagrams << " send errors " << s.sendErrors << " nominal/s "
      << static_cast<uint64_t>(s.nominalPacketsPerSecond) << " tcp clients " << s.tcpConfigClients << "+"
      << s.tcpDataClients << " operator clients " << s.operatorClients << " skipped ticks " << s.skippedTicks << " skip stalls " << s.skipStalls
      << " writes " << s.writes.all.received << " dropped " << s.writes.all.dropped << " stim-enable writes "
      << s.writes.stimEnable.received << " dropped " << s.writes.stimEnable.dropped << " switch-offs "
      << s.writes.stimOff.received << " dropped " << s.writes.stimOff.dropped;
  return out.str();
}

struct PropertyName {
  uint8_t module;
  uint16_t id;
};

// The property a command names: MODULE ID, or stim-enable for the global stimulation enable.
std::optional<PropertyName> ReadProperty(Simulator& sim, std::istream& in) {
  // "stim-enable" resolves to the processor module and the id the simulator reports. Otherwise the
  // first word must be wholly a number (the eof test rejects "3x"), the id is read next, and both
  // are range-checked so the casts below keep their values.
  std::string word;
  if (!(in >> word)) return std::nullopt;
  if (word == "stim-enable") return PropertyName{kivo::kProcessorModule, sim.GlobalStimEnable()};
  std::istringstream moduleText(word);
  unsigned module = 0, id = 0;
  if (!(moduleText >> module) || !moduleText.eof() || !(in >> id) || module > 0xFF || id > 0xFFFF)
    return std::nullopt;
  return PropertyName{static_cast<uint8_t>(module), static_cast<uint16_t>(id)};
}

// A stored payload as `get` answers it: the value of a Bool, Int or Float, else the bytes.
std::string ValueText(const Bytes& payload) {
  // Every typed view is decoded, but only the one matching the stored type id is used. A matching
  // type whose value fails to decode falls back to hex, so payload 01 ff gives "bytes 01 ff".
  const kivo::ByteView view(payload.data(), payload.size());
  std::ostringstream out;
  const auto type = kivo::KivoProperty(view).type();
  const auto bool_ = kivo::KivoBool(view).value();
  const auto int_ = kivo::KivoInt(view).value();
  const auto float_ = kivo::KivoFloat(view).value();
  if (type == kivo::KivoBool::kTypeId && bool_) {
    // Printed through unsigned so the value shows as a number rather than a character.
    out << unsigned{*bool_};
  } else if (type == kivo::KivoInt::kTypeId && int_) {
    out << *int_;
  } else if (type == kivo::KivoFloat::kTypeId && float_) {
    out << *float_;
  } else {
    out << "bytes" << std::hex << std::setfill('0');
    for (const uint8_t b : payload) out << ' ' << std::setw(2) << unsigned{b};
  }
  return out.str();
}

// The commands about one property: its write and echo faults, and its value. Empty for
// another command.
std::string ExecuteProperty(Simulator& sim, const std::string& cmd, std::istream& in) {
  using Ms = std::chrono::milliseconds;
  // Pairs each property command with the argument its usage line names. Any other command returns
  // "" so that Execute reports it as unknown.
  const std::pair<const char*, const char*> usages[] = {
      {"drop-writes", "N"}, {"drop-writes-for", "MS"}, {"repeat-echoes", "MS"}, {"delay-echoes", "MS"},
      {"jitter-echoes", "MS"}, {"get", ""}, {"count-writes", ""}};
  const auto usage = std::find_if(std::begin(usages), std::end(usages), [&](const auto& u) { return cmd == u.first; });
  if (usage == std::end(usages)) return "";
  // After skipping spaces, a word starting with 'a' is taken as an attempt at "all": property
  // words start with a digit or 's'. Anything else beginning with 'a' gets the usage line.
  if (cmd == "jitter-echoes" && in.peek() != EOF && (in >> std::ws).peek() == 'a') {
    std::string all;
    long long ms = -1;
    if ((in >> all) && all == "all" && (in >> ms) && ms >= 0 && ms <= 0xFFFFFFFFLL) {
      sim.JitterAllEchoes(std::chrono::milliseconds(ms));
      return "ok";
    }
    return "usage: jitter-echoes MODULE ID|stim-enable|all MS";
  }
  const std::optional<PropertyName> p = ReadProperty(sim, in);
  long long number = 0;
  // get and count-writes take no number. The others need 0 to 0xFFFFFFFF, checked before the cast
  // to unsigned.
  const bool counted = cmd == "get" || cmd == "count-writes" || ((in >> number) && number >= 0 && number <= 0xFFFFFFFFLL);
  // "drop-writes" gives "usage: drop-writes MODULE ID|stim-enable N"; get's empty hint adds no
  // trailing space.
  if (!p || !counted) return "usage: " + cmd + " MODULE ID|stim-enable" + (*usage->second ? " " : "") + usage->second;
  const auto n = static_cast<unsigned>(number);
  if (cmd == "get") {
    const std::optional<Bytes> value = sim.PropertyValue(p->module, p->id);
    return value ? ValueText(*value) : "no such property";
  }
  if (cmd == "count-writes") {
    // Existence is checked through PropertyValue first, so an unknown property gets "no such
    // property" rather than a count of 0.
    if (!sim.PropertyValue(p->module, p->id)) return "no such property";
    return std::to_string(sim.WritesTo(p->module, p->id));
  }
  // Each Simulator setter reports whether the property exists, and that decides the answer.
  bool known = false;
  if (cmd == "drop-writes") known = sim.DropWrites(p->module, p->id, n);
  if (cmd == "drop-writes-for") known = sim.DropWritesFor(p->module, p->id, Ms(n));
  if (cmd == "repeat-echoes") known = sim.RepeatEchoes(p->module, p->id, Ms(n));
  if (cmd == "delay-echoes") known = sim.DelayEchoes(p->module, p->id, Ms(n));
  if (cmd == "jitter-echoes") known = sim.JitterEchoes(p->module, p->id, Ms(n));
  return known ? "ok" : "no such property";
}

// Runs one command line from --at, the control port or the terminal and returns the answer text; a
// blank line gives "". Commands are tried in order, and the property commands come last through
// ExecuteProperty.
std::string Execute(Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return "";
  // Module and stream numbers are read as unsigned and narrowed by the cast to uint8_t, so 300
  // becomes 44.
  unsigned a = 0, b = 0, c = 0;
  if (cmd == "drop" || cmd == "repeat") {
    if (!(in >> a >> b >> c)) return "usage: " + cmd + " MODULE STREAM COUNT";
    if (cmd == "drop") sim.DropPackets(static_cast<uint8_t>(a), static_cast<uint8_t>(b), c);
    else sim.RepeatPackets(static_cast<uint8_t>(a), static_cast<uint8_t>(b), c);
    return "ok";
  }
  if (cmd == "error") {
    unsigned level = 0, number = 0, o1 = 0, o2 = 0, o3 = 0;
    if (!(in >> level >> number >> o1 >> o2 >> o3)) return "usage: error LEVEL NUMBER O1 O2 O3 TEXT";
    std::string text;
    // The rest of the line after the spaces is the text; it may contain spaces or be empty.
    std::getline(in >> std::ws, text);
    sim.QueueError(level, number, static_cast<uint8_t>(o1), static_cast<uint8_t>(o2), static_cast<uint8_t>(o3), text);
    return "ok";
  }
  if (cmd == "malformed") {
    std::string kind;
    in >> kind;
    const std::pair<const char*, Malformed> kinds[] = {
        {"size0", Malformed::Size0}, {"size1", Malformed::Size1}, {"size2", Malformed::Size2},
        {"truncated-continuous", Malformed::TruncatedContinuous},
        {"truncated-segment", Malformed::TruncatedSegment}, {"absurd", Malformed::AbsurdDescriptor},
        {"future", Malformed::FutureTime}};
    // A missing or unknown kind matches no name and gets the usage line.
    for (const auto& [name, k] : kinds)
      if (kind == name) {
        sim.SendMalformed(k);
        return "ok";
      }
    return "usage: malformed size0|size1|size2|truncated-continuous|truncated-segment|absurd|future";
  }
  // The answer carries the id of the module just added.
  if (cmd == "add-module") return "added module " + std::to_string(sim.AddModule());
  if (cmd == "period") {
    if (!(in >> a >> b >> c)) return "usage: period MODULE STREAM TICKS";
    // A false result from the simulator is answered as "no such stream".
    return sim.ChangeStreamPeriod(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c))
               ? "ok" : "no such stream";
  }
  if (cmd == "channels") {
    if (!(in >> a >> b >> c)) return "usage: channels MODULE STREAM N";
    // N is checked against 0xFFFF before the cast, so a count too large is reported instead of
    // wrapping.
    return c <= 0xFFFF && sim.ChangeStreamChannels(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                                   static_cast<uint16_t>(c))
               ? "ok" : "no such stream or channel count";
  }
  if (cmd == "restart-operator") {
    // Ids above 255 are rejected rather than narrowed.
    if (!(in >> a) || a > 255) return "usage: restart-operator ID";
    sim.RestartOperator(static_cast<uint8_t>(a));
    return "ok";
  }
  if (cmd == "reset-clock") {
    sim.ResetClock();
    return "ok";
  }
  // silent and writes share one parser: the word must be exactly "on" or "off".
  if (cmd == "silent" || cmd == "writes") {
    std::string v;
    in >> v;
    if (v != "on" && v != "off") return "usage: " + cmd + " on|off";
    if (cmd == "silent") sim.SetSilent(v == "on");
    else sim.SetAnswerWrites(v == "on");
    return "ok";
  }
  if (cmd == "enable" || cmd == "disable") {
    std::string name;
    if (!(in >> name)) return "usage: " + cmd + " NAME";
    SetStreams(sim, name, cmd == "enable");
    return "ok";
  }
  if (cmd == "tcp-reset") {
    sim.ResetTcpClients();
    return "ok";
  }
  if (cmd == "stats") return StatsLine(sim);
  if (cmd == "help")
    return "commands: drop repeat error malformed add-module period channels reset-clock silent writes enable disable "
           "tcp-reset restart-operator drop-writes drop-writes-for repeat-echoes delay-echoes jitter-echoes get count-writes "
           "stats";
  // Reached only when no command above matched; an empty answer means it is not a property command
  // either.
  if (std::string answer = ExecuteProperty(sim, cmd, in); !answer.empty()) return answer;
  return "unknown command: " + cmd;
}

// A UDP socket bound to loopback only, so only local processes can send commands. It is left
// blocking, and main reads it only after Poll reports input.
int OpenControl(int port) {
#ifdef _WIN32
  const int fd = Platform::ToFd(::socket(AF_INET, SOCK_DGRAM, 0));
#else
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(Platform::ToSocket(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Platform::CloseSocket(fd);
    return -1;
  }
  return fd;
}

// --measure: a line per second (packets sent against the nominal rate), then a summary.
class Measurement {
 public:
  // Prints the column header, takes the baseline counters and resets the longest burst, so the
  // first line covers only its own second.
  Measurement(Simulator& sim, double seconds) : sim_(sim), seconds_(seconds) {
    std::printf("%6s %12s %12s %7s %12s %10s\n", "second", "packets/s", "nominal/s", "ratio", "datagrams/s", "burst ms");
    std::fflush(stdout);
    prev_ = sim_.GetStats();
    sim_.ResetMaxBurst();
    start_ = last_ = Clock::now();
  }

  // When the next line is due.
  Clock::time_point Next() const { return last_ + std::chrono::seconds(1); }
  // Prints the line that is due, if any; false once the measured time is over.
  bool Poll() {
    // Once the measured time is over every call returns false, which ends the main loop.
    if (Over()) return false;
    if (Clock::now() < Next()) return true;
    const Simulator::Stats s = sim_.GetStats();
    const auto now = Clock::now();  // after the stats: they count up to here
    sim_.ResetMaxBurst();
    const double dt = std::chrono::duration<double>(now - last_).count();
    // Divides by the time that really passed, since a poll can wake a little after the line was
    // due.
    const double rate = static_cast<double>(s.dataPackets - prev_.dataPackets) / dt;
    // With no nominal rate the ratio is shown as 0.
    const double ratio = s.nominalPacketsPerSecond > 0 ? rate / s.nominalPacketsPerSecond : 0;
    // Divides by 30 ticks per millisecond, consistent with the help's 3000 ticks for 10 per
    // second: 90 ticks print as 3.00 ms.
    const double burstMs = static_cast<double>(s.maxBurstTicks) / 30.0;
    std::printf("%6d %12.0f %12.0f %7.3f %12.0f %10.2f\n", ++lines_, rate, s.nominalPacketsPerSecond, ratio,
                static_cast<double>(s.datagrams - prev_.datagrams) / dt, burstMs);
    std::fflush(stdout);
    maxBurstMs_ = std::max(maxBurstMs_, burstMs);
    // worst_ starts at 1e9 so the first ratio replaces it; the summary prints 0 when no line was
    // printed.
    worst_ = std::min(worst_, ratio);
    prev_ = s;
    last_ = now;
    return !Over();
  }

  void Summary() {
    const Simulator::Stats s = sim_.GetStats();
    // Uses the time of the last printed line rather than now, so the summary covers only the
    // seconds the lines report.
    const double total = std::chrono::duration<double>(last_ - start_).count();
    // The max guards against dividing by zero when no line was printed.
    const double rate = static_cast<double>(s.dataPackets) / std::max(total, 1e-9);
    std::printf("summary: %.1f s, %.0f packets/s against nominal %.0f (ratio %.3f, worst second %.3f), "
                "longest burst %.2f ms, skipped ticks %llu, send errors %llu\n",
                total, rate, s.nominalPacketsPerSecond, rate / std::max(s.nominalPacketsPerSecond, 1.0),
                lines_ > 0 ? worst_ : 0.0, maxBurstMs_, static_cast<unsigned long long>(s.skippedTicks),
                static_cast<unsigned long long>(s.sendErrors));
    // Where the ticks were skipped (instrument times, as the receiver's gaps show them): the
    // receiver's own losses are the ones outside these.
    if (s.skipStalls > 0) {
      std::printf("skipped: %llu stalls, at (instrument time +ticks):", static_cast<unsigned long long>(s.skipStalls));
      for (const auto& [first, ticks] : s.skippedRanges)
        std::printf(" %llu+%llu", static_cast<unsigned long long>(first), static_cast<unsigned long long>(ticks));
      // skippedRanges can hold fewer entries than skipStalls counts; only those held are listed.
      if (s.skipStalls > s.skippedRanges.size()) std::printf(" ... (the first %zu listed)", s.skippedRanges.size());
      std::printf("\n");
    } else {
      std::printf("skipped: none (every tick was sent)\n");
    }
    std::fflush(stdout);
  }

 private:
  // last_ moves only when a line is printed, so this counts printed seconds. The 1 ms slack lets a
  // 3-second run end after its third line even if the elapsed time falls just short of 3.
  bool Over() const { return std::chrono::duration<double>(last_ - start_).count() >= seconds_ - 1e-3; }

  Simulator& sim_;
  double seconds_;
  Simulator::Stats prev_;
  Clock::time_point start_, last_;
  double maxBurstMs_ = 0, worst_ = 1e9;
  int lines_ = 0;
};

}  // namespace

// Exits with 2 on bad options and 1 when the simulator cannot start; otherwise it runs until a
// signal, end of terminal input or the end of --measure.
int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) return 2;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  Simulator sim(args.sim);
  // Enables run before disables, so a name given to both ends up disabled. Both happen before
  // Start.
  for (const auto& n : args.enable) SetStreams(sim, n, true);
  for (const auto& n : args.disable) SetStreams(sim, n, false);
  std::string error;
  if (!sim.Start(&error)) {
    std::cerr << "kivosim: " << error << "\n";
    return 1;
  }
  const auto& o = args.sim;
  std::cerr << "kivosim: " << o.instrument.model.frontEnds << " front ends";
  if (o.udp)
    std::cerr << ", UDP " << (o.bindAddress.empty() ? "*" : o.bindAddress) << ":" << o.configPort << " -> "
              << o.destination << ":" << o.dataPort;
  if (o.tcp) std::cerr << ", packet server " << o.serverAddress << ":" << o.serverConfigPort << "/" << o.serverDataPort;
  for (const auto& a : o.operatorAddresses) std::cerr << ", operator " << a << ":" << o.operatorPort;
  std::cerr << "\n";

  // Declared before the control socket is opened, so it outlives it: the socket is closed before
  // main returns.
  Platform::SocketLibrary library;  // the control port's socket
  const int control = args.controlPort > 0 ? OpenControl(args.controlPort) : -1;
  if (args.controlPort > 0 && control < 0) std::cerr << "kivosim: control port " << args.controlPort << " unavailable\n";
#ifdef _WIN32
  // On Windows standard input is not polled.
  const bool terminal = false;  // commands come through the control port only
#else
  const bool terminal = isatty(STDIN_FILENO);
#endif
  // Sorts by time, then by command text, so commands due at the same second run alphabetically
  // rather than in command-line order.
  std::sort(args.at.begin(), args.at.end());
  size_t nextAt = 0;
  const auto start = Clock::now();
  auto nextStatus = start;
  // A measured run takes faults and commands like any other, and ends after its time.
  std::optional<Measurement> measurement;
  if (args.measure > 0) measurement.emplace(sim, args.measure);
  while (!gStop) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    // Runs every command now due, several in one pass if they piled up. Each answer goes to
    // standard error.
    while (nextAt < args.at.size() && args.at[nextAt].first <= t) {
      std::cerr << "kivosim: " << args.at[nextAt].second << ": " << Execute(sim, args.at[nextAt].second) << "\n";
      ++nextAt;
    }
    if (args.status > 0 && Clock::now() >= nextStatus) {
      std::cerr << "kivosim: " << StatsLine(sim) << "\n";
      // The next status time advances by a fixed step from the start, not from now, so the lines
      // keep their cadence.
      nextStatus += std::chrono::milliseconds(static_cast<long>(args.status * 1000));
    }
    // Poll prints any line that is due; false ends the loop so the summary follows.
    if (measurement && !measurement->Poll()) break;
    int timeoutMs = 50;
    if (measurement) {
      const auto untilLine = std::chrono::duration_cast<std::chrono::milliseconds>(measurement->Next() - Clock::now());
      // Shortens the wait so the loop wakes 1 ms after the next line is due, between 0 and 50 ms.
      timeoutMs = static_cast<int>(std::clamp<long>(untilLine.count() + 1, 0, 50));
    }
    Platform::PollFd fds[2];
    size_t n = 0;
    if (control >= 0) fds[n++] = {Platform::ToSocket(control), POLLIN, 0};
#ifndef _WIN32
    if (terminal) fds[n++] = {STDIN_FILENO, POLLIN, 0};
#endif
    // On timeout or error the pass ends, so timed commands and status lines are still checked at
    // least every 50 ms.
    if (Platform::Poll(fds, n, timeoutMs) <= 0) continue;
    for (size_t k = 0; k < n; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      if (control >= 0 && fds[k].fd == Platform::ToSocket(control)) {
        char buf[1024];
        sockaddr_in from{};
        Platform::SockLen fromLen = sizeof from;
        // Reads one datagram into at most 1023 bytes and answers to the address it came from, so
        // any local sender gets its own reply.
        const auto got = ::recvfrom(Platform::ToSocket(control), buf, sizeof buf - 1, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got <= 0) continue;
        const std::string reply = Execute(sim, std::string(buf, static_cast<size_t>(got))) + "\n";
        ::sendto(Platform::ToSocket(control), reply.data(), static_cast<Platform::IoLength>(reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), fromLen);
      } else {
        std::string line;
        // End of terminal input stops the program as a signal would.
        if (!std::getline(std::cin, line)) {
          gStop = true;
          break;
        }
        // std::endl flushes, so each answer appears at once.
        std::cout << Execute(sim, line) << std::endl;
      }
    }
  }
  // The summary also prints after a stop by signal, covering the lines printed so far.
  if (measurement) measurement->Summary();
  if (control >= 0) Platform::CloseSocket(control);
  // The simulator stops last, after the control socket is closed.
  sim.Stop();
  return 0;
}
