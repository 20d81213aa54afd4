#pragma once
// Text made safe for an XML element or attribute, for the test peers and tools that write
// listings: the five markup characters as entities, and a carriage return as a character
// reference (a reader would otherwise turn it into a line feed).
#include <string>
#include <string_view>

namespace vl::test {

inline std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vl::test
