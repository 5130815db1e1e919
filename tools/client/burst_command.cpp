// burst: a burst request and its blocks, under the port lock.
#include <string>

#include "commands.h"
#include "open_port.h"
#include "output.h"

namespace mirdaflux {

int RunBurst(const char* command, const Args& args) {
  Bytes header, prefix, data;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;

  OptionalLock lock(port, true);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  int32_t result = port.watch().Around([&] {
    return SrvBurstStart(port.handle(), header.data(), prefix.data(), data.data(),
                         static_cast<uint32_t>(data.size()));
  });
  if (result != SRV_OK) return Fail(command, "burst request", result);
  Bytes block(args.block_length);
  int status = kExitOk;
  for (uint32_t i = 1; i <= args.blocks; ++i) {
    result = port.watch().Around(
        [&] { return SrvBurstReceive(port.handle(), block.data(), args.block_length); });
    if (result != SRV_OK) {
      status = Fail(command, "block " + std::to_string(i), result);
      break;
    }
    ShowData(("block " + std::to_string(i)).c_str(), block.data(), block.size());
  }
  // The device streams until EOT, so it is sent after a failed block too.
  result = port.watch().Around([&] { return SrvBurstStop(port.handle()); });
  if (result != SRV_OK && status == kExitOk) status = Fail(command, "end of burst", result);
  return status;
}

}  // namespace mirdaflux
