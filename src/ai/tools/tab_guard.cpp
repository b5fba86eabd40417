/*
 * Builds the context the risk guard judges keys by, and keeps the tab's record of what typed lines
 * may have left running. A caller takes tab_guard_before ahead of the typing, judges with its
 * context, and calls tab_guard_typed once the keys are in. The record lives in the tab's
 * assistant_typing, so it carries over from one call to the next. The next tab_guard_context reads
 * it back and clears the held-keys mark when the shell or the screen shows a prompt again.
 */
#include "ai/tools/tab_guard.hpp"

#include <chrono>
#include <filesystem>

#include "transport/transport.hpp"

namespace pelorix::ai {
namespace {

std::uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The pointer is copied out, so the shell stays alive for the caller after the read ends. It may
// be null.
std::shared_ptr<ShellHandle> tab_shell(terminal::TerminalTab& tab) {
  return tab.input.read([](const std::shared_ptr<ShellHandle>& s) { return s; });
}

// The cursor row's text left of the cursor, trailing blanks taken off (a
// character counts one cell).
std::string left_of_cursor(const terminal::ScreenSnapshot& s) {
  if (s.cursor_row >= s.lines.size()) return {};
  const std::string& line = s.lines[s.cursor_row];
  std::size_t i = 0;
  // Each step takes one lead byte and its UTF-8 continuation bytes. With the cursor at column 2,
  // "é$ " gives the three bytes of "é$".
  for (std::size_t cells = 0; i < line.size() && cells < s.cursor_col; ++cells) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  std::string left = line.substr(0, i);
  while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.pop_back();
  return left;
}

// The screen shows a prompt again after the line was typed: the same
// text, or one ending as it did in a prompt's last character (the
// working directory in it may have changed).
bool prompt_again(const terminal::AssistantTyping& t, const terminal::ScreenSnapshot& s, std::uint64_t last_output_ms) {
  // Output no newer than the typing proves nothing, since the old prompt may still be on the
  // screen. A full-screen program or an unrecorded prompt also counts as not back.
  if (s.alt_screen || last_output_ms <= t.typed_ms || t.prompt.empty()) return false;
  const std::string left = left_of_cursor(s);
  if (left.empty()) return false;
  if (left == t.prompt) return true;
  const char end = left.back();
  // After a cd, "~/a$" becomes "~/b$": the texts differ, but both end in "$", so it passes. "~/b>"
  // would not.
  return end == t.prompt.back() && std::string_view("$#>%").find(end) != std::string_view::npos;
}

// Only an absolute path is a known place. It is tidied as text, without asking the disk:
// "/srv/../etc/" becomes "/etc", and "/" stays as it is.
GuardPlace place_of(const std::optional<std::string>& dir) {
  if (!dir || dir->empty() || dir->front() != '/') return GuardPlace::unknown();
  std::string normal = std::filesystem::path(*dir).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return GuardPlace::at(std::move(normal));
}

}  // namespace

GuardContext tab_guard_context(terminal::TerminalTab& tab) {
  GuardContext where;
  where.interactive = true;
  where.typed = tab.typed_line.read([](const std::string& t) { return t; });
  auto shell = tab_shell(tab);
  where.cwd = shell ? place_of(shell->working_directory()) : GuardPlace::unknown();
  where.utf8 = shell && shell->reads_utf8();
  terminal::AssistantTyping typing = tab.assistant_typing.read([](const terminal::AssistantTyping& t) { return t; });
  where.changed_directory = typing.changed_directory;
  if (typing.may_hold_keys) {
    std::optional<bool> foreground = shell ? shell->shell_in_foreground() : std::nullopt;
    // The shell's own answer wins. The screen is consulted only when there is no shell or it
    // cannot tell.
    bool back = foreground ? *foreground
                           : prompt_again(typing, terminal::terminal_screen_snapshot(tab), tab.last_output_ms.load());
    if (back) tab.assistant_typing.write([](terminal::AssistantTyping& t) { t.may_hold_keys = false; });
    where.program_may_hold_keys = !back;
  }
  return where;
}

TabBeforeKeys tab_guard_before(terminal::TerminalTab& tab) {
  TabBeforeKeys before;
  before.context = tab_guard_context(tab);
  std::string left = left_of_cursor(terminal::terminal_screen_snapshot(tab));
  std::string typed = before.context.typed;
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.pop_back();
  // With "host$ ls" on screen and "ls" typed, this leaves "host$ ", trimmed below to "host$". If
  // the echo does not match, the whole text is kept.
  if (!typed.empty() && left.ends_with(typed)) left.resize(left.size() - typed.size());
  while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.pop_back();
  before.prompt = std::move(left);
  return before;
}

void tab_guard_typed(terminal::TerminalTab& tab, const TabBeforeKeys& before, std::string_view keys, bool enter) {
  // The effect is worked out as if the shell reads these keys, whatever held the tab before.
  GuardContext where = before.context;
  where.program_may_hold_keys = false;
  const GuardKeysEffect effect = guard_keys_effect(keys, enter, where);
  if (!effect.may_hold_keys && !effect.changes_directory) return;
  const std::uint64_t now = unix_ms();
  // Marks are only set here, so a later harmless line cannot wipe an earlier one. Prompt and time
  // are stored together with the held-keys mark because prompt_again compares against both.
  tab.assistant_typing.write([&](terminal::AssistantTyping& t) {
    if (effect.changes_directory) t.changed_directory = true;
    if (effect.may_hold_keys) {
      t.may_hold_keys = true;
      t.prompt = before.prompt;
      t.typed_ms = now;
    }
  });
}

}  // namespace pelorix::ai
