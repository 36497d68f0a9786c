// The firmware package registry: one record per phone model, filled from the firmware package
// file at load and reconciled with it at every reload, and its CLI listing.
#include "phone_container_walk.h"
#include "phone_firmware.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "corvane/cli.h"
#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "phone_hash.h"
#include "phone_settings.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

struct cvo_container *firmware_registry = nullptr;

namespace {

constexpr unsigned FIRMWARE_BUCKETS = 13;

// Texts administrators see, each kept here only.
constexpr const char LOG_LOAD_FAILED[] = "Could not load firmware package config file %s\n";
constexpr const char CLI_COMMAND[] = "moravi_phones show firmware";
constexpr const char CLI_USAGE[] = "Usage moravi_phones show firmware\n";
constexpr const char CLI_NONE[] = "No firmware package is loaded.\n";
constexpr const char CLI_HEADER[] = "--- Firmware Package Settings ---\n\n";
constexpr const char CLI_MODEL[] = "Phone Model:%s\n";
constexpr const char CLI_VERSION[] = "Firmware Version:%s\n";
constexpr const char CLI_URL[] = "URL:%s\n";
constexpr const char CLI_FILE[] = "File:%s\n\n";

// Package file keys.
constexpr const char KEY_VERSION[] = "version";
constexpr const char KEY_FILE[] = "file";

// Holds a record's own lock under the label by which the firmware records are known.
class firmware_lock {
 public:
  explicit firmware_lock(phone_firmware *fw) : fw_(fw) { __cvo_lock(fw_, __FILE__, __func__, __LINE__, "firmware"); }
  ~firmware_lock() { __cvo_unlock(fw_, __FILE__, __func__, __LINE__, "firmware"); }
  firmware_lock(const firmware_lock &) = delete;
  firmware_lock &operator=(const firmware_lock &) = delete;

 private:
  phone_firmware *fw_;
};

// `prefix` followed by `value`, cut to the field.
void join_into(char *field, size_t size, const char *prefix, const char *value) {
  std::string joined(prefix);
  joined += value;
  phone_copy_text(field, joined.c_str(), size);
}

// Clears the record (the stale mark with it) and refills it from its section.
void fill_record(phone_firmware *fw, const char *section, const cvn_variable *vars, const char *package_dir,
                 const char *url_prefix) {
  memset(fw->model, 0, sizeof fw->model);
  memset(fw->version, 0, sizeof fw->version);
  memset(fw->file, 0, sizeof fw->file);
  memset(fw->url, 0, sizeof fw->url);
  fw->flags = 0;
  phone_copy_text(fw->model, section, sizeof fw->model);
  for (const cvn_variable *v = vars; v; v = v->next) {
    if (!strcasecmp(v->name, KEY_VERSION)) {
      phone_copy_text(fw->version, v->value, sizeof fw->version);
    } else if (!strcasecmp(v->name, KEY_FILE)) {
      join_into(fw->file, sizeof fw->file, package_dir, v->value);
      join_into(fw->url, sizeof fw->url, url_prefix, v->value);
    }
  }
}

int firmware_mark_stale_cb(void *obj, void *, int) {
  auto *fw = static_cast<phone_firmware *>(obj);
  firmware_lock lock(fw);
  fw->flags |= FIRMWARE_FLAG_STALE;
  return 0;
}

int firmware_is_stale_cb(void *obj, void *, int) {
  auto *fw = static_cast<phone_firmware *>(obj);
  firmware_lock lock(fw);
  return (fw->flags & FIRMWARE_FLAG_STALE) ? CMP_MATCH : 0;
}

char *handle_cli_show_firmware(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = CLI_COMMAND;
    e->usage = CLI_USAGE;
    return nullptr;
  }
  if (cmd == CLI_GENERATE) return nullptr;
  if (!firmware_registry || cvo_container_count(firmware_registry) == 0) {
    cvn_cli(a->fd, "%s", CLI_NONE);
    return CLI_SUCCESS;
  }
  cvn_cli(a->fd, "%s", CLI_HEADER);
  phone_container_walk<phone_firmware> walk(firmware_registry);
  while (phone_ref<phone_firmware> fw = walk.next()) {
    firmware_lock lock(fw.get());
    cvn_cli(a->fd, CLI_MODEL, fw->model);
    cvn_cli(a->fd, CLI_VERSION, fw->version);
    cvn_cli(a->fd, CLI_URL, fw->url);
    cvn_cli(a->fd, CLI_FILE, fw->file);
  }
  return CLI_SUCCESS;
}

}  // namespace

