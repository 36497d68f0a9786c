// Texts of the provisioning path (tokens, reconfiguration, request handlers) that administrators
// and phones see, each kept in one place, byte for byte.
#pragma once

// ---- Locations and reconfiguration ----
#define PHONE_LOG_CONFIG_TAKEN_OVER \
  "Phone at '%s' reconfigureed. Another phone located at '%s' took over the config. \n"
// The phone's location record in the MoraviPhoneUsers family.
#define PHONE_USERS_DB_VALUE_FMT "last_mac=%s;last_uri=%s;last_session_id=%s"
// The notice that tells a phone to fetch its configuration again.
inline constexpr const char *PHONE_EVENT_CONFIG_UPDATE = "moravi.config.update";
inline constexpr const char PHONE_CONFIG_UPDATE_BODY[] = "<config></config>";

// ---- Request handlers ----
#define PHONE_LOG_TOKEN_BAD_SESSION "Token request with invalid session id \n"
#define PHONE_LOG_TOKEN_NO_CREDENTIALS "The MAC and USERNAME headers are required in a token request. \n"
#define PHONE_LOG_USERLIST_BAD_SESSION "Userlist request with invalid session id \n"
#define PHONE_LOG_USERLIST_BAD_CONFIG_PASSWORD "Userlist request with invalid config password. \n"
#define PHONE_LOG_INVALID_FILE_REQUEST "invalid file request. %s\n"
// A served file that cannot be opened is logged with PHONE_LOG_OPEN_FAILED (phone_documents.h).

// What a file request names: the text after this mark, up to the end of its line.
inline constexpr const char *PHONE_FILE_URL_MARK = "file://";
// The name that asks for the contacts document rather than a served file (any case).
inline constexpr const char *PHONE_FILE_DEFAULT_CONTACTS = "default";
