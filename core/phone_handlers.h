// The request handlers the service thread dispatches to. Each fills the reply's status and body
// from the request and returns 0 or -1; the service thread sends the reply whatever they return.
#pragma once

struct phone_msg_incoming;
struct phone_msg_outgoing;

typedef int (*phone_request_handler)(phone_msg_incoming *request, phone_msg_outgoing *reply);

// The address a request came from (the datagram's source, else its response URI), for the log
// lines that name a sender.
const char *phone_request_source(const phone_msg_incoming *request);

// The phone API (CorvaneRequest).
int handle_request_corvane(phone_msg_incoming *request, phone_msg_outgoing *reply);
// Provisioning: user list, configuration token, configuration document, served file, verify.
int handle_request_userlist(phone_msg_incoming *request, phone_msg_outgoing *reply);
int handle_request_token(phone_msg_incoming *request, phone_msg_outgoing *reply);
int handle_request_config(phone_msg_incoming *request, phone_msg_outgoing *reply);
int handle_request_file(phone_msg_incoming *request, phone_msg_outgoing *reply);
int handle_request_verify(phone_msg_incoming *request, phone_msg_outgoing *reply);
