// A started host with a voicemail store, the phones-and-lines subsystem, and the method
// registries filled from the method table: phone API requests run through the front end as the
// service thread would run them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "corvane_testing.h"

namespace api_test {

// The header and tail around every answer document.
inline const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n";
inline const std::string kTail = "\r\n\r\n";

// Phones: "alice" (PIN 1234) with lines 6001 (mailbox 6001@default) and 6003 (no mailbox);
// "bob" (no PIN) with line 6002 (mailbox 6002, no context).
inline constexpr const char *kPhones =
    "[general]\n"
    "[alice]\ntype=phone\nline=6001\nline=6003\npin=1234\n"
    "[bob]\ntype=phone\nline=6002\n"
    "[6001]\ntype=line\nmailbox=6001@default\n"
    "[6002]\ntype=line\nmailbox=6002\n"
    "[6003]\ntype=line\n";
inline constexpr const char *kVoicemail = "[general]\n[default]\n6001 => 1\n6002 => 2\n";

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The reply body of a CorvaneRequest with this body.
  static std::string call(const std::string &body);
  // The reply body of a request from alice: credentials line, then the document.
  static std::string call_alice(const std::string &document) {
    return call("X-Moravi-AppServer-Digest-Auth=alice:1234\r\n" + document);
  }
  // Records a message through the host CLI ("<mailbox> <folder> <seconds> <caller id>").
  static void deposit(const std::string &args);

  cvtest::host_fixture host;
};

// Requests as a phone writes them, in XML and in JSON.
inline std::string xml_request(const std::string &method, const std::string &params) {
  return "<request method=\"" + method + "\">\n  <parameters>\n    " + params + "\n  </parameters>\n</request>\n";
}
inline std::string json_request(const std::string &method, const std::string &params) {
  return "{\"request\": {\"method\": \"" + method + "\", \"parameters\": " + params + "}}";
}

// The error documents the front end writes, in XML and in JSON.
inline std::string xml_error(const std::string &method, int code, const std::string &message) {
  return "<response method=\"" + method + "\">\r\n<errors>\r\n<error code=\"" + std::to_string(code) + "\" message=\"" +
         message + "\" />\r\n</errors>\r\n</response>\r\n";
}
inline std::string json_error(const std::string &method, int code, const std::string &message) {
  return "{\"response\" : {\"method\" : \"" + method + "\",\"errors\" : {\"error\" : {\"code\" : \"" +
         std::to_string(code) + "\",\"message\" : \"" + message + "\"}}}}\r\n";
}

// The message phones read with each error code the methods answer.
inline const std::map<int, std::string> kErrorMessages = {
    {10002, "Error parsing request."},
    {10005, "Method not found."},
    {10011, "Parameters not found."},
    {27168, "Your account is not permitted to run this action."},
    {42013, "The account id does not match the owners presence option"},
    {64125, "Invalid mailbox folder"},
    {90039, "Invalid presence."}};
inline std::string xml_error(const std::string &method, int code) {
  return xml_error(method, code, kErrorMessages.at(code));
}
inline std::string json_error(const std::string &method, int code) {
  return json_error(method, code, kErrorMessages.at(code));
}

// A method's answer around its result, in XML and in JSON.
inline std::string xml_answer(const std::string &method, const std::string &body) {
  return "<response method=\"" + method + "\">\r\n<result>\r\n" + body + "</result>\r\n</response>\r\n";
}
inline std::string json_answer(const std::string &method, const std::string &body) {
  return "{\"response\" : { \"method\" : \"" + method + "\", \"result\" : { " + body + "}}}";
}

// The document between the header and the tail, or "<malformed>" when they are not there.
std::string document_of(const std::string &reply);
// Whether libxml2 and jansson accept a document.
bool xml_parses(const std::string &document);
bool json_parses(const std::string &document);

}  // namespace api_test
