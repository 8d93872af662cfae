// Parsing of stimulation parameter strings and the per-train queries that need no word
// arithmetic (validation and the words themselves are in StimParamWords.cpp).
#include "client/StimParamManager.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "client/StimArith.h"
#include "protocol/Diagnostics.h"

namespace {

// Cuts s at every sep. An empty stretch between two separators is an empty piece; a
// trailing separator adds nothing; an empty string gives no pieces.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < s.size()) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return pieces;
}

bool IsSpace(char c) {  // the C locale's white space, independent of the host's locale
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipSpace(const std::string& s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The decimal integer prefix of a value (leading white space and one sign allowed), 0 when
// there is none. Values beyond 32 bits saturate to INT_MIN / INT_MAX.
int32_t ParseInteger(const std::string& s) {
  size_t i = SkipSpace(s, 0);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t magnitude = 0;
  constexpr int64_t kCap = int64_t{1} << 32;  // beyond every int32 magnitude
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    magnitude = std::min(kCap, magnitude * 10 + (s[i] - '0'));
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The decimal floating-point prefix of a value: [space][sign]digits[.digits][e[sign]digits],
// 0 when there is none. Read independently of the host's locale. A magnitude too large for
// a double gives an infinity, one too small gives zero (the train is then refused by the
// validation, or holds zero).
double ParseNumber(const std::string& s) {
  size_t i = SkipSpace(s, 0);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t begin = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  const size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return 0.0;
  size_t end = i;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    bool expNegative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) expNegative = s[j++] == '-';
    const size_t expBegin = j;
    for (; j < s.size() && IsDigit(s[j]); ++j) {
      exponent = std::min<int64_t>(1000000000, exponent * 10 + (s[j] - '0'));
    }
    if (j > expBegin) {
      end = j;
      if (expNegative) exponent = -exponent;
    } else {
      exponent = 0;
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(s.data() + begin, s.data() + end, value,
                                      std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the position of the first significant
    // digit and the exponent.
    int64_t decimalExponent = 0;
    size_t k = begin;
    while (k < point && s[k] == '0') ++k;
    if (k < point) {
      decimalExponent = static_cast<int64_t>(point - k) - 1;
    } else {
      k = point + 1;
      while (k < end && s[k] == '0') ++k;
      decimalExponent = -static_cast<int64_t>(k - point);
    }
    value = decimalExponent + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

StimParamManager::StimParamManager(const char* text)
    : cmdStr_(text != nullptr ? text : ""), interPhaseGap_(StimArith::kInterPhaseGap) {
  ProcCmdStr();
}

void StimParamManager::ProcCmdStr() {
  std::string text;
  text.reserve(cmdStr_.size());
  for (char c : cmdStr_) {
    if (c != ' ') text.push_back(c);  // only the blank goes; other white space stays
  }
  bool countFixed = false;
  size_t count = 0;
  for (const std::string& statement : Split(text, ';')) {
    const std::vector<std::string> parts = Split(statement, '=');
    if (parts.size() < 2) continue;
    const std::vector<std::string> values = Split(parts[1], ',');
    if (!countFixed) {
      if (values.empty()) continue;
      count = values.size();
      countFixed = true;
      trains_.assign(count, BiPhasePulseTrain());
    }
    if (values.size() != count) {  // a statement for another number of trains
      if (mismatchedKey_.empty()) {
        mismatchedKey_ = parts[0];
        mismatchedCount_ = values.size();
      }
      continue;
    }
    ApplyStatement(parts[0], values);
  }
}

void StimParamManager::ApplyStatement(const std::string& key,
                                      const std::vector<std::string>& values) {
  for (size_t k = 0; k < values.size(); ++k) {
    BiPhasePulseTrain& t = trains_[k];
    const std::string& v = values[k];
    if (key == "Elect") {
      t.electrode = ParseInteger(v);
      namesElectrodes_ = true;
    } else if (key == "Freq") {
      t.frequency = ParseNumber(v);
    } else if (key == "TL") {
      t.trainLength = ParseNumber(v) * 1000;
    } else if (key == "CathDur") {
      t.cathodicDuration = ParseNumber(v) * 1000;
    } else if (key == "AnodDur") {
      t.anodicDuration = ParseNumber(v) * 1000;
    } else if (key == "CathAmp") {
      t.cathodicAmplitude = ParseNumber(v);
      givesAmplitude_ = true;
    } else if (key == "AnodAmp") {
      t.anodicAmplitude = ParseNumber(v);
      givesAmplitude_ = true;
    } else if (key == "Dur") {
      t.cathodicDuration = t.anodicDuration = ParseNumber(v) * 1000;
    } else if (key == "Amp") {
      t.cathodicAmplitude = t.anodicAmplitude = ParseNumber(v);
      givesAmplitude_ = true;
    } else if (key == "TD") {
      t.trainDelay = ParseNumber(v) * 1000;
    } else if (key == "FS") {
      t.fastSettle = ParseNumber(v) * 1000;
    } else if (key == "PL") {
      t.polarity = ParseInteger(v) != 0 ? 1 : 0;
    } else {
      kivo::Log(kivo::LogLevel::Warning, kivo::LogStream::Err, "Invalid param: %s\n", key.c_str());
      if (unknownKey_.empty()) unknownKey_ = key;
    }
  }
}

std::string StimParamManager::WhyNothingWouldStimulate() const {
  if (trains_.empty()) return "the stimulation string holds no train (for example Elect=1;TL=100;Freq=200;Dur=0.2;Amp=10;TD=0)";
  if (!mismatchedKey_.empty()) {
    return "key " + mismatchedKey_ + " has " + std::to_string(mismatchedCount_) + " value(s) for " +
           std::to_string(trains_.size()) + " electrode(s): each key takes one value per electrode";
  }
  if (!namesElectrodes_) return "the stimulation string names no electrode (Elect)";
  if (!givesAmplitude_) return "the stimulation string gives no amplitude (Amp, or CathAmp and AnodAmp)";
  return {};
}

bool StimParamManager::IsValid() const {
  for (unsigned i = 0; i < Size(); ++i) {
    if (!CheckEntry(i)) return false;
  }
  return true;
}

int StimParamManager::GetElecID(unsigned i) const {
  if (i >= trains_.size()) return -1;
  // In unsigned arithmetic so that the lowest electrode number cannot overflow.
  return static_cast<int>(static_cast<uint32_t>(trains_[i].electrode) - 1u);
}

std::vector<int> StimParamManager::GetElecList() const {
  std::vector<int> list;
  list.reserve(trains_.size());
  for (unsigned i = 0; i < Size(); ++i) list.push_back(GetElecID(i));
  return list;
}

int StimParamManager::GetPeriod(unsigned i) const {
  if (i >= trains_.size()) return 0;
  return StimArith::TruncToInt(1.0 / trains_[i].frequency * 1000.0);
}

int StimParamManager::GetTrainLength(unsigned i) const {
  if (i >= trains_.size()) return 0;
  return StimArith::TruncToInt(trains_[i].trainLength);
}

int StimParamManager::GetMaxTrainLength() const {
  int longest = 0;
  for (unsigned i = 0; i < Size(); ++i) longest = std::max(longest, GetTrainLength(i));
  return longest;
}
