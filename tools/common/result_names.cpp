// Names of the library's result codes.
#include "result_names.h"

#include "mirdaflux.h"

namespace mirdaflux {

// Every path returns a string literal, so the pointer is never null, stays valid for good and must
// not be freed. SrvResultText builds a std::string from it without a check and relies on that.
const char* SrvResultName(int32_t code) {
  switch (code) {
    case SRV_OK:
      return "ok";
    case SRV_OK_LOWER:
      return "status a";
    case SRV_E_ARGUMENT:
      return "bad argument";
    case SRV_E_OPEN:
      return "open failed";
    case SRV_E_HANDLE:
      return "bad handle";
    case SRV_E_REPLY:
      return "bad reply";
    case SRV_E_LINE:
      return "line or lock timeout";
    case SRV_E_STATUS_B:
      return "status B";
    case SRV_E_STATUS_C:
      return "status C";
    case SRV_E_STATUS_D:
      return "status D";
    case SRV_E_STATUS_E:
      return "status E";
    case SRV_E_STATUS_F:
      return "status F";
    case SRV_E_STATUS_LOWER_B:
      return "status b";
    case SRV_E_STATUS_LOWER_C:
      return "status c";
    case SRV_E_STATUS_LOWER_D:
      return "status d";
    case SRV_E_STATUS_LOWER_E:
      return "status e";
    case SRV_E_STATUS_LOWER_F:
      return "status f";
    case SRV_E_REQUEST:
      return "bad request";
    // A code added to the library ends up here until it gets a case of its own; SrvResultText
    // still shows its number.
    default:
      return "unknown result";
  }
}

std::string SrvResultText(int32_t code) {
  return std::string(SrvResultName(code)) + " (" + std::to_string(code) + ")";
}

}  // namespace mirdaflux
