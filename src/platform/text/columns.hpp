// Elastic columns: Go text/tabwriter's alignment with no minimum width, space padding and no
// flags, as the command-line tables use it.
//
//   std::cout << elastic_columns("NAME\tSTATUS\nalpha\tok\n", 3);
//   // NAME    STATUS
//   // alpha   ok
//
// A line is cut at tabs into cells; each cell a tab ends belongs to a column and is padded with
// spaces to the widest cell of that column plus `padding`, the width taken over the run of
// adjacent lines that have a cell in that column. The last cell of a line is never padded.
// Widths count code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace malvoss::platform {

std::string elastic_columns(std::string_view text, std::size_t padding = 3);

}  // namespace malvoss::platform
