/*
 * Writes a LocalTime in the local zone as RFC 3339, handing the zero time to the writer
 * unconverted.
 */
#include "agentd/protocol/results.hpp"

namespace malvoss::platform::json {

void Codec<agentd::protocol::LocalTime>::write(Writer& w, const agentd::protocol::LocalTime& v, unsigned) {
  if (is_zero(v.t)) {
    w.time(v.t);
    return;
  }
  w.string(format_time(v.t, kRFC3339Nano, local_location()));
}

}  // namespace malvoss::platform::json
