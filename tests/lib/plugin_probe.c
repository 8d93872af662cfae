/* A stand-in plug-in: only its entry point, with kivolib linked in through
 * kivolib_plugin_exports. What it exports is checked by check-exports.cmake. */
void mexFunction(int nlhs, void* plhs[], int nrhs, const void* prhs[]);
void mexFunction(int nlhs, void* plhs[], int nrhs, const void* prhs[]) {
  (void)nlhs;
  (void)plhs;
  (void)nrhs;
  (void)prhs;
}
