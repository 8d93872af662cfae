#pragma once
// What the data and configuration commands share: reading lists of numbers from their
// inputs, building the common outputs, and the confirmed writes that end the command with
// its message when the instrument does not echo the new value.
#include <cstdint>
#include <string>
#include <vector>

#include "kivomex/MexApi.h"
#include "protocol/ByteView.h"

namespace KivoMexFcn {

// The numbers of a values list: a row or a column vector whole (the same list either way);
// of a matrix, as many leading elements as it has columns. A char input gives its character
// codes; any other input gives no numbers. Electrodes go through ElectrodeNumbers instead.
std::vector<double> ListNumbers(const mxArray* input);
// How many numbers ListNumbers reads from the input.
size_t ListLength(const mxArray* input);
// Every element of a numeric input, column-major (char inputs give their codes).
std::vector<double> AllNumbers(const mxArray* input);
// The electrode numbers of a list input: a vector (a scalar, a row, a column or empty) of
// whole finite numbers. A matrix of more than one row and column is refused with its size,
// a fraction, NaN or Inf with the number (kivomex:badArgument): a probe map or a
// miscomputed number never acts on other electrodes than the user meant.
std::vector<double> ElectrodeNumbers(const mxArray* input);
// The number of a one-electrode input: one whole finite number, refused otherwise
// (kivomex:badArgument, with the size or the number).
double ElectrodeNumber(const mxArray* input);
// The numbers of a list that goes with electrodes (thresholds): a vector, refused as a
// matrix with its size; `what` names it in the message.
std::vector<double> VectorNumbers(const mxArray* input, const char* what);
// A duration in milliseconds: a finite number above 0, else kivomex:badArgument naming
// `what` ("duration", "fast settle duration") and the value.
double DurationMs(const mxArray* input, const char* what);
// An instrument time: a double (truncated, wrapped to 32 bits) or the uint32 scalar a command
// returned (kivomex('cont') gives t0 as uint32).
uint32_t InstrumentTimeOf(const mxArray* input);
// Where a command takes an instrument time: a double or a uint32 scalar; anything else is
// refused with the command's usage line (kivomex:badArgument).
void RequireTime(const mxArray* input, const char* message);
// The electrode ids (number - 1) of a list input (ElectrodeNumbers), in order; raises
// "electrode %d not found" with the number given for the first one the instrument does not
// have.
std::vector<unsigned> KnownElectrodeIds(const mxArray* input);
// mxGetScalar, but 0 for an input without elements.
double ScalarOf(const mxArray* input);

// Where a command takes numbers: refuses any input that is not a double array (a char, a
// struct) with the command's `message` (kivomex:badArgument), so that a text is never read
// as its character codes.
void RequireNumbers(const mxArray* input, const char* message);
// The electrode id of a one-electrode input (ElectrodeNumber); raises "electrode %d not
// found" (kivomex:notFound) with the number given when the instrument does not have it.
unsigned KnownElectrodeId(const mxArray* input);
// The identifier of the failure kivolib has just reported (kv_last_error()), `fallback`
// when it reported none.
const char* LibFailureId(const char* fallback);

// A 1 x n double row, an n x 1 double column.
mxArray* DoubleRow(const std::vector<double>& values);
mxArray* DoubleColumn(const std::vector<double>& values);
// A 1 x n cell array of strings.
mxArray* StringRow(const std::vector<std::string>& texts);
// A 1x1 int32.
mxArray* Int32Scalar(int32_t value);

// Confirmed writes through a short-lived KivoSendAndRecv (the connection's client and
// cache, 1000 ms; SendBool is in kivomex/Handlers.h). SendComboBox writes a copy of the
// stored selection property `stored` with its selection replaced and raises "failed to set
// selection" when the echo does not come or carries another selection.
// A confirmed write of a whole property payload; true when the echo came (the payload then
// holds it).
bool SendProperty(std::vector<uint8_t>& payload, unsigned module, unsigned propertyId);
void SendComboBox(kivo::ByteView stored, uint16_t selection, unsigned module, unsigned propertyId);

}  // namespace KivoMexFcn
