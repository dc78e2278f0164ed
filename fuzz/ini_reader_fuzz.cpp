// Arbitrary bytes as config.ini text: the reader never fails except for an
// over-long line, and whatever it reads either validates or names a check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/ini_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto loaded = quorvel::config::LoadFromText(text);
  if (!loaded.ok() && size <= 65536) std::abort();
  if (loaded.ok()) {
    auto valid = quorvel::config::Validate(*loaded);
    if (!valid.ok() && valid.error().empty()) std::abort();
  }
  return 0;
}
