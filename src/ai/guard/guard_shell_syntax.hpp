// The one reading of a command line: bash's grammar read whole into a tree
// (guard_shell_grammar.hpp reads it). Every judgement of the guard starts
// from this tree: the hard floor walks what it runs, the rule patterns read
// its commands, and the read-only test takes the lines that stay inside a
// small subset of it.
//
// Words keep their structure: quotes and escapes are removed from the text,
// expansions stand as parts of their own, and the commands inside a
// substitution are a list of their own, read with the same grammar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorix::ai {

struct SyntaxList;

struct SyntaxPart {
  enum class Kind : std::uint8_t {
    Text,          // `text`, as bash takes it
    Variable,      // $NAME or ${NAME}: `text` the name
    Special,       // $?, $#, $@, $*, $$, $!, $-, $0 … $9: `text` the character
    Glob,          // *, ?, a bracket expression or an extended pattern, as written in `text`
    Home,          // a leading ~: `text` what follows it (empty, a user name, + or -)
    Brace,         // an unquoted `{`, `,` inside braces, or `}`
    Substitution,  // $(…), `…` (`text` "$"), <(…) or >(…) (`text` "<" or ">"): `lists` the commands
    Arithmetic,    // $((…)) or $[…]: a number; `lists` what it substitutes
    Opaque,        // ${…} with an operator, ${!…}, ${#…}: a value the reading does not compute
  };
  Kind kind = Kind::Text;
  // Inside quotes: not split into words, not a pattern.
  bool quoted = false;
  // Text that only an expansion shows ($'…' decoded, $"…"): what runs is
  // what the text says, though the line does not spell it plainly.
  bool expanded = false;
  std::string text;
  // The part as written, for expansions (the rule patterns read it).
  std::string source;
  std::vector<SyntaxList> lists;
};

struct SyntaxWord {
  std::vector<SyntaxPart> parts;
};

struct SyntaxAssignment {
  std::string name;
  // `NAME[subscript]=`: the subscript, which bash evaluates.
  std::vector<SyntaxWord> subscript;
  bool append = false;  // +=
  bool array = false;   // NAME=(…): `elements` hold the words
  SyntaxWord value;
  std::vector<SyntaxWord> elements;
};

struct SyntaxRedirect {
  enum class Op : std::uint8_t {
    Input,       // <
    Output,      // >
    Append,      // >>
    Clobber,     // >|
    ReadWrite,   // <>
    DupInput,    // <&
    DupOutput,   // >& (a file when the target is no descriptor)
    OutputBoth,  // &>
    AppendBoth,  // &>>
    HereDoc,     // << and <<-: `target` the body
    HereString,  // <<<
  };
  Op op = Op::Input;
  int fd = -1;                   // the descriptor written before the operator, -1 for none
  bool fd_variable = false;      // {NAME}> : a descriptor the shell picks
  bool literal_body = false;     // a here-document whose delimiter is quoted
  SyntaxWord target;
};

struct SyntaxCommand {
  enum class Kind : std::uint8_t {
    Simple,
    Group,        // { …; }
    Subshell,     // ( … )
    If,           // bodies: condition, then-part, [condition, then-part]…, [else-part]
    For,          // `name`, `words` (none given: the positional parameters), bodies: the loop
    ArithFor,     // for ((…)): `words` the three expressions, bodies: the loop
    While,        // bodies: condition, loop
    Until,
    Case,         // `words`: the subject; `patterns` and `bodies` one per item
    Select,       // as For
    Function,     // `name`, bodies: the body (one list holding the compound command)
    Conditional,  // [[ … ]]: `words` between the brackets
    Arithmetic,   // (( … )): `words` the expression
    Coproc,       // coproc [NAME] command: bodies: the command
  };
  Kind kind = Kind::Simple;
  std::vector<SyntaxAssignment> assignments;
  std::vector<SyntaxWord> words;
  std::vector<SyntaxRedirect> redirects;
  std::vector<SyntaxList> bodies;
  std::vector<std::vector<SyntaxWord>> patterns;
  std::string name;
  bool words_given = false;  // For and Select: `in` was written
  bool pipes_stderr = false;  // followed by |&
};

struct SyntaxPipeline {
  std::vector<SyntaxCommand> commands;
  bool negated = false;  // !
  bool timed = false;    // time [-p]
};

// How an item follows the one before it.
enum class SyntaxJoin : std::uint8_t { First, And, Or, Semicolon, Ampersand, Newline };

struct SyntaxItem {
  SyntaxJoin join = SyntaxJoin::First;
  SyntaxPipeline pipeline;
  bool background = false;  // followed by &
};

struct SyntaxList {
  std::vector<SyntaxItem> items;
};

}  // namespace pelorix::ai
