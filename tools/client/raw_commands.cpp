// send and receive: raw bytes onto and from the line.
#include <stdio.h>

#include "bytes_text.h"
#include "commands.h"
#include "open_port.h"
#include "output.h"

namespace mirdaflux {

int RunSend(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  Bytes data;
  if (!FieldBytes(command, "data", args.positional[0], args.hex, 0, &data)) return kExitUsage;
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port, args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  const int32_t result = port.watch().Around(
      [&] { return SrvSend(port.handle(), data.data(), static_cast<uint32_t>(data.size())); });
  if (result != SRV_OK) return Fail(command, "", result);
  ShowData("sent", data.data(), data.size());
  return kExitOk;
}

int RunReceive(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  long long count = 0;
  if (!ParseNumber(args.positional[0], 0, 1 << 20, &count)) {
    fprintf(stderr, "mirdaflux %s: COUNT must be a number from 0 to %d, not '%s'\n", command,
            1 << 20, args.positional[0].c_str());
    return kExitUsage;
  }
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port, args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  Bytes buffer(static_cast<size_t>(count));
  uint32_t received = 0;
  const int32_t result = port.watch().Around([&] {
    return SrvReceive(port.handle(), buffer.data(), static_cast<uint32_t>(count), &received);
  });
  if (result != SRV_OK) return Fail(command, "", result);
  if (received > buffer.size()) received = static_cast<uint32_t>(buffer.size());
  printf("received %u of %lld bytes", received, count);
  if (received > 0) {
    printf(": %s %s", HexString(buffer.data(), received).c_str(),
           QuotedText(buffer.data(), received).c_str());
  }
  printf("\n");
  if (received < count) {
    fflush(stdout);
    fprintf(stderr, "mirdaflux %s: %u of %lld bytes came within the timeout (%u ms)\n", command,
            received, count, args.port.timeout_ms);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace mirdaflux
