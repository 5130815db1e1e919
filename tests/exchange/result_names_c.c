/* The public header compiled as C (C99, pedantic): its result names and
 * words as a C caller gets them, for result_names_test.cpp. */
#include "mirdaflux.h"

const char *CResultName(int32_t code) { return SrvResultName(code); }
const char *CResultString(int32_t code) { return SrvResultString(code); }
