// Parses a stimulation parameter string ("Elect=1,2;Freq=200,200;...") into one biphasic
// pulse train per electrode, validates the trains and builds each train's stimulator words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/BiPhasePulseTrain.h"

class StimParamManager {
 public:
  // Stores the text and parses it at once; a null text is taken as empty.
  explicit StimParamManager(const char* text);
  virtual ~StimParamManager() = default;

  // True when there are no trains or every train is valid.
  bool IsValid() const;
  // Validity of train i; false for an index out of range. A train whose period, pulse
  // count or amplitude steps do not fit their fields in the words is not valid.
  bool CheckEntry(unsigned i) const;

  unsigned Size() const { return static_cast<unsigned>(trains_.size()); }
  // The first key of the text that the parser does not know ("" when it knows them all).
  // Such a text is refused whole: nothing of it is sent.
  const std::string& UnknownKey() const { return unknownKey_; }
  // Why the text would deliver no stimulation at all, though its trains may be valid: it
  // holds no train, a key gives more or fewer values than there are trains (that statement
  // would be skipped), no electrode is named, or no amplitude is given (every train at 0).
  // Empty when none of these holds. Such a text is refused before anything is sent.
  std::string WhyNothingWouldStimulate() const;

  // Per-train queries. An index out of range answers -1 (GetElecID), 0 (the numeric ones)
  // or an empty list.
  int GetElecID(unsigned i) const;  // electrode - 1
  std::vector<int> GetElecList() const;
  uint32_t GetTAVUControlWord(unsigned i) const;
  std::vector<uint32_t> GetStimCmd(unsigned i) const;
  int GetPeriod(unsigned i) const;       // (int)(1 / frequency * 1000), ms
  int GetTrainLength(unsigned i) const;  // (int) train length, us
  int GetMaxTrainLength() const;         // largest (int) train length, us; 0 for none

  const std::string& GetCmdStr() const { return cmdStr_; }
  const std::vector<BiPhasePulseTrain>& GetTrains() const { return trains_; }

 private:
  void ProcCmdStr();
  void ApplyStatement(const std::string& key, const std::vector<std::string>& values);

  std::string cmdStr_;
  double interPhaseGap_;  // the fixed gap between the phases, microseconds
  std::vector<BiPhasePulseTrain> trains_;
  std::string unknownKey_;
  std::string mismatchedKey_;  // the first statement skipped for its number of values
  size_t mismatchedCount_ = 0;
  bool namesElectrodes_ = false;
  bool givesAmplitude_ = false;
};
