// The test host's arrays and host services (see MexTestHost.h). Arrays are plain heap
// objects: numeric, logical and char data as bytes in column-major order, cells and structs
// as owned child pointers (struct element i, field f at i * fields + f).
#include "MexTestHost.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

// The test host's array. The shape is held twice: rows and cols for arithmetic, and dims so that
// mxGetDimensions can return a pointer into the array. NewArray sets both together and nothing
// changes them afterwards; mxAddField grows only children and fields. Cells and structs get no
// bytes because ElementBytes gives 0, so every byte reader treats them as holding no data.
struct mxArray {
  mxClassID classId = mxDOUBLE_CLASS;
  size_t rows = 0;
  size_t cols = 0;
  mwSize dims[2] = {0, 0};
  std::vector<unsigned char> bytes;  // numeric, logical and char data
  std::vector<mxArray*> children;    // cell elements or struct field values (owned)
  std::vector<std::string> fields;   // struct field names, in order
  // True while a cell or struct slot holds the array. Call never frees such an array as a
  // temporary, and mxDestroyArray clears the flag on each child before destroying it.
  bool owned = false;                // held by a cell or struct
};

namespace mexhost {
namespace {

// The host's raise: leaves mexFunction by an exception that only Call catches.
struct HostError {
  // For mexErrMsgTxt the id is empty. Call copies both text and id into the Result.
  std::string text;
  std::string id;
};

// Every array created and not yet destroyed. mxDestroyArray requires membership, so destroying
// twice fails through Check, and LiveArrays reports the count.
std::set<mxArray*>& Live() {
  static std::set<mxArray*> live;
  return live;
}
// Null outside Call, so arrays made by the test itself, such as inputs, are never freed by Call.
std::vector<mxArray*>* gCreatedInCall = nullptr;  // arrays made during the running call
// Null outside a call: the warning functions then drop their text, and mexPrintf reaches only the
// print hook.
Result* gCurrent = nullptr;                       // the running call's record
// The last function passed to mexAtExit; a later registration replaces it.
void (*gAtExit)(void) = nullptr;
std::function<void(const std::string&)> gPrintHook;  // see SetPrintHook
// Set by PendInterrupt and cleared by the next mexEvalString, which throws Interrupt. As a result,
// one interrupt is delivered per PendInterrupt.
bool gInterruptPending = false;
size_t gEvalCalls = 0;
// Set at every Call and never cleared. Until the first Call it holds the default id, and
// RequireCallThread lets any thread through.
std::thread::id gCallThread;                      // the thread of the latest call
#if defined(KIVOMEX_HOST_LOADS_PLUGIN)
Entry gEntry = nullptr;  // set by the host that loaded the plug-in
#else
Entry gEntry = &mexFunction;
#endif

// The host's console may only be used from the thread that called the plug-in (MATLAB's
// own); a print from any other thread (the network thread, a timed event) is a fault.
void RequireCallThread(const char* function) {
  // Aborts the process instead of throwing, so the fault ends the test even when it happens on a
  // thread that has no handler.
  if (gCallThread != std::thread::id() && std::this_thread::get_id() != gCallThread) {
    std::fprintf(stderr, "test host: %s called from a thread other than the host's\n", function);
    std::abort();
  }
}

// Bytes per element. Cell, struct and any other class give 0. NewArray then allocates no bytes,
// Values returns nothing and mxGetScalar returns 0.
size_t ElementBytes(mxClassID id) {
  switch (id) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS: return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
    case mxCHAR_CLASS: return 1;
    default: return 0;
  }
}

// Zero-filled. The array is registered as live and, while a call runs, as made by that call, so
// that Call can free it afterwards.
mxArray* NewArray(mxClassID id, size_t rows, size_t cols) {
  auto* a = new mxArray;
  a->classId = id;
  a->rows = rows;
  a->cols = cols;
  a->dims[0] = rows;
  a->dims[1] = cols;
  a->bytes.assign(rows * cols * ElementBytes(id), 0);
  Live().insert(a);
  if (gCreatedInCall) gCreatedInCall->push_back(a);
  return a;
}

// Converts a double for integer storage. NaN gives 0, values at or past a limit clamp to it, and
// the rest round to the nearest integer with halves away from zero. For uint8: 2.5 gives 3, -4
// gives 0 and 300 gives 255.
template <typename T>
T Saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(std::llround(v));
}

