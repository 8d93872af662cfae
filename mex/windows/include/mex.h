#pragma once
// The MEX interface for the Windows plug-in built here without MATLAB: our own declarations
// (the test host's mex.h), under the names that 64-bit MATLAB's libraries are expected to
// export for the functions that take or give array sizes (the "_730" interface). The
// plug-in links against import libraries made from mex/windows/libmx.def and libmex.def.
// These names could not be checked against MATLAB here; a machine with MATLAB builds the
// plug-in with matlab_add_mex and MATLAB's own headers instead (docs/building.md).
#define mxCreateDoubleMatrix mxCreateDoubleMatrix_730
#define mxCreateNumericMatrix mxCreateNumericMatrix_730
#define mxCreateNumericArray mxCreateNumericArray_730
#define mxCreateLogicalMatrix mxCreateLogicalMatrix_730
#define mxCreateCellMatrix mxCreateCellMatrix_730
#define mxCreateStructMatrix mxCreateStructMatrix_730
#define mxGetNumberOfDimensions mxGetNumberOfDimensions_730
#define mxGetDimensions mxGetDimensions_730
#define mxGetString mxGetString_730
#define mxGetCell mxGetCell_730
#define mxSetCell mxSetCell_730
#define mxGetField mxGetField_730
#define mxSetField mxSetField_730
#define mxGetFieldByNumber mxGetFieldByNumber_730
#define mxSetFieldByNumber mxSetFieldByNumber_730

#include "../../testhost/include/mex.h"
