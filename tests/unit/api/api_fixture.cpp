/*
 * Brings up a host with phones and voicemail for each test, passes request bodies to the front
 * end's handler and checks the reply's frame and syntax. SetUp writes both config files before the
 * host starts and loads the phones before the method tables; TearDown takes the module's parts
 * down in reverse, then stops the host.
 */
#include "api_fixture.h"

#include <jansson.h>
#include <libxml/parser.h>

#include "../settings_lock.h"
#include "corvane/strings.h"
#include "phone_handlers.h"
#include "phone_methods.h"
#include "phone_msg.h"
#include "phone_settings.h"
#include "phone_user_config.h"
#include "phone_users.h"

namespace api_test {

void ApiFixture::SetUp() {
  phone_test_settings_lock_ready();
  cvtest::log_set_echo(false);
  host.write_config("voicemail.conf", kVoicemail);
  host.write_config(PHONE_CONFIG_FILE, kPhones);
  ASSERT_TRUE(host.start());
  ASSERT_EQ(0, phone_users_init(PHONE_CONFIG_FILE));
  ASSERT_EQ(0, phone_methods_create_xml());
  ASSERT_EQ(0, phone_methods_create_json());
  ASSERT_EQ(0, phone_method_internal_api_register());
  cvtest::clock_set(1798329600);  // 2026-12-27 00:00:00 UTC
  // Cleared last, so that log lines from starting up don't count in a test's log checks.
  cvtest::log_clear();
}

void ApiFixture::TearDown() {
  phone_method_internal_api_unregister();
  phone_methods_release();
  phone_users_shutdown();
  host.stop();
  cvtest::clock_restore_real();
  cvtest::log_clear();
}

// Runs one request in the calling thread. The status must be 0 even for error documents, and a
// reply without a body comes back as an empty text.
std::string ApiFixture::call(const std::string &body) {
  phone_msg_incoming request{};
  request.body = cvn_str_create(64);
  cvn_str_append_bytes(&request.body, body.data(), body.size());
  phone_msg_outgoing_ptr reply(phone_msg_outgoing_alloc());
  EXPECT_TRUE(reply);
  std::string out;
  if (reply) {
    handle_request_corvane(&request, reply.get());
    EXPECT_EQ(0, reply->status);
    if (reply->body_len > 0) out.assign(reply->body, static_cast<size_t>(reply->body_len));
  }
  cvn_str_free(request.body);
  return out;
}

void ApiFixture::deposit(const std::string &args) {
  cvtest::cli_result r = cvtest::cli_run("voicemail deposit " + args);
  ASSERT_EQ(0, r.status) << args << ": " << r.output;
}

// The size check keeps header and tail from sharing bytes: the 50-byte header itself ends with the
// 4-byte tail, so a bare header would pass both comparisons, and only the minimum of 54 bytes
// rejects it.
std::string document_of(const std::string &reply) {
  if (reply.size() < kHeader.size() + kTail.size() || reply.compare(0, kHeader.size(), kHeader) != 0 ||
      reply.compare(reply.size() - kTail.size(), kTail.size(), kTail) != 0)
    return "<malformed>";
  return reply.substr(kHeader.size(), reply.size() - kHeader.size() - kTail.size());
}

bool xml_parses(const std::string &document) {
  xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

bool json_parses(const std::string &document) {
  json_error_t error;
  json_t *j = json_loads(document.c_str(), 0, &error);
  if (!j) return false;
  json_decref(j);
  return true;
}

}  // namespace api_test
