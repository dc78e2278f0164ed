#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quorvel::config {

// Reads an INI file over the built-in defaults into `config`; the error text,
// if any. A missing file gives the defaults; malformed lines and values are
// skipped silently.
std::optional<std::string> LoadFromFile(const std::string& fileName, Config& config);

// Reads INI text (the body of LoadFromFile) over the defaults.
std::optional<std::string> LoadFromText(std::string_view text, Config& config);

// Applies one setting; unknown sections and keys and unusable values are ignored.
void parseValue(Config& config, std::string_view section, std::string_view key, std::string_view value);

}  // namespace quorvel::config