int firmware_hash_cb(const void *obj, int) {
  const auto *fw = static_cast<const phone_firmware *>(obj);
  return phone_hash_positive(phone_hash(fw->model, PHONE_HASH_KEY_NOCASE));
}

// A refill may respell a linked record's model (same letters, other case) under the record's
// lock, so the key is read under that lock too. The container's lock is held here: the order
// container, then record is the one every other path keeps (no path takes the container's lock
// while holding a record's).
int firmware_cmp_cb(void *obj, void *arg, int) {
  auto *fw = static_cast<phone_firmware *>(obj);
  const auto *key = static_cast<const phone_firmware *>(arg);
  firmware_lock lock(fw);
  return strcasecmp(fw->model, key->model) ? 0 : (CMP_MATCH | CMP_STOP);
}

int firmware_registry_create(void) {
  firmware_registry = cvo_container_alloc(FIRMWARE_BUCKETS, firmware_hash_cb, firmware_cmp_cb);
  return firmware_registry ? 0 : -1;
}

void firmware_registry_release(void) {
  if (firmware_registry) cvo_ref(firmware_registry, -1);
  firmware_registry = nullptr;
}

struct phone_firmware *phone_firmware_find(const char *model) {
  if (!model || !*model || !firmware_registry) return nullptr;
  phone_firmware key;
  memset(&key, 0, sizeof key);
  phone_copy_text(key.model, model, sizeof key.model);
  return static_cast<phone_firmware *>(cvo_find(firmware_registry, &key, OBJ_POINTER));
}

void browse_firmware_config(struct cvn_config *cfg, const char *package_dir, const char *url_prefix) {
  if (!firmware_registry) return;
  for (const char *section = cvn_category_browse(cfg, nullptr); section; section = cvn_category_browse(cfg, section)) {
    phone_ref<phone_firmware> fw(phone_firmware_find(section));
    bool is_new = false;
    if (!fw) {
      fw.reset(static_cast<phone_firmware *>(cvo_alloc(sizeof(phone_firmware), nullptr)));
      if (!fw) continue;
      is_new = true;
    }
    {
      firmware_lock lock(fw.get());
      fill_record(fw.get(), section, cvn_variable_browse(cfg, section), package_dir, url_prefix);
    }
    if (is_new) cvo_link(firmware_registry, fw.get());
  }
}

void firmware_load_config(void) {
  std::string url_prefix;
  std::string package_dir;
  std::string config_file;
  {
    phone_scoped_lock guard(&module_cfg_lock);
    url_prefix = module_cfg.firmware_url_prefix;
    package_dir = module_cfg.firmware_package_directory;
    config_file = module_cfg.firmware_config_file;
  }
  if (url_prefix.empty() || config_file.empty()) return;
  cvn_config *cfg = cvn_config_load2(config_file.c_str(), PHONE_MODULE_NAME, 0);
  if (!cfg || cfg == CONFIG_STATUS_FILEINVALID) {
    cvn_log(LOG_WARNING, LOG_LOAD_FAILED, config_file.c_str());
    return;
  }
  browse_firmware_config(cfg, package_dir.c_str(), url_prefix.c_str());
  cvn_config_destroy(cfg);
}

void firmware_reload(void) {
  if (!firmware_registry) return;
  cvo_callback(firmware_registry, OBJ_NODATA | OBJ_MULTIPLE, firmware_mark_stale_cb, nullptr);
  firmware_load_config();
  cvo_callback(firmware_registry, OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE, firmware_is_stale_cb, nullptr);
}

struct cvn_cli_entry phone_firmware_cli = CVN_CLI_DEFINE(handle_cli_show_firmware, CLI_COMMAND);