// Reads through memcpy, so the byte vector is read as T without casting its pointer.
template <typename T>
double Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}
template <typename T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Reads element i as a double. For logical, any nonzero byte reads as 1. For char, the result is
// the byte's code, since this host keeps one byte per character.
double ElementAsDouble(const mxArray* a, size_t i) {
  const unsigned char* p = a->bytes.data() + i * ElementBytes(a->classId);
  switch (a->classId) {
    case mxDOUBLE_CLASS: return Load<double>(p);
    case mxSINGLE_CLASS: return Load<float>(p);
    case mxINT8_CLASS: return Load<int8_t>(p);
    case mxUINT8_CLASS: return Load<uint8_t>(p);
    case mxINT16_CLASS: return Load<int16_t>(p);
    case mxUINT16_CLASS: return Load<uint16_t>(p);
    case mxINT32_CLASS: return Load<int32_t>(p);
    case mxUINT32_CLASS: return Load<uint32_t>(p);
    case mxINT64_CLASS: return Load<int64_t>(p);
    case mxUINT64_CLASS: return Load<uint64_t>(p);
    case mxLOGICAL_CLASS: return p[0] ? 1.0 : 0.0;
    case mxCHAR_CLASS: return static_cast<unsigned char>(p[0]);
    default: return 0.0;
  }
}

// The reverse of ElementAsDouble. Doubles are stored exactly, singles are narrowed, integers go
// through Saturate, and logical stores 1 for any nonzero value.
void StoreElement(mxArray* a, size_t i, double v) {
  unsigned char* p = a->bytes.data() + i * ElementBytes(a->classId);
  switch (a->classId) {
    case mxDOUBLE_CLASS: Store(p, v); break;
    case mxSINGLE_CLASS: Store(p, static_cast<float>(v)); break;
    case mxINT8_CLASS: Store(p, Saturate<int8_t>(v)); break;
    case mxUINT8_CLASS: Store(p, Saturate<uint8_t>(v)); break;
    case mxINT16_CLASS: Store(p, Saturate<int16_t>(v)); break;
    case mxUINT16_CLASS: Store(p, Saturate<uint16_t>(v)); break;
    case mxINT32_CLASS: Store(p, Saturate<int32_t>(v)); break;
    case mxUINT32_CLASS: Store(p, Saturate<uint32_t>(v)); break;
    case mxINT64_CLASS: Store(p, Saturate<int64_t>(v)); break;
    case mxUINT64_CLASS: Store(p, Saturate<uint64_t>(v)); break;
    case mxLOGICAL_CLASS: p[0] = v != 0.0; break;
    case mxCHAR_CLASS: p[0] = static_cast<unsigned char>(v); break;
    default: break;
  }
}

// Element count of the two-dimensional shape.
size_t Numel(const mxArray* a) { return a->rows * a->cols; }

// Clears the owned flag of the array a slot held before it is replaced. That array is not freed:
// it stays live and, if the running call made it, Call frees it as a temporary.
void Unparent(mxArray* child) {
  if (child) child->owned = false;
}

// Misuse of the test host throws logic_error. When this happens inside a call, Call rethrows it to
// the test.
void Check(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("test host: ") + what);
}

}  // namespace

