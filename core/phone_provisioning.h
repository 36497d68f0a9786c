// Pieces shared by the provisioning request handlers, and the served-file reader they use.
#pragma once

#include <cstddef>
#include <string>

#include "phone_settings.h"

struct phone_msg_incoming;
struct phone_msg_outgoing;

// Where a phone reaches this server for its documents: `registration_address` when set, else the
// host of the request's To URI; `registration_port` when set, else the To URI's port. The two
// choices are independent. The caller holds module_cfg_lock.
struct phone_registration_target {
  std::string host;
  std::string port;
};
phone_registration_target phone_registration_target_for(const phone_msg_incoming *request)
    PHONE_REQUIRES(module_cfg_lock);

// Size of the file blocks read into a reply.
inline constexpr size_t PHONE_FILE_BLOCK_SIZE = 2047;
// The longest path a file request may form (directory, "/" and name).
inline constexpr size_t PHONE_FILE_PATH_MAX = 4095;

// The name a file request asks for: the text after "file://" up to the first CR or LF, or to the
// end of the body, unchanged. False when the body has no "file://".
bool phone_file_request_name(const char *body, std::string *name);
// Whether a name has ".." as a whole path segment (between slashes or at either end).
bool phone_file_name_has_parent_segment(const std::string &name);
// Appends the whole file at `path` to the reply body in blocks of PHONE_FILE_BLOCK_SIZE bytes,
// any bytes included. not_served when it cannot be opened or is not served (not a regular file,
// or a phone's own configuration file, which carries its line secrets); append_failed when the
// body could not take a block (the body then holds part of the file).
enum class phone_serve_result { served, not_served, append_failed };
phone_serve_result phone_served_file_append(phone_msg_outgoing *reply, const char *path, const char *dir);
