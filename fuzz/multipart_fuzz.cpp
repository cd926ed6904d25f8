// The multipart writer with outside field and file names, values and boundaries.
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "platform/http/multipart.hpp"

using namespace malvoss;

// Cuts the input at NUL bytes and builds one multipart body from the pieces, carrying on after any
// call that is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::fields(fuzz::text(data, size));
  std::string body;
  platform::MultipartWriter w(&body);
  (void)w.set_boundary(parts[0]);
  (void)w.form_data_content_type();
  // Pieces are taken in threes as field name, file name and content; a leftover pair becomes a
  // plain field. Of six pieces, 1 to 3 make a file and 4 and 5 a field.
  for (std::size_t i = 1; i + 1 < parts.size(); i += 3) {
    if (i + 2 < parts.size()) {
      (void)w.create_form_file(parts[i], parts[i + 1]);
      (void)w.write(parts[i + 2]);
    } else {
      (void)w.write_field(parts[i], parts[i + 1]);
    }
  }
  (void)w.create_part({{std::string(parts.back()), "v"}});
  (void)w.close();
  (void)platform::multipart_escape_quotes(parts.back());
  return 0;
}
