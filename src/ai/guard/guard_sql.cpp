// Classifying SQL for the database tool and for clients the shell runs:
// a dropped database is the hard floor in any spelling; otherwise the first
// word after comments decides.
#include "ai/guard/guard_sql.hpp"

#include <string>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_rules.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kReads[] = {"use", "show", "desc", "describe", "select", "explain"};

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// `sql` lowercased with every comment a blank; an executable comment
// (`/*!…*/`, `/*M!…*/`) keeps its text, which the server runs. Quoted text
// stays as it is (a prepared statement's text is SQL too).
std::string plain_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < sql.size()) out += sql[++i];
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c == '#' || (c == '-' && next == '-')) {
      while (i < sql.size() && sql[i] != '\n') ++i;
      out += ' ';
      continue;
    }
    if (c == '/' && next == '*') {
      std::size_t j = i + 2;
      const bool runs = j < sql.size() && (sql[j] == '!' || (sql[j] == 'M' && j + 1 < sql.size() && sql[j + 1] == '!'));
      auto close = sql.find("*/", j);
      if (close == std::string_view::npos) close = sql.size();
      out += ' ';
      if (runs) {
        j = sql.find('!', j) + 1;
        while (j < close && sql[j] >= '0' && sql[j] <= '9') ++j;
        out.append(sql.substr(j, close - j));
        out += ' ';
      }
      i = close + 1;
      continue;
    }
    out += c;
  }
  return ascii_lower(out);
}

// The statements of plain SQL, cut at `;`, `\g` and `\G` outside quotes;
// false when it holds another client command (`\!` runs a shell).
bool statements(std::string_view sql, std::vector<std::string_view>& out) {
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';' || c == '\\') {
      if (c == '\\' && (i + 1 >= sql.size() || sql[i + 1] != 'g')) return false;  // lowercased \G too
      out.push_back(sql.substr(start, i - start));
      if (c == '\\') ++i;
      start = i + 1;
    }
  }
  out.push_back(sql.substr(start));
  return true;
}

}  // namespace

bool guard_sql_drops_database(std::string_view sql) {
  static const GuardPattern drop = guard_compile_regex(R"re(\bdrop\s+(database|schema)\b)re");
  return guard_search(*drop, plain_sql(sql));
}

bool guard_sql_read_only(std::string_view sql) {
  if (guard_sql_hidden_write(sql)) return false;
  const std::string text = plain_sql(sql);
  std::vector<std::string_view> parts;
  if (!statements(text, parts)) return false;
  bool any = false;
  for (auto part : parts) {
    std::string_view word = guard_first_word(part);
    if (word.empty()) continue;
    if (!guard_one_of(kReads, word)) return false;
    any = true;
  }
  return any;
}

std::optional<std::string> guard_sql_hidden_write(std::string_view sql) {
  const std::string upper = ascii_upper(sql);
  if (upper.find("/*!") != std::string::npos || upper.find("/*M!") != std::string::npos) return "可执行注释";
  for (std::string_view word : {"OUTFILE", "DUMPFILE"}) {
    for (auto at = upper.find(word); at != std::string::npos; at = upper.find(word, at + 1)) {
      const bool starts = at == 0 || !word_char(upper[at - 1]);
      const bool ends = at + word.size() == upper.size() || !word_char(upper[at + word.size()]);
      if (starts && ends) return "写入服务器文件";
    }
  }
  return std::nullopt;
}

GuardVerdict guard_classify_sql(std::string_view sql) {
  if (guard_sql_drops_database(sql)) return guard_hard_floor("DROP DATABASE/SCHEMA");
  const std::string text = std::string(guard_trim(plain_sql(sql)));
  std::string_view word = guard_first_word(text);
  if (word.empty()) return guard_safe();
  if (guard_one_of(kReads, word)) return guard_safe();
  if (word == "set") return guard_verdict(RiskLevel::Confirm, "db_write", "SET 变更需确认");
  if (word == "drop") return guard_verdict(RiskLevel::Confirm, "db_write", "DROP 语句");
  return guard_verdict(RiskLevel::Confirm, "db_write", "非只读 SQL");
}

}  // namespace pelorix::ai
