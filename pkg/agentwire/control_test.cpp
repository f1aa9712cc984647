/*
 * Pins the control message's JSON: the exact text the encoder writes, and what the decoder accepts
 * or refuses.
 */
#include <gtest/gtest.h>

#include "pkg/agentwire/agentwire.h"

namespace agentwire {
namespace {

// The text the panel of the previous release sent for each message: agents
// of that release read what this panel sends.
TEST(ControlMessageTest, EncodesTheTextOfThePreviousRelease) {
  struct Case {
    ControlMessage m;
    std::string json;
  } cases[] = {
      {{"fast_poll", "web01", 5}, R"({"type":"fast_poll","vm":"web01","interval":5})"},
      {{"stop_poll", "c1", 0}, R"({"type":"stop_poll","vm":"c1","interval":0})"},
      {{"fast_poll", "a\"b\\c/\xc3\xa9\x01\t\x7f", -3},
       "{\"type\":\"fast_poll\",\"vm\":\"a\\\"b\\\\c/\xc3\xa9\\u0001\\t\x7f\",\"interval\":-3}"},
      {{"fast_poll", "", INT64_MAX}, R"({"type":"fast_poll","vm":"","interval":9223372036854775807})"},
  };
  // Every case must also decode back to the same three fields.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeControlMessage(c.m), c.json);
    auto back = DecodeControlMessage(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(back->Type, c.m.Type);
    EXPECT_EQ(back->VM, c.m.VM);
    EXPECT_EQ(back->Interval, c.m.Interval);
  }
}

TEST(ControlMessageTest, DecodesWhatAgentsHaveAlwaysTaken) {
  // Keys in any order, nulls, unknown keys and unknown types such as reboot all decode. The
  // interval must be an integer within int64, so 2^63, 2^64, 5.0 and "5" fail. A non-object, empty
  // or non-JSON text, and a second value after the object, fail as well.
  struct Case {
    const char* payload;
    bool ok;
    ControlMessage want;
  } cases[] = {
      {R"({"interval":7,"vm":"a","type":"fast_poll"})", true, {"fast_poll", "a", 7}},
      {R"({"type":"stop_poll","vm":"c1"})", true, {"stop_poll", "c1", 0}},
      {R"({})", true, {}},
      {R"({"type":null,"vm":null,"interval":null})", true, {}},
      {R"({"extra":[1,{"x":2}],"type":"reboot","vm":"w"})", true, {"reboot", "w", 0}},
      {R"({"type":"fast_poll","vm":"w","interval":-5})", true, {"fast_poll", "w", -5}},
      {R"({"interval":9223372036854775807})", true, {"", "", INT64_MAX}},
      {R"({"interval":9223372036854775808})", false, {}},
      {R"({"interval":18446744073709551616})", false, {}},
      {R"({"interval":5.0})", false, {}},
      {R"({"interval":"5"})", false, {}},
      {R"({"type":1})", false, {}},
      {R"({"vm":["w"]})", false, {}},
      {R"([{"type":"fast_poll"}])", false, {}},
      {R"("fast_poll")", false, {}},
      {"", false, {}},
      {"not json", false, {}},
      {R"({"type":"fast_poll"} {})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto m = DecodeControlMessage(c.payload);
    // ASSERT ends the test on a mismatch, and failed cases skip the field checks, so m is read
    // only when it holds a message.
    ASSERT_EQ(bool(m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.want.Type);
    EXPECT_EQ(m->VM, c.want.VM);
    EXPECT_EQ(m->Interval, c.want.Interval);
  }
}

}  // namespace
}  // namespace agentwire
