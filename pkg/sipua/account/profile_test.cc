/*
 * Checks how a profile turns into a SIP Contact and into printable text. The first test starts a
 * stack on a loopback UDP listener, builds a profile against it and compares the Contact with the
 * port the stack reports, then edits the profile's fields and builds the Contact again. The second
 * prints credentials and a profile through String() and fmt and searches the output for the
 * secrets.
 */
#include "pkg/sipua/account/profile.h"

#include <gtest/gtest.h>

#include "pkg/common/async/test_util.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipua/stack/sip_stack.h"

namespace sipua::account {
namespace {

TEST(UserAgentProfile, ContactNamesTheStacksListenerAndTheInstance) {
  common::async::testing::Threads threads(2);
  stack::SipStackConfig config;
  config.Host = "127.0.0.1";
  config.LogLevel = 2;
  auto sip_stack = *stack::SipStack::New(threads.io.get_executor(), std::move(config));
  // Port 0 lets the system pick a free port, so the expected URI below is built from the port
  // returned.
  auto port = sip_stack->Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(port.has_value());

  auto profile = NewProfile(*sip::parser::ParseUri("sip:1000@example.test"), "Desk", std::nullopt, 3600, sip_stack.get());
  ASSERT_TRUE(profile.ContactURI.has_value());
  EXPECT_EQ(profile.ContactURI->String(), "sip:1000@127.0.0.1:" + std::to_string(*port) + ";transport=udp");
  // The instance id carries its own quotes and angle brackets.
  ASSERT_EQ(profile.InstanceID.size(), std::string("\"<urn:uuid:>\"").size() + 36);
  EXPECT_EQ(profile.InstanceID.substr(0, 11), "\"<urn:uuid:");
  // The prefix takes 11 characters and the version digit is at index 14 of a UUID's text, hence 11
  // + 14 = 25.
  EXPECT_EQ(profile.InstanceID[25], '1') << "a time-based (version 1) UUID: " << profile.InstanceID;
  auto contact = profile.Contact();
  EXPECT_EQ(contact.String(), "<" + profile.ContactURI->String() + ">;+sip.instance=" + profile.InstanceID);

  // The value "nil" makes Contact() leave out +sip.instance, so just ContactParams follow the URI.
  profile.InstanceID = "nil";
  profile.ContactParams = {{"expires", "60"}};
  EXPECT_EQ(profile.Contact().String(), "<" + profile.ContactURI->String() + ">;expires=60");

  // Without a stack the profile's own URI is the Contact.
  auto plain = NewProfile(*sip::parser::ParseUri("sip:1000@example.test"), "", std::nullopt, 0, nullptr);
  plain.InstanceID = "nil";
  EXPECT_EQ(plain.Contact().String(), "<sip:1000@example.test>");
  sip_stack->Shutdown();
}

TEST(UserAgentProfile, NoFormatterPrintsThePassword) {
  AuthInfo auth{"alice", "example.test", "s3cret-pass", "0123456789abcdef0123456789abcdef"};
  auto profile = NewProfile(*sip::parser::ParseUri("sip:alice@example.test"), "Alice", auth, 60, nullptr);
  // Half of the 32-digit value is searched for, so a shortened print of it fails too; looking for
  // "alice" keeps an empty text from passing.
  for (const std::string& text : {auth.String(), profile.String(), fmt::format("{}", auth), fmt::format("{}", profile)}) {
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sipua::account
