// Puts stdout and stderr of a Windows test program into binary mode before
// main, so that its output carries "\n" line ends as on Linux.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace {

[[maybe_unused]] const bool binary_stdio = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
