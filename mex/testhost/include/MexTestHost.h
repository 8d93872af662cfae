#pragma once
// The test host: stands in for MATLAB so that tests call the plug-in's mexFunction directly.
// It builds input arrays, calls the entry with the output slots a host gives (max(nlhs, 1)),
// collects the outputs, the raised error, the warnings and everything printed, and frees
// the arrays a call created but did not return, as a host does when the call ends.
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "mex.h"

namespace mexhost {

struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// ---- Inputs
Array Text(const std::string& text);
Array Double(double value);
Array Doubles(size_t rows, size_t cols, const std::vector<double>& columnMajor);
Array Row(const std::vector<double>& values);
Array Logical(bool value);
// A numeric array of any class, one row, the values converted to that class.
Array Numeric(mxClassID classId, const std::vector<double>& values);
// A 1x1 struct with the fields in the order given.
Array Struct(std::vector<std::pair<std::string, Array>> fields);
Array EmptyCell();

// ---- One call
struct Result {
  std::vector<Array> outputs;        // the host's slots, max(nlhs, 1) of them; null where unset
  bool raised = false;               // the call ended with mexErrMsgTxt
  std::string error;                 // its text
  std::string errorId;               // its identifier (empty when raised by mexErrMsgTxt)
  std::vector<std::string> warnings;  // mexWarnMsgTxt and mexWarnMsgIdAndTxt texts, in order
  std::vector<std::string> warningIds;  // the identifier of each warning ("" for mexWarnMsgTxt)
  std::vector<std::string> prints;    // one entry per mexPrintf call
  std::string Printed() const;        // everything printed, joined
  const mxArray* Out(size_t i) const { return i < outputs.size() ? outputs[i].get() : nullptr; }
};

// The plug-in's entry that Call calls. Linked with the plug-in, it is its mexFunction; a host
// that loads the plug-in as a library (the Windows stand-in host) sets the one it found, and
// null again before it unloads the plug-in.
using Entry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void SetEntry(Entry entry);

Result Call(int nlhs, const std::vector<const mxArray*>& inputs);
template <typename... A>
Result Call(int nlhs, const A&... inputs) {
  return Call(nlhs, std::vector<const mxArray*>{inputs.get()...});
}
// Convenience: every input given as text (the command and its string arguments).
Result CallTexts(int nlhs, const std::vector<std::string>& texts);

// Called with each text the plug-in prints, before it is recorded (null: none). A hook may
// throw, as a host does when it delivers a pending interrupt while the plug-in shows output.
void SetPrintHook(std::function<void(const std::string&)> hook);

// ---- The user's interrupt (Ctrl-C)
// What the test host throws to deliver an interrupt. Like a real host's it leaves through
// the plug-in's frames; unlike anything the plug-in throws it is no std::exception, and Call
// passes it on to the test (after freeing the call's arrays, as a host does).
struct Interrupt {};
// Makes an interrupt pending: the next mexEvalString delivers it by throwing Interrupt
// (once, as a host delivers one Ctrl-C once).
void PendInterrupt();
// How many times the plug-in called mexEvalString since the last PendInterrupt.
size_t EvalCalls();

// Runs the function registered with mexAtExit, as the host does before it unloads the
// plug-in (clear, exit); nothing when none is registered.
void Unload();
// Arrays alive in the host (inputs, outputs and everything not yet freed).
size_t LiveArrays();

// ---- Reading results
std::string ClassName(const mxArray* array);
size_t Rows(const mxArray* array);
size_t Cols(const mxArray* array);
// Every element converted to double, column-major (numeric, logical and char arrays).
std::vector<double> Values(const mxArray* array);
std::string TextOf(const mxArray* array);  // a char array's text; "" for anything else
std::vector<std::string> FieldNames(const mxArray* array);
const mxArray* Field(const mxArray* array, size_t index, const std::string& name);
const mxArray* CellAt(const mxArray* array, size_t index);

}  // namespace mexhost
