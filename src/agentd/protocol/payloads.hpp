// The payloads of the session frames other than requests and responses: the hello's params, the
// welcome, the pairing answers, and the data of the terminal events. Declared once for the node
// agent and the gateway; record names are the reading end's, as they appear in its decode errors.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::protocol {

namespace json = platform::json;

// The hello's params of a node session, as the gateway reads them.
struct HelloParams {
  std::string node_name;
  std::string agent_version;
  std::string os;
  std::string arch;
  std::vector<std::string> capabilities;
  std::vector<std::string> workspace_roots;

  static constexpr auto json_record() {
    using T = HelloParams;
    return json::record("helloParams", json::field("node_name", &T::node_name),
                        json::field("agent_version", &T::agent_version), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("capabilities", &T::capabilities),
                        json::field("workspace_roots", &T::workspace_roots));
  }
};

// What the gateway reads of a pairing hello besides its HelloParams.
struct PairParams {
  std::string mode;  // "pair" (or empty) or "claim"
  std::string pair_key;
  std::string code;

  static constexpr auto json_record() {
    using T = PairParams;
    return json::record("pairParams", json::field("mode", &T::mode), json::field("pair_key", &T::pair_key),
                        json::field("code", &T::code));
  }
};

// A pairing hello's params as the node writes them: PairParams, then HelloParams, in one object.
struct PairHelloParams {
  std::string mode;
  std::string pair_key;
  std::string code;
  std::string node_name;
  std::string agent_version;
  std::string os;
  std::string arch;
  std::vector<std::string> capabilities;
  std::vector<std::string> workspace_roots;

  static constexpr auto json_record() {
    using T = PairHelloParams;
    return json::record("PairHelloParams", json::field("mode", &T::mode), json::field("pair_key", &T::pair_key),
                        json::field("code", &T::code, json::omitempty), json::field("node_name", &T::node_name),
                        json::field("agent_version", &T::agent_version), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("capabilities", &T::capabilities),
                        json::field("workspace_roots", &T::workspace_roots));
  }
};

// The welcome's result; the credential only when this session issued one.
struct WelcomeResult {
  std::string node_id;
  std::string credential;

  static constexpr auto json_record() {
    using T = WelcomeResult;
    return json::record("WelcomeResult", json::field("node_id", &T::node_id),
                        json::field("credential", &T::credential, json::omitempty));
  }
};

// "pair.pending": the claim waiting for a person to confirm its code.
struct PairPendingResult {
  std::string claim_id;
  std::string code;
  platform::TimePoint expires_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = PairPendingResult;
    return json::record("Pending", json::field("claim_id", &T::claim_id), json::field("code", &T::code),
                        json::field("expires_at", &T::expires_at));
  }
};

// "pair.result": the new node and its credential.
struct PairResult {
  std::string node_id;
  std::string credential;

  static constexpr auto json_record() {
    using T = PairResult;
    return json::record("PairResult", json::field("node_id", &T::node_id),
                        json::field("credential", &T::credential));
  }
};

// The data of a "pty.output" event. The control plane reads it in place, without this record
// (its terminal socket decodes the output straight from the event's text).
struct PtyOutputData {
  std::string pty_id;
  std::string data;  // standard base64

  static constexpr auto json_record() {
    using T = PtyOutputData;
    return json::record("ptyOutput", json::field("pty_id", &T::pty_id), json::field("data", &T::data));
  }
};

// The data of a "pty.exit" event.
struct PtyExitData {
  std::string pty_id;

  static constexpr auto json_record() {
    using T = PtyExitData;
    return json::record("ptyExit", json::field("pty_id", &T::pty_id));
  }
};

}  // namespace malvoss::agentd::protocol