// ---- Inputs -------------------------------------------------------------------------------
Array Text(const std::string& text) { return Array(mxCreateString(text.c_str())); }
// Test inputs are made outside Call, so Call never frees them; the returned Array holds them.
Array Double(double value) { return Array(mxCreateDoubleScalar(value)); }
// Copies at most rows*cols values; missing values stay 0. Doubles(2, 2, {1, 2, 3}) gives [1 3; 2
// 0].
Array Doubles(size_t rows, size_t cols, const std::vector<double>& columnMajor) {
  Array a(mxCreateDoubleMatrix(rows, cols, mxREAL));
  for (size_t i = 0; i < std::min(columnMajor.size(), rows * cols); ++i) StoreElement(a.get(), i, columnMajor[i]);
  return a;
}
Array Row(const std::vector<double>& values) { return Doubles(1, values.size(), values); }
Array Logical(bool value) { return Array(mxCreateLogicalScalar(value)); }
// A 1×n array of the given class, stored through StoreElement. Numeric(mxUINT8_CLASS, {-1, 300})
// holds 0 and 255.
Array Numeric(mxClassID classId, const std::vector<double>& values) {
  Array a(mxCreateNumericMatrix(1, values.size(), classId, mxREAL));
  for (size_t i = 0; i < values.size(); ++i) StoreElement(a.get(), i, values[i]);
  return a;
}
// A 1×1 struct. release() hands each value to the struct, which then owns it. A repeated field
// name fails in mxCreateStructMatrix.
Array Struct(std::vector<std::pair<std::string, Array>> fields) {
  std::vector<const char*> names;
  for (auto& f : fields) names.push_back(f.first.c_str());
  Array s(mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data()));
  for (size_t i = 0; i < fields.size(); ++i)
    mxSetFieldByNumber(s.get(), 0, static_cast<int>(i), fields[i].second.release());
  return s;
}
Array EmptyCell() { return Array(mxCreateCellMatrix(0, 0)); }

// ---- Calls --------------------------------------------------------------------------------
std::string Result::Printed() const {
  std::string all;
  for (const auto& p : prints) all += p;
  return all;
}

void SetEntry(Entry entry) { gEntry = entry; }

// Runs the loaded entry once, recording outputs, prints, warnings and any raised error. Arrays the
// call made are freed unless they were returned or stored inside another array.
Result Call(int nlhs, const std::vector<const mxArray*>& inputs) {
  Check(gEntry != nullptr, "no plug-in loaded");
  Result result;
  std::vector<mxArray*> created;
  const size_t slots = static_cast<size_t>(std::max(nlhs, 1));
  // Exactly the slots a host gives, on the heap, so that a write beyond them is caught by
  // the address sanitizer.
  std::unique_ptr<mxArray*[]> plhs(new mxArray*[slots]());
  // These globals must be set before the entry runs: NewArray, the warning and print functions,
  // and RequireCallThread all read them.
  gCreatedInCall = &created;
  gCurrent = &result;
  gCallThread = std::this_thread::get_id();
  try {
    // The const_cast only matches the entry's parameter type; the inputs stay the test's arrays.
    gEntry(nlhs, plhs.get(), static_cast<int>(inputs.size()), const_cast<const mxArray**>(inputs.data()));
  } catch (const HostError& e) {
    result.raised = true;
    result.error = e.text;
    result.errorId = e.id;
  } catch (const Interrupt&) {
    // The host ends the command: everything it made goes, its outputs too.
    gCreatedInCall = nullptr;
    gCurrent = nullptr;
    for (mxArray* a : created)
      if (Live().count(a) && !a->owned) mxDestroyArray(a);
    throw;
  } catch (...) {
    gCreatedInCall = nullptr;
    gCurrent = nullptr;
    throw;  // anything else escaping the entry is a fault the test must see
  }
  gCreatedInCall = nullptr;
  gCurrent = nullptr;
  // Every slot becomes an output, including null ones, so outputs always has max(nlhs, 1) entries.
  std::set<mxArray*> returned;
  for (size_t i = 0; i < slots; ++i) {
    result.outputs.emplace_back(plhs[i]);
    if (plhs[i]) returned.insert(plhs[i]);
  }
  // What the call created and neither returned nor stored in a returned array is freed, as
  // the host frees a plug-in's temporaries.
  for (mxArray* a : created)
    if (Live().count(a) && !a->owned && !returned.count(a)) mxDestroyArray(a);
  return result;
}

