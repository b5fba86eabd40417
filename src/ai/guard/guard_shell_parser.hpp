// The reader behind guard_parse_shell: one pass over the line with bash's
// grammar, recursive where bash nests (compound commands, substitutions).
// Its commands and lists are read in guard_shell_grammar.cpp, its words in
// guard_shell_words.cpp. Internal to the guard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ai/guard/guard_shell_syntax.hpp"

namespace pelorix::ai {

// What the reading finds about the line as a whole, shared with the readers
// of text nested in it (backquotes).
struct ParseNotes {
  bool strict = true;
  bool history = false;
  bool history_builds = false;
  // Nesting went past kMaxShellDepth.
  bool too_deep = false;
};

// No one writes deeper; a deeper line is not read at all.
inline constexpr int kMaxShellDepth = 256;

class ShellParser {
 public:
  ShellParser(std::string_view s, ParseNotes& notes, int depth) : s_(s), notes_(notes), depth_(depth) {}

  // Reads all of the text as one list; false where bash would not run it.
  bool whole(SyntaxList& out);

 private:
  enum class WordMode : std::uint8_t {
    Command,      // a word of a command: ends at a blank or an operator
    Conditional,  // inside [[ … ]]: `(`, `)`, `<`, `>` belong to the word
  };

  // --- lists and commands (guard_shell_grammar.cpp)
  bool list(SyntaxList& out);
  bool pipeline(SyntaxPipeline& out);
  bool command(SyntaxCommand& out);
  bool simple(SyntaxCommand& out);
  bool compound(std::string_view keyword, SyntaxCommand& out);
  bool group(SyntaxCommand& out, char open);
  bool if_clause(SyntaxCommand& out);
  bool for_clause(SyntaxCommand& out, SyntaxCommand::Kind kind);
  bool loop_body(SyntaxCommand& out);
  bool while_clause(SyntaxCommand& out, SyntaxCommand::Kind kind);
  bool case_clause(SyntaxCommand& out);
  bool conditional(SyntaxCommand& out);
  bool function(SyntaxCommand& out, std::string name);
  bool trailing_redirects(SyntaxCommand& out);
  bool expect_keyword(std::string_view word);
  bool nonempty_list(SyntaxList& out);
  bool array_elements(SyntaxAssignment& a);
  bool assignment(std::string_view raw, SyntaxAssignment& out);

  // --- redirections (guard_shell_grammar.cpp)
  bool redirect_here() const;
  bool redirect(SyntaxCommand& out);
  bool here_document(SyntaxRedirect& r, bool strip_tabs);

  // --- words (guard_shell_words.cpp)
  bool word(SyntaxWord& w, WordMode mode);
  bool double_quoted(SyntaxWord& w, bool expanded);
  bool dollar(SyntaxWord& w, bool quoted);
  bool parameter(SyntaxWord& w, bool quoted, std::size_t start);
  bool substitution(SyntaxWord& w, bool quoted, std::size_t start, std::string_view kind);
  bool arithmetic(SyntaxWord& w, bool quoted, std::size_t start, char closer);
  bool backquote(SyntaxWord& w, bool quoted);
  bool ansi_c(SyntaxWord& w);
  void tilde(SyntaxWord& w);
  bool extended_pattern(SyntaxWord& w);
  void bracket(SyntaxWord& w, bool word_start);
  void history_at(bool in_double_quotes);
  // Reads the inside of $((…)), ((…)) or ${…} up to `closer` into `w`,
  // with its expansions; false when it does not end there. An empty
  // closer reads to the end of the text.
  bool expression(SyntaxWord& w, std::string_view closer);
  bool expression_inside(SyntaxWord& w, std::string_view closer);
  bool nested(SyntaxList& out, std::string_view text);

  // --- characters
  char at(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool end() const { return i_ >= s_.size(); }
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  static bool meta(char c);
  void skip_blanks();
  // Blanks, comments and line breaks, with any here-document bodies the
  // line breaks lead into.
  void skip_linebreaks();
  void newline();
  void skip_comment();
  // The keyword at the current position when a reserved word stands there.
  std::string_view keyword() const;
  bool deeper();

  std::string_view s_;
  std::size_t i_ = 0;
  ParseNotes& notes_;
  int depth_ = 0;
  // Here-documents: their bodies begin after the line break at
  // `body_after_` and the reading resumes at `resume_at_` once it passes it.
  std::size_t body_after_ = std::string_view::npos;
  std::size_t resume_at_ = 0;
};

}  // namespace pelorix::ai
