/*
 * Escapes in a single pass over the bytes, so the ampersand of a reference just written is not
 * escaped again.
 */
#include "shared/html.hpp"

namespace tovrel::shared {

std::string escape_html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tovrel::shared