// Keeps the input arrays alive in `arrays` until Call returns; they go when this function returns.
Result CallTexts(int nlhs, const std::vector<std::string>& texts) {
  std::vector<Array> arrays;
  std::vector<const mxArray*> inputs;
  for (const auto& t : texts) {
    arrays.push_back(Text(t));
    inputs.push_back(arrays.back().get());
  }
  return Call(nlhs, inputs);
}

void SetPrintHook(std::function<void(const std::string&)> hook) { gPrintHook = std::move(hook); }
// Also restarts the mexEvalString count, so EvalCalls tells how many evaluations ran from here on.
void PendInterrupt() {
  gInterruptPending = true;
  gEvalCalls = 0;
}

size_t EvalCalls() { return gEvalCalls; }

// The hook is cleared before it runs, so a second Unload does nothing. A hook that registers again
// during f keeps that new registration.
void Unload() {
  void (*f)(void) = gAtExit;
  gAtExit = nullptr;
  if (f) f();
}

// Arrays still alive. After the test frees its own arrays, a count above the start shows arrays
// the plug-in leaked.
size_t LiveArrays() { return Live().size(); }

// ---- Reading ------------------------------------------------------------------------------
std::string ClassName(const mxArray* array) { return array ? mxGetClassName(array) : "(none)"; }
size_t Rows(const mxArray* array) { return array ? array->rows : 0; }
size_t Cols(const mxArray* array) { return array ? array->cols : 0; }
std::vector<double> Values(const mxArray* array) {
  std::vector<double> v;
  if (!array || ElementBytes(array->classId) == 0) return v;
  for (size_t i = 0; i < Numel(array); ++i) v.push_back(ElementAsDouble(array, i));
  return v;
}
std::string TextOf(const mxArray* array) {
  if (!array || array->classId != mxCHAR_CLASS) return "";
  // The text is the raw bytes, one byte per character.
  return std::string(array->bytes.begin(), array->bytes.end());
}
std::vector<std::string> FieldNames(const mxArray* array) {
  return array && array->classId == mxSTRUCT_CLASS ? array->fields : std::vector<std::string>();
}
// An unknown field name gives field number -1, and mxGetFieldByNumber then returns null.
const mxArray* Field(const mxArray* array, size_t index, const std::string& name) {
  return array ? mxGetField(array, index, name.c_str()) : nullptr;
}
const mxArray* CellAt(const mxArray* array, size_t index) { return array ? mxGetCell(array, index) : nullptr; }

}  // namespace mexhost

using mexhost::ElementAsDouble;
using mexhost::NewArray;

extern "C" {

// ---- Host services ------------------------------------------------------------------------
void mexErrMsgTxt(const char* text) { throw mexhost::HostError{text ? text : "", ""}; }

// Messages longer than 4095 characters are cut by vsnprintf.
void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  throw mexhost::HostError{buffer, id ? id : ""};
}

// Outside a call the warning is dropped. Otherwise an empty id is added as well, keeping warnings
// and warningIds the same length.
void mexWarnMsgTxt(const char* text) {
  mexhost::RequireCallThread("mexWarnMsgTxt");
  if (!mexhost::gCurrent) return;
  mexhost::gCurrent->warnings.emplace_back(text ? text : "");
  mexhost::gCurrent->warningIds.emplace_back();
}

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
  mexhost::RequireCallThread("mexWarnMsgIdAndTxt");
  char buffer[4096];
  va_list args;
  va_start(args, format);
  // A null format is taken as empty text.
  std::vsnprintf(buffer, sizeof buffer, format != nullptr ? format : "", args);
  va_end(args);
  if (!mexhost::gCurrent) return;
  mexhost::gCurrent->warnings.emplace_back(buffer);
  mexhost::gCurrent->warningIds.emplace_back(id != nullptr ? id : "");
}

// Ignores the text. It counts each evaluation and, when an interrupt is pending, throws it once;
// the plug-in's InterruptPoll relies on an evaluation behaving this way.
int mexEvalString(const char*) {
  mexhost::RequireCallThread("mexEvalString");
  ++mexhost::gEvalCalls;
  if (mexhost::gInterruptPending) {
    mexhost::gInterruptPending = false;
    throw mexhost::Interrupt{};
  }
  return 0;
}

