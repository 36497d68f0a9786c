// The method table's load and unload steps.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "phone_methods.h"

namespace {

using namespace api_test;

class MethodTable : public ApiFixture {};

TEST_F(MethodTable, UnloadAndLoadRegisterEachMethodOncePerFormat) {
  const int xml = cvo_container_count(phone_methods_xml), json = cvo_container_count(phone_methods_json);
  // The voicemail lists, operations and play and the parking lots in both formats; presence in
  // XML six, in JSON three.
  EXPECT_EQ(15, xml);
  EXPECT_EQ(12, json);
  EXPECT_EQ(0, phone_method_internal_api_unregister());
  EXPECT_EQ(0, cvo_container_count(phone_methods_xml) + cvo_container_count(phone_methods_json));
  EXPECT_EQ(0, phone_method_internal_api_register());
  EXPECT_EQ(0, phone_method_internal_api_register());  // a second load replaces, never doubles
  EXPECT_EQ(xml, cvo_container_count(phone_methods_xml));
  EXPECT_EQ(json, cvo_container_count(phone_methods_json));
}

TEST_F(MethodTable, ListsStayRegisteredWhenTheActionOutputCannotBeMade) {
  phone_method_internal_api_unregister();
  cvtest::log_clear();
  cvtest::alloc_fail_nth(1);
  EXPECT_EQ(-1, phone_method_internal_api_register());
  cvtest::alloc_fail_clear();
  EXPECT_EQ(1u, cvtest::log_find_containing(CVN_LOG_ERROR, "Memory Allocation Failure").size());
  const std::string reply = call_alice(
      "<request method=\"kestrelux.users.voicemail.getFolderList\"><parameters><account_id>6001</account_id>"
      "</parameters></request>");
  EXPECT_NE(std::string::npos, reply.find("<folder name=\"INBOX\" count=\"0\"/>")) << reply;
  // The play method sends manager actions: without their output it is not registered.
  EXPECT_NE(std::string::npos,
            call_alice("<request method=\"kestrelux.users.voicemail.play\"><parameters><account_id>6001</account_id>"
                       "<message_id>INBOX-0</message_id></parameters></request>")
                .find("10005"));
  const std::string parking =
      call_alice("<request method=\"kestrelux.users.parkingLots.getList\"><parameters/></request>");
  EXPECT_NE(std::string::npos, parking.find("10005")) << parking;  // it needs the action output
}

}  // namespace
