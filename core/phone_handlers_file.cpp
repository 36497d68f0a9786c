// File request: a phone downloads a file from the served directory, or the default contacts
// document by the name "default".
//
// A phone learns of a file that cannot be served (or not whole) only from the empty body: the
// reply keeps status 0. What is never served: anything outside the served directory (a ".." segment),
// anything at all when no served directory is set, and the phones' own configuration files,
// which carry their line secrets and reach each phone through its configuration request.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/strings.h"
#include "phone_documents.h"
#include "phone_files.h"
#include "phone_handlers.h"
#include "phone_host_ptr.h"
#include "phone_msg.h"
#include "phone_provisioning.h"
#include "phone_provisioning_texts.h"
#include "phone_settings.h"
#include "phone_user.h"
#include "phone_users.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

constexpr size_t DOCUMENT_INITIAL_SIZE = 1024;

struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};

// Whether the open file may be served: a regular file that is none of the phones' configuration
// files in `dir`, however the request spelled its name (compared by device and inode).
bool is_servable(FILE *f, const char *dir) {
  struct stat opened;
  if (fstat(fileno(f), &opened) || !S_ISREG(opened.st_mode)) return false;
  for (const std::string &name : phone_user_config_files()) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat own;
    if (!stat(path.c_str(), &own) && own.st_dev == opened.st_dev && own.st_ino == opened.st_ino) return false;
  }
  return true;
}

void append_default_contacts(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  phone_str_ptr doc(cvn_str_create(DOCUMENT_INITIAL_SIZE));
  if (!doc) return;  // the host logged the allocation failure
  phone_registration_target target;
  {
    phone_scoped_lock guard(&module_cfg_lock);
    target = phone_registration_target_for(request);
  }
  cvn_str *raw = doc.release();
  phone_user_get_default_contacts_xml(&raw, target.host.c_str(), target.port.c_str());
  doc.reset(raw);
  if (phone_msg_body_append(reply, cvn_str_buffer(doc.get()), static_cast<int>(cvn_str_strlen(doc.get()))) != 0)
    phone_msg_body_clear(reply);
}

}  // namespace

bool phone_file_request_name(const char *body, std::string *name) {
  const char *mark = strstr(body ? body : "", PHONE_FILE_URL_MARK);
  if (!mark) return false;
  const char *start = mark + strlen(PHONE_FILE_URL_MARK);
  name->assign(start, strcspn(start, "\r\n"));
  return true;
}

bool phone_file_name_has_parent_segment(const std::string &name) {
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

phone_serve_result phone_served_file_append(phone_msg_outgoing *reply, const char *path, const char *dir) {
  std::unique_ptr<FILE, file_closer> f(phone_open_regular_file(path));
  if (!f || !is_servable(f.get(), dir)) return phone_serve_result::not_served;
  char block[PHONE_FILE_BLOCK_SIZE];
  while (true) {
    const size_t n = fread(block, 1, sizeof block, f.get());
    if (n == 0) break;
    if (phone_msg_body_append(reply, block, static_cast<int>(n)) != 0) return phone_serve_result::append_failed;
  }
  return phone_serve_result::served;
}

int handle_request_file(phone_msg_incoming *request, phone_msg_outgoing *reply) {
  const char *body = request->body ? cvn_str_buffer(request->body) : "";
  std::string name;
  if (!phone_file_request_name(body, &name)) {
    cvn_log(LOG_WARNING, PHONE_LOG_INVALID_FILE_REQUEST, body);
    return -1;
  }
  if (!strcasecmp(name.c_str(), PHONE_FILE_DEFAULT_CONTACTS)) {
    append_default_contacts(request, reply);
    return 0;
  }

  std::string dir;
  char path[PHONE_FILE_PATH_MAX + 1];
  {
    phone_scoped_lock guard(&module_cfg_lock);
    dir = module_cfg.file_directory;
  }
  phone_format_text(path, sizeof path, "%s/%s", dir.c_str(), name.c_str());
  // The name as it stands in the (possibly cut) path is what would be opened.
  const size_t path_len = strlen(path);
  const std::string used_name = dir.size() < path_len ? std::string(path + dir.size() + 1) : std::string();
  const bool servable = !dir.empty() && !phone_file_name_has_parent_segment(used_name);
  const phone_serve_result served =
      servable ? phone_served_file_append(reply, path, dir.c_str()) : phone_serve_result::not_served;
  if (served == phone_serve_result::not_served) cvn_log(LOG_WARNING, PHONE_LOG_OPEN_FAILED, path);
  if (served != phone_serve_result::served) {
    // A file that could not be appended whole is not sent in part: the phone gets the empty body
    // of a file that cannot be served.
    phone_msg_body_clear(reply);
    return -1;
  }
  return 0;
}