// Formats twice: first to measure, on a va_copy because measuring consumes the argument list, then
// into the string. The size + 1 leaves room for the terminating NUL. A formatting failure gives
// empty text and returns the negative count.
int mexPrintf(const char* format, ...) {
  mexhost::RequireCallThread("mexPrintf");
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (mexhost::gPrintHook) mexhost::gPrintHook(text);
  if (mexhost::gCurrent) mexhost::gCurrent->prints.push_back(text);
  return n;
}

// Only one hook is kept; a later call replaces it.
int mexAtExit(void (*function)(void)) {
  mexhost::gAtExit = function;
  return 0;
}

// ---- Memory -------------------------------------------------------------------------------
void* mxMalloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void* mxCalloc(size_t count, size_t bytes) { return std::calloc(count ? count : 1, bytes ? bytes : 1); }
void mxFree(void* pointer) { std::free(pointer); }

// ---- Creating -----------------------------------------------------------------------------
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity) { return NewArray(mxDOUBLE_CLASS, m, n); }
mxArray* mxCreateDoubleScalar(double value) {
  mxArray* a = NewArray(mxDOUBLE_CLASS, 1, 1);
  std::memcpy(a->bytes.data(), &value, sizeof value);
  return a;
}
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classId, mxComplexity) {
  // Excludes char as well as classes without element bytes. Logical passes, with one byte per
  // element.
  mexhost::Check(mexhost::ElementBytes(classId) != 0 && classId != mxCHAR_CLASS, "mxCreateNumericMatrix class");
  return NewArray(classId, m, n);
}
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classId, mxComplexity c) {
  // No dimensions give 0×0 and one dimension gives n×1; dims {5} gives 5×1.
  mexhost::Check(ndim <= 2, "the test host holds two dimensions");
  return mxCreateNumericMatrix(ndim > 0 ? dims[0] : 0, ndim > 1 ? dims[1] : (ndim > 0 ? 1 : 0), classId, c);
}
mxArray* mxCreateLogicalScalar(mxLogical value) {
  mxArray* a = NewArray(mxLOGICAL_CLASS, 1, 1);
  a->bytes[0] = value ? 1 : 0;
  return a;
}
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) { return NewArray(mxLOGICAL_CLASS, m, n); }
mxArray* mxCreateString(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  // Empty or null text gives a 0×0 char array; any other text gives 1×n.
  mxArray* a = NewArray(mxCHAR_CLASS, n ? 1 : 0, n);
  if (n) std::memcpy(a->bytes.data(), text, n);
  return a;
}
mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  mxArray* a = NewArray(mxCELL_CLASS, m, n);
  // Cell elements start null until mxSetCell fills them.
  a->children.assign(m * n, nullptr);
  return a;
}
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fieldCount, const char** fieldNames) {
  mxArray* a = NewArray(mxSTRUCT_CLASS, m, n);
  for (int f = 0; f < fieldCount; ++f) {
    const std::string name = fieldNames[f];
    // A repeated name throws. Children are sized for every element and field; element i, field f
    // sits at i * fields + f.
    mexhost::Check(std::find(a->fields.begin(), a->fields.end(), name) == a->fields.end(), "duplicate field name");
    a->fields.push_back(name);
  }
  a->children.assign(m * n * a->fields.size(), nullptr);
  return a;
}
// Deep copy. Each child copy is marked owned while the copy itself stays top-level, so Call frees
// the whole tree through its root.
mxArray* mxDuplicateArray(const mxArray* array) {
  if (!array) return nullptr;
  mxArray* a = NewArray(array->classId, array->rows, array->cols);
  a->bytes = array->bytes;
  a->fields = array->fields;
  for (const mxArray* c : array->children) {
    mxArray* copy = mxDuplicateArray(c);
    if (copy) copy->owned = true;
    a->children.push_back(copy);
  }
  return a;
}
void mxDestroyArray(mxArray* array) {
  if (!array) return;
  // Fails for a pointer that is not live, such as one destroyed before. Children are released from
  // their parent first, then destroyed one level at a time.
  mexhost::Check(mexhost::Live().erase(array) == 1, "mxDestroyArray of an array that is not alive");
  for (mxArray* c : array->children)
    if (c) {
      c->owned = false;
      mxDestroyArray(c);
    }
  delete array;
}

