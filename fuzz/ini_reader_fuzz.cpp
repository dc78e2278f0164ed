// Arbitrary bytes as config.ini text: the reader never fails except for an
// over-long line, and whatever it reads either validates or names a check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/ini_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  quorvel::config::Config config;
  auto error = quorvel::config::LoadFromText(text, config);
  if (error && size <= 65536) std::abort();
  if (!error) {
    auto invalid = quorvel::config::Validate(config);
    if (invalid && invalid->empty()) std::abort();
  }
  return 0;
}
