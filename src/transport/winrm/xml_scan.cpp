/*
 * Scans an XML document in one pass into a flat list of elements in the order of their start tags,
 * and escapes text for use in XML. Each element carries its depth, so readers can recover the
 * nesting from the list alone. A stack of open elements decides where text goes and checks the end
 * tags. Prefixes are cut from the stored names without resolving namespaces, and structural errors
 * throw std::invalid_argument.
 */
#include "transport/winrm/xml_scan.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace pelorix::winrm {
namespace {

// "rsp:Stream" becomes "Stream". Attribute names pass through here too, so "xmlns:s" is stored as
// "s".
std::string_view local_name(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Decodes the predefined entities and character references; an unknown
// entity stays as written.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    // With no semicolon within 12 characters this is taken as a bare ampersand, and the text after
    // it is scanned as usual. The longest plain reference to a code point, "&#x10FFFF;", has its
    // semicolon 9 characters on and fits.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "amp") out.push_back('&');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      try {
        std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(std::string(ent.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10));
        // Surrogates and values above the Unicode range have no valid UTF-8 form, so they become
        // the replacement character.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
        append_utf8(out, cp);
      } catch (...) {
        // stoul throws when there are no digits, as in "&#x;", or the number is too large; the
        // reference is then kept as written.
        out.append(s.substr(i, semi - i + 1));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Continues after the semicolon, so decoded output is not decoded again: "&amp;lt;" gives the
    // text "&lt;".
    i = semi;
  }
  return out;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> XmlElement::attr(std::string_view local) const {
  for (const auto& [k, v] : attrs)
    if (k == local) return v;
  return std::nullopt;
}

std::vector<XmlElement> xml_elements(std::string_view doc) {
  std::vector<XmlElement> out;
  // Holds indexes, not pointers, because out may move its elements as it grows. The qualified name
  // is kept so that an end tag must match its prefix as well.
  std::vector<std::pair<std::string, std::size_t>> open;  // qualified name, index in out
  std::size_t i = 0;
  auto text_to_current = [&](std::string_view t) {
    // Text outside the root is dropped. Text around a child is joined in the parent: in
    // "<a>x<b/>y</a>" the text of a is "xy".
    if (!open.empty()) out[open.back().second].text += decode(t);
  };
  while (i < doc.size()) {
    auto lt = doc.find('<', i);
    if (lt == std::string_view::npos) {
      text_to_current(doc.substr(i));
      break;
    }
    text_to_current(doc.substr(i, lt - i));
    if (doc.compare(lt, 4, "<!--") == 0) {
      auto end = doc.find("-->", lt + 4);
      if (end == std::string_view::npos) throw std::invalid_argument("XML 注释未结束");
      i = end + 3;
    } else if (doc.compare(lt, 9, "<![CDATA[") == 0) {
      auto end = doc.find("]]>", lt + 9);
      if (end == std::string_view::npos) throw std::invalid_argument("XML CDATA 未结束");
      // CDATA content is literal, so it is added without decoding entities.
      if (!open.empty()) out[open.back().second].text.append(doc.substr(lt + 9, end - lt - 9));
      i = end + 3;
    } else if (doc.compare(lt, 2, "<?") == 0) {
      auto end = doc.find("?>", lt + 2);
      if (end == std::string_view::npos) throw std::invalid_argument("XML 处理指令未结束");
      i = end + 2;
    } else if (doc.compare(lt, 2, "<!") == 0) {
      // Comments and CDATA also begin with "<!", so they have to be tested first. What remains,
      // such as DOCTYPE, is refused, so a document cannot define entities of its own.
      throw std::invalid_argument("XML 含有不支持的声明");
    } else if (doc.compare(lt, 2, "</") == 0) {
      auto gt = doc.find('>', lt);
      if (gt == std::string_view::npos) throw std::invalid_argument("XML 标签未结束");
      std::string_view name = doc.substr(lt + 2, gt - lt - 2);
      while (!name.empty() && space(name.back())) name.remove_suffix(1);
      if (open.empty() || open.back().first != name) throw std::invalid_argument("XML 结束标签不匹配");
      open.pop_back();
      i = gt + 1;
    } else {
      std::size_t p = lt + 1;
      std::size_t name_end = p;
      while (name_end < doc.size() && !space(doc[name_end]) && doc[name_end] != '>' && doc[name_end] != '/') ++name_end;
      XmlElement el;
      std::string qname(doc.substr(p, name_end - p));
      if (qname.empty()) throw std::invalid_argument("XML 标签名为空");
      el.name = std::string(local_name(qname));
      // The number of elements still open: 0 for the root, 1 for its children.
      el.depth = open.size();
      p = name_end;
      bool self_closing = false;
      for (;;) {
        while (p < doc.size() && space(doc[p])) ++p;
        if (p >= doc.size()) throw std::invalid_argument("XML 标签未结束");
        if (doc[p] == '>') {
          ++p;
          break;
        }
        if (doc[p] == '/') {
          if (p + 1 >= doc.size() || doc[p + 1] != '>') throw std::invalid_argument("XML 标签未结束");
          self_closing = true;
          p += 2;
          break;
        }
        auto eq = doc.find('=', p);
        if (eq == std::string_view::npos) throw std::invalid_argument("XML 属性缺少值");
        std::string_view key = doc.substr(p, eq - p);
        while (!key.empty() && space(key.back())) key.remove_suffix(1);
        p = eq + 1;
        while (p < doc.size() && space(doc[p])) ++p;
        if (p >= doc.size() || (doc[p] != '"' && doc[p] != '\'')) throw std::invalid_argument("XML 属性值缺少引号");
        char q = doc[p];
        auto close = doc.find(q, p + 1);
        if (close == std::string_view::npos) throw std::invalid_argument("XML 属性值未结束");
        el.attrs.emplace_back(std::string(local_name(key)), decode(doc.substr(p + 1, close - p - 1)));
        p = close + 1;
      }
      // The element goes into out first, so its index is size minus one. A self-closing element is
      // not opened, since no end tag will come to remove it.
      out.push_back(std::move(el));
      if (!self_closing) open.emplace_back(std::move(qname), out.size() - 1);
      i = p;
    }
  }
  // Catches a document cut off between tags, which would otherwise look complete.
  if (!open.empty()) throw std::invalid_argument("XML 元素未结束");
  return out;
}

// Both quote characters are escaped, so the result fits element text and attribute values of
// either quoting style. Bytes outside the five special characters pass unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelorix::winrm
