#pragma once

#include <string_view>

#include "resp/reply.h"

namespace quorvel::server {

inline constexpr std::string_view kWrongTypeError = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kNotIntegerError = "value is not an integer or out of range";

}  // namespace quorvel::server
