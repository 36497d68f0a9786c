// Texts of the phones-and-lines subsystem that the host, administrators or phones see, each kept
// in one place.
#pragma once

// Presence: the provider of a line, the dialplan function that writes it, the value written, and
// the first presence of every new internal line.
#define PHONE_PRESENCE_PROVIDER_FMT "CustomPresence:%s"
#define PHONE_PRESENCE_VAR_FMT "PRESENCE_STATE(CustomPresence:%s)"
#define PHONE_PRESENCE_VALUE_FMT "%s,%s,%s"
inline constexpr const char *PHONE_PRESENCE_INITIAL_VALUE = "available,,";

// Hint extensions of internal lines.
#define PHONE_HINT_EXTEN_FMT "auto_hint_%s"
#define PHONE_HINT_APP_FMT "SIP/%s,CustomPresence:%s"

// Log lines of the configuration run.
#define PHONE_LOG_INVALID_OPTION "Invalid option '%s' at line %d is not supported by phone module.\n"
#define PHONE_LOG_UNKNOWN_PARKING_TYPE \
  "Unknown parking transfer type \"%s\". Valid values are \"attended\" and \"blind\"\n"
#define PHONE_LOG_NO_TYPE "No type set for %s\n"
#define PHONE_LOG_UNKNOWN_TYPE "Unknown type \"%s\" for entry \"%s\"\n"
#define PHONE_LOG_HINT_CONTEXT "Could not create context '%s' for auto_hint.\n"
// The module's file could not be loaded (missing or invalid), with or without a copy that loaded
// before.
#define PHONE_LOG_CONFIG_KEPT "Cannot use %s: phones and lines keep the configuration last loaded from it\n"
#define PHONE_LOG_CONFIG_UNUSED "Cannot use %s: no phones or lines are configured from it\n"

// The configuration hooks on the host's files.
inline constexpr const char *PHONE_HOOK_SIP = "moravi_phones_sip";
inline constexpr const char *PHONE_HOOK_USERS_SIP = "moravi_phones_users_sip";
inline constexpr const char *PHONE_HOOK_VOICEMAIL = "moravi_phones_voicemail";
inline constexpr const char *PHONE_HOOK_USERS_VOICEMAIL = "moravi_phones_users_voicemail";
inline constexpr const char *PHONE_SIP_CONF = "sip.conf";
inline constexpr const char *PHONE_USERS_CONF = "users.conf";
inline constexpr const char *PHONE_VOICEMAIL_CONF = "voicemail.conf";
inline constexpr const char *PHONE_SIP_MODULE = "chan_corvsip";
inline constexpr const char *PHONE_VOICEMAIL_MODULE = "app_corvmail";

// The host database family of phone locations.
inline constexpr const char *PHONE_USERS_DB_FAMILY = "MoraviPhoneUsers";
