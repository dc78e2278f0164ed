#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace quorvel::config {

// Reads an INI file over the built-in defaults; the settings, or the error
// text. A missing file gives the defaults; malformed lines and values are
// skipped silently.
util::Result<Config> LoadFromFile(const std::string& fileName);

// Reads INI text (the body of LoadFromFile) over the defaults.
util::Result<Config> LoadFromText(std::string_view text);

// Applies one setting; unknown sections and keys and unusable values are ignored.
void parseValue(Config& config, std::string_view section, std::string_view key, std::string_view value);

}  // namespace quorvel::config
