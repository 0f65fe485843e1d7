// Secrets never reach a log line: the redacting printer against the messages that carry them.

#include "pkg/grpcclients/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/api_client/api_client.pb.h"
#include "proto/transcoder_server/transcoder_server.pb.h"

namespace grpcclients {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each case prints one message, then checks which texts must be gone and which must still be
// there. The expected field names are spelled as in the printed form, not as in the lower-case C++
// accessors.
TEST(RedactTest, SecretsAreReplacedAndTheRestKept) {
  proto::AuthResponse auth;
  auth.set_accesstoken("tok-AAA");
  auth.set_refreshtoken("tok-BBB");
  auth.mutable_user()->set_id("u1");
  proto::TicketResponse ticket;
  ticket.set_ticket("tkt-CCC");
  proto::AccessCodeResponse code;
  code.set_accesscode("4711");
  proto::CheckAccessCodeRequest check;
  check.set_eventid("e1");
  check.set_accesscode("4712");
  proto::TicketResponse empty_ticket;
  transcoder_server::AddVideoOutputResponse plain;
  plain.set_id("out-1");
  // A nested message without secrets shows that the walk goes into submessages and leaves their
  // strings alone.
  plain.mutable_inputaddress()->set_ip("10.0.0.1");

  struct Case {
    std::string name;
    // Points at the locals above, which outlive the table.
    const google::protobuf::Message* message;
    std::vector<std::string> secrets;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"tokens", &auth, {"tok-AAA", "tok-BBB"}, {"id: \"u1\"", "AccessToken: \"[redacted]\""}},
      {"ticket", &ticket, {"tkt-CCC"}, {"Ticket: \"[redacted]\""}},
      {"access code answer", &code, {"4711"}, {"AccessCode: \"[redacted]\""}},
      {"access code request", &check, {"4712"}, {"EventId: \"e1\""}},
      {"empty secret stays empty", &empty_ticket, {}, {}},
      {"nothing secret", &plain, {}, {"ID: \"out-1\"", "InputAddress { IP: \"10.0.0.1\" }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = RedactedText(*c.message);
    for (const auto& secret : c.secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
    for (const auto& kept : c.kept) EXPECT_THAT(text, HasSubstr(kept));
    // A line break would split the log entry, so the text must have none.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // The original message is left as it was.
  EXPECT_EQ(auth.accesstoken(), "tok-AAA");
}

// Covers both spellings, with capitals and with underscores, as well as names that only come close
// to a secret word.
TEST(RedactTest, SecretFieldNames) {
  struct Case {
    std::string name;
    bool secret;
  };
  // "MaxCodeAccessAttempts" folds to "maxcodeaccessattempts": it holds "codeaccess" but not
  // "accesscode", so the order of the parts decides. "PIN" folds to "pin", which contains none of
  // the words.
  const std::vector<Case> cases = {
      {"AccessToken", true}, {"refresh_token", true}, {"Ticket", true},     {"AccessCode", true},
      {"access_code", true}, {"Password", true},      {"client_secret", true}, {"PIN", false},
      {"MaxCodeAccessAttempts", false}, {"IsRequired", false}, {"EventId", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretField(c.name), c.secret);
  }
}

}  // namespace
}  // namespace grpcclients
