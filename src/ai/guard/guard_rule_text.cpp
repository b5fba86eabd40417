/*
 * Turns a parsed line into the text the rule patterns search: a list of segments, and the whole
 * line with its separators kept. Writer walks the tree once and put() adds each piece to both
 * forms, while cut() closes the segment being built. Lists found inside a word wait in pending_
 * until that cut, then become segments of their own. guard_run_text does the same job for a run
 * that is already expanded, joining its arguments with blanks.
 */
#include "ai/guard/guard_rule_text.hpp"

namespace pelorix::ai {
namespace {

// Past this much text the rest of a line is not written out again: the
// patterns have seen every command of it at least once by then.
constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

class Writer {
 public:
  explicit Writer(RuleText& out) : out_(out) {}

  void list(const SyntaxList& l, int depth) {
    if (depth > 64) return;
    for (const auto& item : l.items) {
      // `a && b ; c` gives the segments `a && b` and `c`, because `;` cuts and `&&` is only added
      // to the open segment; the whole text stays `a && b ; c`.
      switch (item.join) {
        case SyntaxJoin::First:
        case SyntaxJoin::Or:
        case SyntaxJoin::Semicolon:
          cut(depth);
          break;
        case SyntaxJoin::And:
        case SyntaxJoin::Ampersand:
        case SyntaxJoin::Newline:
          seg_ += join_text(item.join);
          break;
      }
      out_.whole += join_text(item.join);
      if (item.pipeline.negated) put("! ");
      for (std::size_t k = 0; k < item.pipeline.commands.size(); ++k) {
        if (k > 0) {
          cut(depth);
          out_.whole += " | ";
        }
        command(item.pipeline.commands[k], depth);
      }
    }
    cut(depth);
  }

 private:
  static std::string_view join_text(SyntaxJoin j) {
    switch (j) {
      case SyntaxJoin::First:
        return "";
      case SyntaxJoin::And:
        return " && ";
      case SyntaxJoin::Or:
        return " || ";
      case SyntaxJoin::Semicolon:
        return " ; ";
      case SyntaxJoin::Ampersand:
        return " & ";
      case SyntaxJoin::Newline:
        return "\n";
    }
    return "";
  }

  // Checked before a write, so one long piece may still pass the limit. Separators and braces are
  // added without put() and are not counted.
  bool full() const { return used_ > kMaxBytes; }

  // Text for both the segment and the whole line.
  void put(std::string_view t) {
    if (full()) return;
    seg_ += t;
    out_.whole += t;
    used_ += 2 * t.size();
  }

  void cut(int depth) {
    if (!seg_.empty()) out_.segments.push_back(std::move(seg_));
    seg_.clear();
    // Moved out first: list() below calls cut() again, which would otherwise walk the same lists
    // once more and change the vector under this loop.
    std::vector<const SyntaxList*> pending = std::move(pending_);
    pending_.clear();
    for (const auto* l : pending) {
      // Their text went into the whole line already, as written.
      std::string whole = std::move(out_.whole);
      out_.whole.clear();
      list(*l, depth + 1);
      out_.whole = std::move(whole);
    }
  }

  void word(const SyntaxWord& w) {
    for (const auto& p : w.parts) {
      switch (p.kind) {
        case SyntaxPart::Kind::Text:
        case SyntaxPart::Kind::Glob:
        case SyntaxPart::Kind::Brace:
          put(p.text);
          break;
        case SyntaxPart::Kind::Home:
          put("~");
          put(p.text);
          break;
        case SyntaxPart::Kind::Variable:
        case SyntaxPart::Kind::Special:
        case SyntaxPart::Kind::Substitution:
        case SyntaxPart::Kind::Arithmetic:
        case SyntaxPart::Kind::Opaque:
          put(p.source);
          break;
      }
      // Only queued, since the segment holding this word is not finished. The pointers lead into
      // the tree, which has to outlive the Writer.
      for (const auto& l : p.lists) pending_.push_back(&l);
    }
  }

  void words(const std::vector<SyntaxWord>& ws) {
    for (const auto& w : ws) {
      if (!seg_.empty() && seg_.back() != ' ' && seg_.back() != '\n') put(" ");
      word(w);
    }
  }

  void redirect(const SyntaxRedirect& r) {
    using Op = SyntaxRedirect::Op;
    if (!seg_.empty()) put(" ");
    if (r.fd >= 0) put(std::to_string(r.fd));
    static constexpr std::string_view kOps[] = {"<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<<"};
    // Looked up by the enumerator's number, so this table must keep the order of
    // SyntaxRedirect::Op. `2>/dev/null` comes out as `2> /dev/null`.
    put(kOps[static_cast<int>(r.op)]);
    if (r.op == Op::HereDoc) return;
    put(" ");
    word(r.target);
  }

  void command(const SyntaxCommand& c, int depth) {
    using K = SyntaxCommand::Kind;
    for (const auto& a : c.assignments) {
      if (!seg_.empty()) put(" ");
      put(a.name);
      put(a.append ? "+=" : "=");
      if (a.array) {
        put("(");
        words(a.elements);
        put(")");
      } else {
        word(a.value);
      }
    }
    words(c.words);
    if (c.kind != K::Simple) {
      // A compound command's bodies are lists of their own.
      cut(depth);
      for (const auto& pats : c.patterns) words(pats);
      for (const auto& b : c.bodies) {
        cut(depth);
        // `if a; then b; fi` gives the segments `a` and `b`, and ` { a }  { b } ` in the whole
        // text; the braces never enter a segment.
        out_.whole += " { ";
        list(b, depth + 1);
        out_.whole += " } ";
      }
      cut(depth);
    }
    for (const auto& r : c.redirects) redirect(r);
  }

  RuleText& out_;
  std::string seg_;
  std::size_t used_ = 0;
  std::vector<const SyntaxList*> pending_;
};

}  // namespace

RuleText guard_rule_text(const SyntaxList& line) {
  RuleText out;
  Writer(out).list(line, 0);
  return out;
}

std::string guard_run_text(const CommandRun& run) {
  std::string out;
  for (const auto& f : run.argv) {
    if (!out.empty()) out += ' ';
    out += f.text();
  }
  return out;
}

}  // namespace pelorix::ai
