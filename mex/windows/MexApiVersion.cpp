// The second entry MATLAB's own MEX builds carry beside mexFunction: MATLAB asks it, when it
// loads the file, which release built it and which matrix API it was built for. A build with
// MATLAB's `mex` or matlab_add_mex gets this function from MATLAB's own files; only the cross
// build without MATLAB compiles this one (cmake/KivoMexWindows.cmake).
//
// The plug-in calls the separate-complex API with 64-bit sizes (the "_730" names of
// mex/windows/libmx.def), which is what MATLAB R2018a's `mex -R2017b` builds; such a file
// reports that release and that API.

namespace {
constexpr unsigned int kBuiltByRelease = 0x2018a;       // R2018a
constexpr unsigned int kTargetApiVersion = 0x07300000;  // separate complex, 64-bit sizes
}  // namespace

extern "C" void mexfilerequiredapiversion(unsigned int* built_by_rel, unsigned int* target_api_ver) {
  if (built_by_rel != nullptr) *built_by_rel = kBuiltByRelease;
  if (target_api_ver != nullptr) *target_api_ver = kTargetApiVersion;
}
