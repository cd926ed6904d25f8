/*
 * Pins how a Frame behaves at its JSON boundary. One test decodes wire text and runs validate() on
 * the outcome, so it covers the decoder's idea of a present member together with the rules per
 * type. The other encodes frames built in code and compares exact text, then sends a request
 * through encode and decode to show that its params survive.
 */
#include "agentd/protocol/frame.hpp"

#include <gtest/gtest.h>

namespace malvoss::agentd::protocol {
namespace {

// Frames as they arrive on the socket, so the table also pins which members count as present.
TEST(Frame, ValidateTable) {
  struct Case {
    const char* wire;
    // Compared with the whole message, so rewording an error in validate() means changing the
    // table too.
    const char* err;  // nullptr: valid
  } cases[] = {
      {R"({"type":"hello"})", nullptr},
      {R"({"type":"hello","params":{"node_id":"n1"}})", nullptr},
      {R"({"type":"welcome"})", nullptr},
      {R"({"type":"heartbeat","id":"x","method":"y"})", nullptr},  // extra members allowed
      {R"({"type":"request","id":"1","method":"session.list"})", nullptr},
      {R"({"type":"request","method":"session.list"})", "request frame requires id"},
      {R"({"type":"request"})", "request frame requires id"},
      {R"({"type":"request","id":"1"})", "request frame requires method"},
      {R"({"type":"response","id":"1","result":[]})", nullptr},
      {R"({"type":"response","id":"1","result":null})", nullptr},  // present, if null
      {R"({"type":"response","id":"1","error":{"code":"internal_error","message":"x"}})", nullptr},
      {R"({"type":"response","id":"1","error":{}})", nullptr},
      {R"({"type":"response","id":"1"})", "response frame requires result or error"},
      {R"({"type":"response","id":"1","error":null})", "response frame requires result or error"},
      {R"({"type":"response","result":{}})", "response frame requires id"},
      {R"({"type":"event","event":{"node_id":"n","seq":1,"type":"session.updated","time":"2025-01-02T03:04:05Z"}})", nullptr},
      {R"({"type":"event"})", "event frame requires event"},
      {R"({"type":"event","event":{"node_id":"n","seq":1,"type":"","time":"2025-01-02T03:04:05Z"}})",
       "event frame requires event type"},
      {R"({"type":"cancel","id":"1"})", nullptr},
      {R"({"type":"cancel"})", "cancel frame requires id"},
      {R"({"type":"pair.pending","result":{"claim_id":"c"}})", nullptr},
      {R"({"type":"pair.pending"})", "pair.pending frame requires result"},
      {R"({"type":"pair.result","result":{}})", nullptr},
      {R"({"type":"pair.result","params":{}})", "pair.result frame requires result"},
      {R"({"type":"Heartbeat"})", "unknown frame type: Heartbeat"},
      {R"({})", "unknown frame type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    // Rows with a bad frame must still decode: {} gives a Frame with an empty type, and it is
    // validate() that rejects it.
    auto f = json::decode<Frame>(c.wire);
    ASSERT_TRUE(f) << f.error().message();
    auto s = f->validate();
    if (c.err == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // An ASSERT rather than an EXPECT, because the next line reads the error, which exists only
      // if validation failed.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

TEST(Frame, EncodesKeyForKey) {
  Frame resp;
  resp.type = std::string(kFrameResponse);
  resp.id = "r1";
  // The empty message is still written, since neither FrameError field is omitempty.
  resp.error = FrameError{"response_too_large", ""};
  EXPECT_EQ(json::encode(resp).value(),
            R"({"type":"response","id":"r1","error":{"code":"response_too_large","message":""}})");

  Frame ev;
  ev.type = std::string(kFrameEvent);
  ev.event = Event{"n1", "", 0, "pty.output", {R"({ "b" : "<x>" })"},
                   *platform::parse_rfc3339("2025-01-02T03:04:05.000000100+08:00")};
  // The raw data loses its spaces and has < and > escaped. The empty session_id is dropped while
  // seq 0 stays. 03:04:05 at +08:00 comes out as 19:04:05 UTC on the day before, with the
  // fraction's trailing zeros trimmed.
  EXPECT_EQ(json::encode(ev).value(),
            R"({"type":"event","event":{"node_id":"n1","seq":0,"type":"pty.output",)"
            R"("data":{"b":"\u003cx\u003e"},"time":"2025-01-01T19:04:05.0000001Z"}})");

  Frame req;
  req.type = std::string(kFrameRequest);
  req.id = "7";
  req.method = "file.read";
  // Already compact and without characters the encoder escapes, so the text can come back
  // unchanged.
  req.params.text = R"({"path":"a"})";
  auto back = json::decode<Frame>(json::encode(req).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params.text, R"({"path":"a"})");
  // Members left out of the wire text decode to empty optionals.
  EXPECT_FALSE(back->error);
  EXPECT_FALSE(back->event);
}

}  // namespace
}  // namespace malvoss::agentd::protocol
