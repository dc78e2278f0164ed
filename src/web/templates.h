#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace quorvel::web {

// The page templates, compiled into the program. Every value is inserted with
// {{name}}, which escapes it for element text and quoted attributes alike.
enum class Page { Login, Dashboard, Keys, Key, Operations, Browse, Status, Problem };

// The template's text; the framed pages take their browser title from the
// value Title.
std::string TemplateText(Page page);

// Compiles the page's template and renders it; nothing when the template
// does not compile.
std::optional<std::string> RenderPage(Page page, const kainjow::mustache::data& data);

// For the pages that list keys: the template's text around {{{KeyLinks}}} is
// rendered by the engine, and in place of the tag one link per key is written
// straight into the page, the key escaped with the engine's own HTML escaping
// and percent-encoded in the link. At 100,000 keys a template section per key,
// or one huge value passed through the engine, costs far more time and memory.
enum class KeyStyle { Chip, Tile };
std::optional<std::string> RenderKeyListPage(Page page, const kainjow::mustache::data& data,
                                             const std::vector<std::string>& keys, KeyStyle style);

}  // namespace quorvel::web
