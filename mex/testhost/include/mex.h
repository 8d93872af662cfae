#pragma once
// The MEX and array interface as the command handlers use it, for the test host: our own
// declarations of the host's C names, implemented by MexTestHost.cpp. The Octave and MATLAB
// builds put their own mex.h first on the include path instead; handlers include "mex.h"
// and see the same names in every build.
#include <cstddef>
#include <cstdint>

// This build's host is the test host.
#define KIVOMEX_TEST_HOST

struct mxArray;  // opaque to the handlers

using mwSize = size_t;
using mwIndex = size_t;
using mxLogical = bool;
using mxChar = char;

enum mxClassID {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS
};

enum mxComplexity { mxREAL = 0, mxCOMPLEX };

extern "C" {

// The plug-in's entry point, defined by the plug-in.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Host services
void mexErrMsgTxt(const char* text);  // leaves the function: the test host throws
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
void mexWarnMsgTxt(const char* text);
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
int mexPrintf(const char* format, ...);
// Evaluates nothing (the test host has no interpreter); delivers a pending interrupt.
int mexEvalString(const char* command);
int mexAtExit(void (*function)(void));

// ---- Memory
void* mxMalloc(size_t bytes);
void* mxCalloc(size_t count, size_t bytes);
void mxFree(void* pointer);

// ---- Creating arrays
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classId, mxComplexity complexity);
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classId,
                              mxComplexity complexity);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fieldCount, const char** fieldNames);
mxArray* mxDuplicateArray(const mxArray* array);
void mxDestroyArray(mxArray* array);

// ---- Reading arrays
mxClassID mxGetClassID(const mxArray* array);
const char* mxGetClassName(const mxArray* array);
bool mxIsClass(const mxArray* array, const char* className);
bool mxIsNumeric(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsSingle(const mxArray* array);
bool mxIsLogical(const mxArray* array);
bool mxIsChar(const mxArray* array);
bool mxIsStruct(const mxArray* array);
bool mxIsCell(const mxArray* array);
bool mxIsInt32(const mxArray* array);
bool mxIsUint16(const mxArray* array);
bool mxIsUint32(const mxArray* array);
bool mxIsEmpty(const mxArray* array);
bool mxIsComplex(const mxArray* array);
mwSize mxGetM(const mxArray* array);
mwSize mxGetN(const mxArray* array);
mwSize mxGetNumberOfElements(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);
const mwSize* mxGetDimensions(const mxArray* array);
double* mxGetPr(const mxArray* array);
void* mxGetData(const mxArray* array);
mxLogical* mxGetLogicals(const mxArray* array);
double mxGetScalar(const mxArray* array);
int mxGetString(const mxArray* array, char* buffer, mwSize bufferBytes);
char* mxArrayToString(const mxArray* array);  // mxMalloc'ed; null when not text

// ---- Cells and structs
mxArray* mxGetCell(const mxArray* cell, mwIndex index);
void mxSetCell(mxArray* cell, mwIndex index, mxArray* value);
int mxGetNumberOfFields(const mxArray* structArray);
const char* mxGetFieldNameByNumber(const mxArray* structArray, int field);
int mxGetFieldNumber(const mxArray* structArray, const char* name);
mxArray* mxGetField(const mxArray* structArray, mwIndex index, const char* name);
mxArray* mxGetFieldByNumber(const mxArray* structArray, mwIndex index, int field);
void mxSetField(mxArray* structArray, mwIndex index, const char* name, mxArray* value);
void mxSetFieldByNumber(mxArray* structArray, mwIndex index, int field, mxArray* value);
int mxAddField(mxArray* structArray, const char* name);

}  // extern "C"
