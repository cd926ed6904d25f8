#include "platform/text/columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malvoss::platform {
namespace {

TEST(ElasticColumns, AlignsCellsPerRunOfAdjacentLines) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"table", "ID\tNAME\tSTATUS\np-1\talpha project\tactive\n",
       "ID    NAME            STATUS\n"
       "p-1   alpha project   active\n"},
      {"last cell never padded", "a\tb\nlonger\tc  \n", "a        b\nlonger   c  \n"},
      // A line without a cell in a column ends that column's block: widths restart below it.
      {"blocks", "k:\tv\n--- Part ---\t\n  x:\t1\nplain line\nlong key:\tv\n",
       "k:             v\n--- Part ---   \n  x:           1\nplain line\nlong key:   v\n"},
      // Inner columns are measured only over the lines that have them.
      {"nested", "a\tb\tc\nxx\ty\nlonger\tz\tw\n", "a        b   c\nxx       y\nlonger   z   w\n"},
      {"code points", "名字\tx\nab\ty\n", "名字   x\nab   y\n"},
      {"empty cells padded", "\t\tend\n", "      end\n"},
      {"no trailing newline", "a\tb", "a   b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elastic_columns(c.in, 3), c.want);
  }
}

}  // namespace
}  // namespace malvoss::platform
