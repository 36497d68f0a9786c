// The phone message protocol: the header names both sides use, the request and response types,
// the reply status codes with their texts, and the framing limits of a part. Every text here is
// what goes over the wire, byte for byte.
#pragma once

#include <cstddef>

// ---- headers ----
inline constexpr const char *PHONE_HDR_REQUEST_TYPE = "X-Moravi-AppServer-RequestType";
inline constexpr const char *PHONE_HDR_RESPONSE_TYPE = "X-Moravi-AppServer-ResponseType";
inline constexpr const char *PHONE_HDR_ID = "X-Moravi-AppServer-ID";
inline constexpr const char *PHONE_HDR_SESSION = "X-Moravi-AppServer-Session";
inline constexpr const char *PHONE_HDR_MAC = "X-Moravi-AppServer-MACAddress";
inline constexpr const char *PHONE_HDR_RESPONSE_URI = "X-Moravi-AppServer-Response-URI";
inline constexpr const char *PHONE_HDR_USERNAME = "X-Moravi-AppServer-Username";
inline constexpr const char *PHONE_HDR_PASSWORD = "X-Moravi-AppServer-Password";
inline constexpr const char *PHONE_HDR_CONFIG_PASSWORD = "X-Moravi-AppServer-ConfigPassword";
inline constexpr const char *PHONE_HDR_CONFIG_TOKEN = "X-Moravi-AppServer-Config-Token";
inline constexpr const char *PHONE_HDR_SALT = "X-Moravi-AppServer-Message-Salt";
inline constexpr const char *PHONE_HDR_SEQUENCE = "X-Moravi-AppServer-Message-Sequence";
inline constexpr const char *PHONE_HDR_FINISHED = "X-Moravi-AppServer-Message-Finished";
inline constexpr const char *PHONE_HDR_ERROR_ID = "X-Moravi-AppServer-Error-ID";
inline constexpr const char *PHONE_HDR_TOKEN_AUTH = "X-Moravi-AppServer-Token-Auth-Requirements";
inline constexpr const char *PHONE_HDR_USERLIST_AUTH = "X-Moravi-AppServer-Userlist-Auth-Requirements";
inline constexpr const char *PHONE_HDR_HTTP_STATUS = "X-Moravi-AppServer-HTTP-Status";
inline constexpr const char *PHONE_HDR_EVENT_NAME = "X-Event-Name";
inline constexpr const char *PHONE_HDR_CONTACT = "Contact";
inline constexpr const char *PHONE_HDR_USER_AGENT = "User-Agent";
inline constexpr const char *PHONE_HDR_TO = "To";
// The variable in which the host hands over the source address of an incoming SIP message.
inline constexpr const char *PHONE_VAR_SIP_RECVADDR = "SIP_RECVADDR";

// ---- request and response types ----
inline constexpr const char *PHONE_REQ_HANDSHAKE = "Handshake";
inline constexpr const char *PHONE_REQ_CORVANE = "CorvaneRequest";
inline constexpr const char *PHONE_REQ_USERLIST = "UserlistRequest";
inline constexpr const char *PHONE_REQ_TOKEN = "TokenRequest";
inline constexpr const char *PHONE_REQ_CONFIG = "ConfigRequest";
inline constexpr const char *PHONE_REQ_FILE = "FileRequest";
inline constexpr const char *PHONE_REQ_VERIFY = "VerifyRequest";
inline constexpr const char *PHONE_REQ_PING = "PingRequest";

inline constexpr const char *PHONE_RESP_HANDSHAKE = "HandshakeResponse";
inline constexpr const char *PHONE_RESP_CORVANE = "CorvaneResponse";
inline constexpr const char *PHONE_RESP_USERLIST = "UserlistResponse";
inline constexpr const char *PHONE_RESP_TOKEN = "TokenResponse";
inline constexpr const char *PHONE_RESP_CONFIG = "ConfigResponse";
inline constexpr const char *PHONE_RESP_FILE = "FileResponse";
inline constexpr const char *PHONE_RESP_VERIFY = "VerifyResponse";
inline constexpr const char *PHONE_RESP_PING = "PingResponse";

