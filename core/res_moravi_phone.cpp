// The module's outermost layer: its descriptor, and load, reload and unload bringing every other
// part of the module up, refreshing it and tearing it down in a fixed order.
#include <openssl/evp.h>
#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvane/cli.h"
#include "corvane/config.h"
#include "corvane/logger.h"
#include "corvane/module.h"
#include "phone_apps.h"
#include "phone_discovery.h"
#include "phone_file_version.h"
#include "phone_firmware.h"
#include "phone_main.h"
#include "phone_message.h"
#include "phone_methods.h"
#include "phone_secrets.h"
#include "phone_settings.h"
#include "phone_users.h"
#include "reqresp_parser.h"
#include "scoped_lock.h"

PHONE_FILE_VERSION("res_moravi_phone.cpp", "$Revision: 360 $")

namespace {

PHONE_MUTEX_DEFINE_STATIC(threadlock);
// The handle of phone_main; valid only while phone_main_running.
pthread_t phone_main_thread_id PHONE_GUARDED_BY(threadlock);
bool phone_main_running PHONE_GUARDED_BY(threadlock) = false;

// The module's CLI commands of its own, registered with one call.
cvn_cli_entry module_cli[3];

void module_cli_fill() {
  module_cli[0] = phone_settings_cli[0];
  module_cli[1] = phone_settings_cli[1];
  module_cli[2] = phone_firmware_cli;
}

// Creates phone_main unless it runs. Returns non-zero when the creation failed.
int start_TOVA_thread() {
  phone_scoped_lock guard(&threadlock);
  if (phone_main_running) return 0;
  phone_main_reset_stop();
  int res = cvn_pthread_create_stack(&phone_main_thread_id, nullptr, phone_main, nullptr, CVN_STACKSIZE);
  phone_main_running = res == 0;
  return res;
}

// Stops phone_main cooperatively: an idle thread stops at once, a busy one after its request.
void stop_TOVA_thread() {
  phone_scoped_lock guard(&threadlock);
  if (!phone_main_running) return;
  phone_main_request_stop();
  pthread_join(phone_main_thread_id, nullptr);
  phone_main_running = false;
}

// What a settings file that did not load means, said by the load and the reload that met it (the
// host's own line before it names the faulty line of an invalid file).
constexpr const char *CONFIG_MISSING_AT_LOAD_TEXT =
    "Configuration file %s cannot be read (%s): the module serves no phone until it loads.\n";
constexpr const char *CONFIG_INVALID_AT_LOAD_TEXT =
    "Configuration file %s is invalid (see the line named above): the module serves no phone until it loads.\n";
constexpr const char *CONFIG_MISSING_AT_RELOAD_TEXT =
    "Configuration file %s cannot be read (%s): the settings, phones and lines of its last load stay in force.\n";
constexpr const char *CONFIG_INVALID_AT_RELOAD_TEXT =
    "Configuration file %s is invalid (see the line named above): the settings, phones and lines of its last load "
    "stay in force.\n";

// Reads the settings; when the file did not load, says why and what that means.
int load_settings(const char *missing_text, const char *invalid_text) {
  if (load_config() == 0) return 0;
  const std::string path =
      std::string(cvn_config_CVN_CONFIG_DIR ? cvn_config_CVN_CONFIG_DIR : ".") + "/" + PHONE_CONFIG_FILE;
  if (access(path.c_str(), R_OK) == 0)
    cvn_log(LOG_ERROR, invalid_text, path.c_str());
  else
    cvn_log(LOG_ERROR, missing_text, path.c_str(), strerror(errno));
  return -1;
}

// Hands the trusted CA certificate to the session layer before anything verifies a client
// certificate.
void hand_over_ca_certificate() {
  std::string cert = phone_ca_cert_b64();
  if (!cert.empty()) phone_message_set_cert(cert.c_str());
}

int load_module() {
  cvn_mutex_init(&module_cfg_lock);
  hand_over_ca_certificate();
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  // A missing or invalid file leaves the settings as they were, all zero.
  load_settings(CONFIG_MISSING_AT_LOAD_TEXT, CONFIG_INVALID_AT_LOAD_TEXT);
  if (reqresp_parser_locale_init()) return -1;
  if (phone_apps_load()) return -1;
  if (phone_msg_load(PHONE_CONFIG_FILE)) return -1;
  if (phone_users_init(PHONE_CONFIG_FILE)) {
    phone_msg_unload();
    return -1;
  }
  if (firmware_registry_create()) {
    phone_users_shutdown();
    phone_msg_unload();
    return -1;
  }
  firmware_load_config();
  if (phone_methods_create_xml() || phone_methods_create_json()) return -1;
  phone_method_internal_api_register();
  phone_method_internal_api_tests_register();
  module_cli_fill();
  cvn_cli_register_multiple(module_cli, 3);
  {
    phone_scoped_lock guard(&avlock);
    phone_discovery_start();
  }
  if (start_TOVA_thread()) {
    cvn_log(LOG_NOTICE, "Unable to start phone_main() thread\n");
    return -1;
  }
  return 0;
}

int reload() {
  // The certificate handed over at load stays in force; a file that could not serve is said again.
  phone_ca_cert_check();
  int settings_res = load_settings(CONFIG_MISSING_AT_RELOAD_TEXT, CONFIG_INVALID_AT_RELOAD_TEXT);
  char service_name[sizeof module_cfg.service_name];
  {
    phone_scoped_lock guard(&module_cfg_lock);
    memcpy(service_name, module_cfg.service_name, sizeof service_name);
  }
  int users_res = phone_user_load_config(PHONE_CONFIG_FILE);
  int msg_res = phone_msg_reload(PHONE_CONFIG_FILE);
  firmware_reload();
  {
    phone_scoped_lock guard(&avlock);
    if (!phone_discovery_running())
      phone_discovery_start();
    else
      phone_discovery_republish(service_name);
  }
  start_TOVA_thread();
  return (settings_res || users_res || msg_res) ? -1 : 0;
}

int unload_module() {
  stop_TOVA_thread();
  {
    phone_scoped_lock guard(&avlock);
    if (phone_discovery_running()) phone_discovery_stop();
  }
  cvn_cli_unregister_multiple(module_cli, 3);
  firmware_registry_release();
  phone_users_shutdown();
  phone_msg_unload();
  phone_apps_unload();
  phone_method_internal_api_tests_unregister();
  phone_method_internal_api_unregister();
  phone_methods_release();
  reqresp_parser_locale_free();
  cvn_mutex_destroy(&module_cfg_lock);
  return 0;
}

const cvn_module_info module_info = {
    load_module, reload, unload_module, PHONE_MODULE_NAME, "Moravi Phone Module for Corvane", 3, 50,
};

__attribute__((constructor)) void module_info_register() { cvn_module_register(&module_info); }
__attribute__((destructor)) void module_info_unregister() { cvn_module_unregister(&module_info); }

}  // namespace