// ---- Reading ------------------------------------------------------------------------------
mxClassID mxGetClassID(const mxArray* a) { return a->classId; }
const char* mxGetClassName(const mxArray* a) {
  switch (a->classId) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    default: return "unknown";
  }
}
bool mxIsClass(const mxArray* a, const char* name) { return std::strcmp(mxGetClassName(a), name) == 0; }
// Relies on the numeric classes lying contiguously from mxDOUBLE_CLASS to mxUINT64_CLASS in
// mxClassID.
bool mxIsNumeric(const mxArray* a) { return a->classId >= mxDOUBLE_CLASS && a->classId <= mxUINT64_CLASS; }
bool mxIsDouble(const mxArray* a) { return a->classId == mxDOUBLE_CLASS; }
bool mxIsSingle(const mxArray* a) { return a->classId == mxSINGLE_CLASS; }
bool mxIsLogical(const mxArray* a) { return a->classId == mxLOGICAL_CLASS; }
bool mxIsChar(const mxArray* a) { return a->classId == mxCHAR_CLASS; }
bool mxIsStruct(const mxArray* a) { return a->classId == mxSTRUCT_CLASS; }
bool mxIsCell(const mxArray* a) { return a->classId == mxCELL_CLASS; }
bool mxIsInt32(const mxArray* a) { return a->classId == mxINT32_CLASS; }
bool mxIsUint16(const mxArray* a) { return a->classId == mxUINT16_CLASS; }
bool mxIsUint32(const mxArray* a) { return a->classId == mxUINT32_CLASS; }
bool mxIsEmpty(const mxArray* a) { return a->rows * a->cols == 0; }
bool mxIsComplex(const mxArray*) { return false; }
mwSize mxGetM(const mxArray* a) { return a->rows; }
mwSize mxGetN(const mxArray* a) { return a->cols; }
mwSize mxGetNumberOfElements(const mxArray* a) { return a->rows * a->cols; }
mwSize mxGetNumberOfDimensions(const mxArray*) { return 2; }
const mwSize* mxGetDimensions(const mxArray* a) { return a->dims; }
// Null for non-double or empty arrays. The const_cast gives writable data through a const array,
// matching the host signature.
double* mxGetPr(const mxArray* a) {
  if (a->classId != mxDOUBLE_CLASS || a->bytes.empty()) return nullptr;
  return reinterpret_cast<double*>(const_cast<unsigned char*>(a->bytes.data()));
}
void* mxGetData(const mxArray* a) {
  if (a->bytes.empty()) return nullptr;
  return const_cast<unsigned char*>(a->bytes.data());
}
mxLogical* mxGetLogicals(const mxArray* a) {
  if (a->classId != mxLOGICAL_CLASS || a->bytes.empty()) return nullptr;
  return reinterpret_cast<mxLogical*>(const_cast<unsigned char*>(a->bytes.data()));
}
// The first element as a double; 0 for an empty array, a cell or a struct.
double mxGetScalar(const mxArray* a) {
  if (mexhost::ElementBytes(a->classId) == 0 || a->bytes.empty()) return 0.0;
  return ElementAsDouble(a, 0);
}
// Like the stricter host: a text that does not fit leaves the buffer untouched and gives 1.
int mxGetString(const mxArray* a, char* buffer, mwSize bufferBytes) {
  if (!a || a->classId != mxCHAR_CLASS || !buffer) return 1;
  // The NUL needs one byte more than the text: "abc" needs 4 bytes, so a buffer of 3 gives 1.
  if (a->bytes.size() + 1 > bufferBytes) return 1;
  if (!a->bytes.empty()) std::memcpy(buffer, a->bytes.data(), a->bytes.size());
  buffer[a->bytes.size()] = '\0';
  return 0;
}
// The copy comes from mxMalloc and is freed with mxFree. Non-char input gives null.
char* mxArrayToString(const mxArray* a) {
  if (!a || a->classId != mxCHAR_CLASS) return nullptr;
  char* s = static_cast<char*>(mxMalloc(a->bytes.size() + 1));
  if (!a->bytes.empty()) std::memcpy(s, a->bytes.data(), a->bytes.size());
  s[a->bytes.size()] = '\0';
  return s;
}

