// A small reader for the SOAP replies of a WS-Management host. It lists the
// elements of a document in order with their local names (prefixes cut),
// attributes and direct text, entities decoded. Namespaces, DTDs and custom
// entities play no part in the replies we read, so none is interpreted
// (a DOCTYPE is refused rather than half-understood).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::winrm {

struct XmlElement {
  std::string name;  // local name
  std::vector<std::pair<std::string, std::string>> attrs;  // local names, decoded values
  std::string text;  // the element's own text, child elements' text left out
  std::size_t depth = 0;

  std::optional<std::string> attr(std::string_view local) const;
};

// Throws std::invalid_argument when the text is not well-formed enough to
// read (an unterminated tag, comment or CDATA section, a DOCTYPE, a closing
// tag that does not match).
std::vector<XmlElement> xml_elements(std::string_view doc);

// Text with &, <, > and quotes escaped, for element text and attribute values.
std::string xml_escape(std::string_view text);

}  // namespace pelorix::winrm
