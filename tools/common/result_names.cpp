// The library's result codes in the tools' messages.
#include "result_names.h"

#include "mirdaflux.h"

namespace mirdaflux {

std::string SrvResultText(int32_t code) {
  return std::string(SrvResultString(code)) + " (" + std::to_string(code) + ")";
}

}  // namespace mirdaflux
