// The line plug-in, loaded by the tool on its own.
#include "line_query.h"

#include <dlfcn.h>
#include <limits.h>

#include "ports/line_plugin.h"

namespace mirdaflux {
namespace {

// The plug-in's table: from beside the library this process has loaded,
// else by the loader's search. Loaded once, kept while the process lives.
const LinePluginOps* Plugin(std::string* error) {
  static const LinePluginOps* ops = nullptr;
  static std::string failed;
  static bool tried = false;
  if (tried) {
    *error = failed;
    return ops;
  }
  tried = true;
  char origin[PATH_MAX] = "";
  if (void* library = dlopen("libmirdaflux.so.0", RTLD_NOW | RTLD_NOLOAD)) {
    if (dlinfo(library, RTLD_DI_ORIGIN, origin) != 0) origin[0] = '\0';
    dlclose(library);
  }
  char why[512] = "";
  ops = LoadLinePlugin(origin, why, sizeof why);
  failed = why;
  *error = failed;
  return ops;
}

}  // namespace

bool AskLine(const std::string& setting, uint32_t timeout_ms, LineInLine* line,
             std::string* error) {
  *line = LineInLine{};
  constexpr char kScheme[] = "etcd://";
  const size_t slash = setting.rfind('/');
  if (setting.compare(0, sizeof kScheme - 1, kScheme) != 0 || slash < sizeof kScheme - 1) {
    *error = "not a line setting: " + setting;
    return false;
  }
  const LinePluginOps* ops = Plugin(error);
  if (ops == nullptr) return false;
  const std::string members = setting.substr(sizeof kScheme - 1, slash - (sizeof kScheme - 1));
  const std::string name = setting.substr(slash + 1);
  char text[2048], why[512] = "";
  void* client = ops->open(members.c_str(), name.c_str(), why, sizeof why);
  if (client == nullptr) {
    *error = why;
    return false;
  }
  const bool asked = ops->describe(client, timeout_ms, text, sizeof text, why, sizeof why) == 0;
  ops->close(client);
  if (!asked) {
    *error = std::string("etcd did not answer: ") + why;
    return false;
  }
  // "HOLDER WAITING...", or "-" when nobody is in line.
  std::string words = text;
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    if (!word.empty() && word != "-") {
      if (line->holder.empty()) {
        line->holder = word;
      } else {
        line->waiting.push_back(word);
      }
    }
    at = end + 1;
  }
  return true;
}

}  // namespace mirdaflux
