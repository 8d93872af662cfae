// A batch of per-electrode stimulation sequences, built from user input and sent one word
// array per sequence; sequences are addressed by their 0-based index in creation order.
#pragma once

#include <cstdint>
#include <vector>

#include "client/StimSeq.h"

class StimSeqManager {
 public:
  StimSeqManager() = default;
  virtual ~StimSeqManager() = default;

  // Appends a new empty sequence; answers its index (size - 1 after the append).
  unsigned AddNewSeq(unsigned electrode, unsigned period, unsigned repeats, StimActionType action);

  // Append a word to sequence `index`. An index that names no sequence changes nothing and
  // answers false.
  bool AddWordToSeq(unsigned index, unsigned length, unsigned ampl, bool pol, bool enable,
                    bool ampSelect, unsigned delay, bool fs);
  bool AddWordToSeq(unsigned index, const StimControlWord& word);

  // Appends the word to the most recently added sequence; nothing when there is none.
  void AddWordToTop(unsigned length, unsigned ampl, bool pol, bool enable, bool ampSelect,
                    unsigned delay, bool fs);

  // The sequence's word list (header first); empty when the index is out of range.
  std::vector<uint32_t> GetStimCmd(unsigned index) const;
  // The sequence's electrode; -1 when the index is out of range.
  int GetElec(unsigned index) const;
  // Electrodes of all sequences in sequence order, duplicates kept.
  std::vector<int> GetElecList() const;
  // Largest period * repeats over all sequences, in ticks; 0 when empty. Never below 0, so a
  // nonsensical negative period cannot produce a negative wait.
  int64_t GetMaxStimPeriod() const;

  unsigned Size() const { return static_cast<unsigned>(seqs_.size()); }
  void Clear() { seqs_.clear(); }
  const std::vector<StimSeq>& GetSeqs() const { return seqs_; }

 private:
  std::vector<StimSeq> seqs_;
};
