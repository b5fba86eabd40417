/*
 * Puts CLI11's English help and parser errors into Chinese. A formatter relabels the headings and
 * lays out a subcommand's page. The error path picks a sentence by the exception's type and cuts
 * the option or value out of the English text, so it depends on CLI11's wording; text without the
 * expected pattern is quoted whole.
 */
#include "server/cli_texts.hpp"

#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

namespace pelorix {
namespace {

class ChineseFormatter final : public CLI::Formatter {
 public:
  ChineseFormatter() {
    label("Usage", "用法");
    label("OPTIONS", "选项");
    label("SUBCOMMAND", "子命令");
    label("SUBCOMMANDS", "子命令");
    label("Positionals", "参数");
    label("REQUIRED", "必填");
    label("Env", "环境变量");
    label("TEXT", "文本");
    column_width(32);
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const CLI::App* parent = app->get_parent();
    // The program's own page and the short listing of a subcommand inside it keep CLI11's layout;
    // what follows is for a subcommand's own page.
    if (mode == CLI::AppFormatMode::Sub || parent == nullptr) return Formatter::make_help(app, name, mode);
    std::ostringstream out;
    // The usage and positionals are the subcommand's, but the option groups and footer come from
    // the parent, where the global options are declared.
    out << make_description(app) << make_usage(app, name) << make_positionals(app) << make_groups(parent, mode)
        << '\n'
        << make_footer(parent);
    return out.str();
  }
};

// The part of CLI11's English text after its first ": " (the argument
// list, the value), or the whole text.
std::string_view after_colon(std::string_view text) {
  auto at = text.find(": ");
  return at == std::string_view::npos ? text : text.substr(at + 2);
}

// The option an error is about, as CLI11 puts it first ("--listen: …").
std::string_view leading_name(std::string_view text) {
  auto at = text.find(": ");
  return at == std::string_view::npos ? std::string_view() : text.substr(0, at);
}

// CLI11 lists the arguments it did not expect last one first.
std::string in_given_order(std::string_view listed) {
  std::string out;
  while (!listed.empty()) {
    // Takes words off the end: "c b a" gives "a", then "b", then "c", so the result reads "a b c".
    auto space = listed.rfind(' ');
    std::string_view word = space == std::string_view::npos ? listed : listed.substr(space + 1);
    if (!out.empty()) out += ' ';
    out += word;
    listed = space == std::string_view::npos ? std::string_view() : listed.substr(0, space);
  }
  return out;
}

}  // namespace

std::shared_ptr<CLI::Formatter> cli_help_formatter() { return std::make_shared<ChineseFormatter>(); }

std::string cli_usage_line(const CLI::App& app) {
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  // The cast yields null when the App's formatter is not a CLI::Formatter, the class that has
  // make_usage.
  if (!formatter) formatter = cli_help_formatter();
  return formatter->make_usage(&app, app.get_name());
}

std::string cli_error_text(const CLI::Error& e) {
  const std::string_view text = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) return "多余的参数: " + in_given_order(after_colon(text));
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return std::string(text);  // our checks' texts, after the option
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    auto option = leading_name(text);
    // "--listen: 1 required TEXT missing" becomes "--listen 缺少取值".
    if (!option.empty() && text.find(" missing") != std::string_view::npos) return std::string(option) + " 缺少取值";
    return "选项的取值个数不对（" + std::string(text) + "）";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    constexpr std::string_view kIsRequired = " is required";
    // "DEST is required" becomes "缺少 DEST". The strict size comparison keeps a text that is just
    // the suffix, with no name before it, out of this branch.
    if (text.size() > kIsRequired.size() && text.substr(text.size() - kIsRequired.size()) == kIsRequired) {
      return "缺少 " + std::string(text.substr(0, text.size() - kIsRequired.size()));
    }
    return "缺少必需的参数（" + std::string(text) + "）";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) return "无法识别的取值: " + std::string(after_colon(text));
  return "命令行无法解析（" + std::string(text) + "）";
}

}  // namespace pelorix
