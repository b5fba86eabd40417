// The walker the expansion of a line is made of (guard_expansion.hpp):
// the state a shell keeps while it runs the line (variables, working
// directories) and the walk over the tree that fills LineRuns. Its parts
// live in guard_expansion.cpp (lists, commands and runs),
// guard_word_values.cpp (what words and values become) and
// guard_builtin_effects.cpp (what builtins do to the state).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard_braces.hpp"
#include "ai/guard/guard_expansion.hpp"

namespace pelorix::ai::walk {

inline constexpr std::size_t kMaxValues = 64;        // of one name
inline constexpr std::size_t kMaxCombinations = 64;  // of the values one command uses
inline constexpr std::size_t kMaxPlaces = 8;         // working directories one command may run in
inline constexpr std::size_t kMaxRuns = 4096;
inline constexpr std::size_t kMaxWork = 20000;  // commands walked, loops and branches counted
inline constexpr std::size_t kMaxItems = 64;    // paths xargs may read
inline constexpr std::size_t kMaxValueText = std::size_t{1} << 16;  // bytes of one value
inline constexpr int kMaxNesting = 8;           // shells and wrappers inside each other
inline constexpr std::size_t kMaxFunctions = 64;

using Pieces = std::vector<FieldPiece>;

bool same_piece(const FieldPiece& a, const FieldPiece& b);
bool same_pieces(const Pieces& a, const Pieces& b);
bool same_field(const Field& a, const Field& b);
// Appends a piece, joining text to text.
void add_piece(Pieces& out, FieldPiece p);
FieldPiece text_piece(std::string t);
FieldPiece unknown_piece();

struct Value {
  Pieces pieces;
  // May be code where bash evaluates arithmetic: text the line does not
  // know (read, a substitution) or that holds a substitution.
  bool code = false;
};

struct Var {
  std::vector<Value> values;
  // May still hold the value it had before the line.
  bool outer = true;
};

struct State {
  std::map<std::string, Var, std::less<>> vars;
  std::vector<GuardPlace> cwd;
  // A file of the host ran in this shell (source): any name may hold anything.
  bool sourced = false;
  // The line sets IFS: unquoted expansions split where it says.
  bool ifs_set = false;
};

// Adds a place once; past kMaxPlaces the place is unknown.
void add_place(std::vector<GuardPlace>& places, const GuardPlace& p);
// `into` becomes what either state may be.
void merge(State& into, const State& from);
// Identifiers in an arithmetic text (`x`, `$x`, `a[i]`): each names a
// variable bash evaluates there.
std::vector<std::string> arithmetic_names(std::string_view text);

// Which value each name with several takes in one combination.
using Choice = std::map<std::string, std::size_t, std::less<>>;

class Walker {
 public:
  explicit Walker(LineRuns& out) : out_(out) {}

  struct Flow {
    RunInput input = RunInput::Inherited;
    std::vector<std::size_t> producers;
    std::optional<std::string> input_text;
    std::vector<std::size_t>* sink = nullptr;  // runs writing into the pipe that follows
    bool terminal = true;                      // output reaches the line's own output
    int pipeline = -1;
    int stage = 0;
  };

  void collect_functions(const SyntaxList& l);
  void list(const SyntaxList& l, State& s, const Flow& flow, int depth);
  void shell_text(std::string_view text, State& s, const Flow& flow, int depth);

 private:
  bool spent() {
    if (++work_ <= kMaxWork && out_.runs.size() <= kMaxRuns) return false;
    out_.too_many_values = true;
    return true;
  }

  void pipeline(const SyntaxPipeline& p, State& s, const Flow& flow, int depth);
  void command(const SyntaxCommand& c, State& s, const Flow& flow, int depth);
  void simple(const SyntaxCommand& c, State& s, const Flow& flow, int depth);
  void loop(const SyntaxCommand& c, State& s, const Flow& flow, int depth);
  void compound_redirects(const SyntaxCommand& c, State& s, const Flow& flow, int depth);

  // Walks the commands nested in a word (substitutions) once.
  void nested(const SyntaxWord& w, State& s, int depth);
  void arithmetic(std::string_view text, const State& s);

  std::vector<Value> lookup(std::string_view name, const State& s) const;
  void names_in(const SyntaxWord& w, const State& s, std::set<std::string, std::less<>>& multi) const;
  bool choices(const std::set<std::string, std::less<>>& multi, const State& s, std::vector<Choice>& out);
  Value value_of(const SyntaxWord& w, const Choice& choice, const State& s);
  std::vector<Field> fields_of(const SyntaxWord& w, const Choice& choice, const State& s);
  void expand_parts(const PartSeq& seq, const Choice& choice, const State& s, bool braced, std::vector<Field>& out);

  void assign(State& s, const std::string& name, Value v);
  void effects(const std::vector<Field>& argv, State& s, int depth);
  void subscript(const Field& name, State& s, int depth);
  void set_unknown(State& s, const Field& name, bool code, int depth);
  void run(std::vector<Field> argv, std::vector<RunRedirect> redirects, State& s, const Flow& flow,
           std::vector<std::string> via, int depth);
  void inner_run(const CommandRun& outer, std::vector<Field> argv, State& s, const Flow& flow,
                 const std::string& name, int depth);
  std::vector<Field> input_items(const CommandRun& r) const;

  LineRuns& out_;
  std::size_t work_ = 0;
  int pipelines_ = 0;
  struct Function {
    std::set<std::string> calls;  // names it runs as commands
    bool spawns = false;          // runs a pipeline or something in the background
  };
  std::map<std::string, Function, std::less<>> functions_;
};

}  // namespace pelorix::ai::walk