// A request type and the response type that answers it; `timeout_answered` marks the types
// whose parts get the session-timeout answer when they name no valid session.
struct phone_request_type {
  const char *request;
  const char *response;
  bool timeout_answered;
};

inline constexpr phone_request_type phone_request_types[] = {
    {PHONE_REQ_HANDSHAKE, PHONE_RESP_HANDSHAKE, true}, {PHONE_REQ_CORVANE, PHONE_RESP_CORVANE, true},
    {PHONE_REQ_USERLIST, PHONE_RESP_USERLIST, true},   {PHONE_REQ_TOKEN, PHONE_RESP_TOKEN, true},
    {PHONE_REQ_CONFIG, PHONE_RESP_CONFIG, false},      {PHONE_REQ_FILE, PHONE_RESP_FILE, true},
    {PHONE_REQ_VERIFY, PHONE_RESP_VERIFY, false},      {PHONE_REQ_PING, PHONE_RESP_PING, true},
};

// The entry of a request type (compared without regard to case), or nullptr.
const phone_request_type *phone_request_type_find(const char *request);
// The response type that answers a request type, or nullptr for a type outside the protocol.
const char *phone_response_type_for(const char *request);

// ---- reply status codes ----
#define PHONE_STATUS_UNKNOWN_ERROR (-1)
#define PHONE_STATUS_FILE_NOT_FOUND (-99)
#define PHONE_STATUS_INVALID_TOKEN (-192)
#define PHONE_STATUS_USER_NOT_FOUND (-195)
#define PHONE_STATUS_INVALID_CONFIG_PASSWORD (-198)
#define PHONE_STATUS_INVALID_PASSWORD (-199)
#define PHONE_STATUS_NO_CREDENTIALS (-200)
#define PHONE_STATUS_SESSION_TIMEOUT (-398)
#define PHONE_STATUS_INVALID_CERTIFICATE (-400)

struct phone_status_text {
  int code;
  const char *text;
};

inline constexpr phone_status_text phone_status_texts[] = {
    {PHONE_STATUS_UNKNOWN_ERROR, "An Unknown Error has occurred"},
    {PHONE_STATUS_FILE_NOT_FOUND, "The file requested was not found"},
    {PHONE_STATUS_INVALID_TOKEN, "User Config token presented is invalid"},
    {PHONE_STATUS_USER_NOT_FOUND, "Specfied user not found"},
    {PHONE_STATUS_INVALID_CONFIG_PASSWORD, "An Invalid configuration password was provided"},
    {PHONE_STATUS_INVALID_PASSWORD, "An invalid password was provided"},
    {PHONE_STATUS_NO_CREDENTIALS, "The requested credentials where not provided"},
    {PHONE_STATUS_SESSION_TIMEOUT, "Session Timeout"},
    {PHONE_STATUS_INVALID_CERTIFICATE, "Invalid Certificate"},
};
inline constexpr const char *PHONE_STATUS_TEXT_OTHER = "Unknown error";

// The text of a status code; "Unknown error" for a code outside the table.
const char *phone_status_text_of(int code);

// ---- framing ----
// Body characters per part: plain text, and plaintext before encryption and base64.
inline constexpr size_t PHONE_PART_MAX_PLAIN = 1300;
inline constexpr size_t PHONE_PART_MAX_ENCRYPTED = 900;
// The start of every part text of a message that has an event name.
inline constexpr const char *PHONE_EVENT_PREFIX = "Command: ";
// The body text of a message whose body is empty.
inline constexpr const char *PHONE_EMPTY_BODY = "empty body";
// The value the module sends in the finished header.
inline constexpr const char *PHONE_FINISHED_VALUE = "1";
// The significant length of ids and session ids (one less than their fixed fields).
inline constexpr size_t PHONE_ID_LEN = 127;
// The user-agent prefix that names the phone model behind it (compared without regard to case).
inline constexpr const char *PHONE_USER_AGENT_PREFIX = "Moravi ";
