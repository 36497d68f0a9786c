// Texts of service discovery: what the host's log shows and what the published service carries.
#pragma once

inline constexpr const char *PHONE_DISCOVERY_NO_CLIENT = "Could not create Avahi client.\n";
inline constexpr const char *PHONE_DISCOVERY_NO_GROUP = "Could not create Avahi group\n";
inline constexpr const char *PHONE_DISCOVERY_NO_TXT_LIST = "Failed to create Avahi string list.\n";
inline constexpr const char *PHONE_DISCOVERY_TXT_ADD_FAILED = "Failed to add to Avahi string list.\n";
// With the library's text for the error.
#define PHONE_DISCOVERY_ADD_SERVICE_FAILED "Failed to add Avahi service: %s\n"

// TXT records of the published service.
inline constexpr const char *PHONE_DISCOVERY_TXT_SERVICE_TYPE = "serviceType=corvane";
// With the registration address and the registration port text.
#define PHONE_DISCOVERY_TXT_SIP_URL "sipUrl=sip:proxy@%s:%s"
