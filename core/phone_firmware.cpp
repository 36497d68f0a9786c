// The firmware package registry.
#include "phone_firmware.h"

#include "corvane/cli.h"

struct cvo_container *firmware_registry = nullptr;

int firmware_registry_create(void) { return 0; }
void firmware_registry_release(void) {}
void firmware_load_config(void) {}
void firmware_reload(void) {}

namespace {
char *handle_cli_show_firmware(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *) {
  if (cmd == CLI_INIT) {
    e->command = "moravi_phones show firmware";
    e->usage = "Usage: moravi_phones show firmware\n";
  }
  return CLI_SUCCESS;
}
}  // namespace

struct cvn_cli_entry phone_firmware_cli = CVN_CLI_DEFINE(handle_cli_show_firmware, "moravi_phones show firmware");
