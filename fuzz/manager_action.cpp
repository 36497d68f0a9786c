// Manager action texts as a client or a module sends them: the host's action parser (whole texts
// and single lines), the class names of a manager user, running the text through a private hook,
// and the module's cutting and value reading of what the action wrote.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/manager.h"
#include "fuzz_common.h"
#include "manager_internal.h"
#include "phone_manager_hook.h"

namespace {

std::string collected;

int collect(int, const char *, char *body) {
  collected += body;
  return 0;
}

cvn_manager_custom_hook fuzz_hook = {"fuzz_manager_action", collect, {nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_host();
  std::string input(reinterpret_cast<const char *>(data), size);

  cvn_manmsg m;
  corvane::manager_parse_action(input, &m);
  for (const auto &[key, value] : m.headers) corvane::manager_parse_classes(value);
  std::pair<std::string, std::string> header;
  corvane::manager_parse_line(input, &header);

  std::string text = input.c_str();  // an action text ends at the first zero byte
  collected.clear();
  cvn_hook_send_action(&fuzz_hook, text.c_str());

  cmihook_result r;
  for (const std::string *out : {&collected, &text}) {
    if (cmihook_cut(out->c_str(), out->size(), &r) != 0) continue;
    char value[64];
    for (unsigned int i = 0; i < r.block_count; ++i)
      for (const char *key : {"Response:", "Exten:", "Name:", "Event:", ""})
        manager_block_value(r.blocks[i], key, value, sizeof(value));
    free(r.blocks);
    free(r.output);
  }
  return 0;
}
