/*
 * Keeps an ordered list of stimulation sequences, each addressed by the index AddNewSeq hands
 * back. Per-index calls past the end answer false, an empty command or -1 instead of failing.
 * AddWordToTop extends the most recently created sequence and does nothing before the first one
 * exists.
 */
#include "client/StimSeqManager.h"

#include <algorithm>

unsigned StimSeqManager::AddNewSeq(unsigned electrode, unsigned period, unsigned repeats,
                                   StimActionType action) {
  // The sequence holds 32-bit signed fields; the conversion keeps the bit pattern.
  seqs_.emplace_back(static_cast<int>(electrode), static_cast<int>(period),
                     static_cast<int>(repeats), action);
  // The index is the new sequence's position, and it stays valid here because AddNewSeq only
  // appends.
  return static_cast<unsigned>(seqs_.size() - 1);
}

bool StimSeqManager::AddWordToSeq(unsigned index, unsigned length, unsigned ampl, bool pol,
                                  bool enable, bool ampSelect, unsigned delay, bool fs) {
  // The word is built here and forwarded, so the bounds check on index lives in one overload.
  return AddWordToSeq(index, StimControlWord(length, ampl, pol, enable, ampSelect, delay, fs));
}

bool StimSeqManager::AddWordToSeq(unsigned index, const StimControlWord& word) {
  if (index >= seqs_.size()) return false;
  seqs_[index].AddWord(word);
  return true;
}

void StimSeqManager::AddWordToTop(unsigned length, unsigned ampl, bool pol, bool enable,
                                  bool ampSelect, unsigned delay, bool fs) {
  if (seqs_.empty()) return;
  seqs_.back().AddWord(StimControlWord(length, ampl, pol, enable, ampSelect, delay, fs));
}

std::vector<uint32_t> StimSeqManager::GetStimCmd(unsigned index) const {
  if (index >= seqs_.size()) return {};
  return seqs_[index].GetStimCmd();
}

int StimSeqManager::GetElec(unsigned index) const {
  if (index >= seqs_.size()) return -1;
  return seqs_[index].GetElec();
}

std::vector<int> StimSeqManager::GetElecList() const {
  std::vector<int> list;
  list.reserve(seqs_.size());
  for (const StimSeq& s : seqs_) list.push_back(s.GetElec());
  return list;
}

int64_t StimSeqManager::GetMaxStimPeriod() const {
  int64_t longest = 0;
  // Starting at 0 makes an empty manager answer 0 and keeps a negative length from winning; an
  // unsigned above INT_MAX becomes a negative int here. For example, period 1000 with 3 repeats
  // gives 3000.
  for (const StimSeq& s : seqs_) longest = std::max(longest, s.GetTrainLength());
  return longest;
}
