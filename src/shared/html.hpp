#pragma once
// Text placed inside an HTML attribute value of a page the program writes.
#include <string>
#include <string_view>

namespace tovrel::shared {

// `&`, `"`, `'`, `<` and `>` as character references; everything else as it is.
std::string escape_html_attribute(std::string_view text);

}  // namespace tovrel::shared