// ---- Cells and structs --------------------------------------------------------------------
mxArray* mxGetCell(const mxArray* cell, mwIndex index) {
  // Null for a non-cell, an index out of range, or a slot never set.
  if (cell->classId != mxCELL_CLASS || index >= cell->children.size()) return nullptr;
  return cell->children[index];
}
void mxSetCell(mxArray* cell, mwIndex index, mxArray* value) {
  // The element that is replaced is unparented, not freed.
  mexhost::Check(cell->classId == mxCELL_CLASS && index < cell->children.size(), "mxSetCell index");
  mexhost::Unparent(cell->children[index]);
  cell->children[index] = value;
  if (value) value->owned = true;
}
int mxGetNumberOfFields(const mxArray* s) { return s->classId == mxSTRUCT_CLASS ? static_cast<int>(s->fields.size()) : 0; }
const char* mxGetFieldNameByNumber(const mxArray* s, int field) {
  if (s->classId != mxSTRUCT_CLASS || field < 0 || static_cast<size_t>(field) >= s->fields.size()) return nullptr;
  return s->fields[static_cast<size_t>(field)].c_str();
}
int mxGetFieldNumber(const mxArray* s, const char* name) {
  if (s->classId != mxSTRUCT_CLASS) return -1;
  for (size_t f = 0; f < s->fields.size(); ++f)
    if (s->fields[f] == name) return static_cast<int>(f);
  return -1;
}
mxArray* mxGetFieldByNumber(const mxArray* s, mwIndex index, int field) {
  if (s->classId != mxSTRUCT_CLASS || field < 0 || static_cast<size_t>(field) >= s->fields.size() ||
      index >= s->rows * s->cols)
    return nullptr;
  // Same layout as mxCreateStructMatrix: element index, field f at index * fields + f.
  return s->children[index * s->fields.size() + static_cast<size_t>(field)];
}
mxArray* mxGetField(const mxArray* s, mwIndex index, const char* name) {
  return mxGetFieldByNumber(s, index, mxGetFieldNumber(s, name));
}
void mxSetFieldByNumber(mxArray* s, mwIndex index, int field, mxArray* value) {
  mexhost::Check(s->classId == mxSTRUCT_CLASS && field >= 0 && static_cast<size_t>(field) < s->fields.size() &&
                     index < s->rows * s->cols,
                 "mxSetFieldByNumber index");
  mxArray*& slot = s->children[index * s->fields.size() + static_cast<size_t>(field)];
  mexhost::Unparent(slot);
  slot = value;
  if (value) value->owned = true;
}
void mxSetField(mxArray* s, mwIndex index, const char* name, mxArray* value) {
  mxSetFieldByNumber(s, index, mxGetFieldNumber(s, name), value);
}
// Adds a field to every element. Children are rebuilt to keep the layout: 2 elements with field a,
// [a0, a1], become [a0, null, a1, null]. The new field's number is returned, or -1 for a
// non-struct or an existing name.
int mxAddField(mxArray* s, const char* name) {
  if (s->classId != mxSTRUCT_CLASS || mxGetFieldNumber(s, name) >= 0) return -1;
  const size_t oldFields = s->fields.size();
  std::vector<mxArray*> grown;
  for (size_t i = 0; i < s->rows * s->cols; ++i) {
    for (size_t f = 0; f < oldFields; ++f) grown.push_back(s->children[i * oldFields + f]);
    grown.push_back(nullptr);
  }
  s->children = std::move(grown);
  s->fields.push_back(name);
  return static_cast<int>(oldFields);
}

}  // extern "C"
