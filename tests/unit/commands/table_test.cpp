// The command table as clients see it: its listing, decoders that ask for
// what it lists, snake keys derived from camel ones; the two maps and the
// start-up failures of a broken table.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/listing.hpp"
#include "commands/table.hpp"
#include "records/params.hpp"
#include "call_fixture.hpp"

namespace pelorix::commands {
namespace {

// A body bound only here, so the listing's form is seen apart from the
// real commands.
awaitable<json> sample_body(const CallRecord&, std::string, std::optional<records::Usize>) { co_return nullptr; }

TEST(CommandTable, ListingGivesEachParameterInDecodingOrder) {
  const CommandFn table[] = {records::bind<sample_body, "tabId", "maxBytes">("sample", "null")};
  EXPECT_EQ(json_dump(command_listing(table)),
            R"([{"name":"sample","params":[{"key":"tabId","kind":"text","optional":false},)"
            R"({"key":"maxBytes","kind":"usize","optional":true}],"result":"null"}])");
}

// What the listing says a command needs is what its decoder asks for: with
// nothing sent, the call fails on the first parameter the listing calls
// required, before any body runs.
TEST(CommandTable, DecodersAskForTheFirstRequiredParameterListed) {
  for (const auto& fn : rpc_command_table()) {
    auto required = std::find_if(fn.params.begin(), fn.params.end(), [](auto& p) { return !p.optional; });
    if (required == fn.params.end()) continue;
    auto out = testing::run_call(fn.handler, json::object());
    ASSERT_FALSE(out.ok()) << fn.name;
    EXPECT_TRUE(out.text().starts_with("bad_param: 参数错误: 参数 " + std::string(required->key) + ": "))
        << fn.name << " " << out.text();
  }
}

TEST(CommandTable, SnakeKeysAreTheCamelKeysSplitAtCapitals) {
  for (const auto& fn : rpc_command_table()) {
    for (const auto& p : fn.params) {
      std::string camel;
      bool up = false;
      for (char c : p.snake_key) {
        if (c == '_') {
          up = true;
        } else {
          camel += up ? static_cast<char>(c - 'a' + 'A') : c;
          up = false;
        }
      }
      EXPECT_EQ(camel, p.key) << fn.name << " " << p.snake_key;
    }
  }
  const auto table = rpc_command_table();
  auto resize = std::find_if(table.begin(), table.end(), [](auto& f) { return f.name == "vault_change_password"; });
  ASSERT_NE(resize, table.end());
  EXPECT_EQ(resize->params[0].snake_key, "old_password");
}

TEST(CommandMaps, FullAndSyncOnlyMapsLookNamesUpExactly) {
  auto full = rpc_map_full();
  EXPECT_EQ(full.size(), rpc_command_table().size());
  EXPECT_TRUE(full.contains("asset_list"));
  EXPECT_FALSE(full.contains("Asset_list"));
  EXPECT_FALSE(full.contains("asset_list "));

  auto sync = rpc_map_sync_only();
  EXPECT_EQ(sync.size(), 3u);
  for (auto name : {"sync_digest", "sync_export", "sync_import"}) EXPECT_TRUE(sync.contains(name)) << name;
  EXPECT_FALSE(sync.contains("asset_list"));
}

std::string build_failure(CommandMap (*build)(std::span<const CommandFn>), const std::vector<CommandFn>& table) {
  try {
    build(table);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "built";
}

TEST(CommandMaps, BrokenTablesStopStartUp) {
  auto table = rpc_command_table();
  auto doubled = table;
  doubled.push_back(table[5]);
  EXPECT_EQ(build_failure(build_full_map, doubled), "命令名重复: " + std::string(table[5].name));

  auto sync_twice = table;
  auto digest = *std::find_if(table.begin(), table.end(), [](auto& f) { return f.name == "sync_digest"; });
  sync_twice.push_back(digest);
  EXPECT_EQ(build_failure(build_sync_only_map, sync_twice), "命令名重复: sync_digest");

  auto without_export = table;
  std::erase_if(without_export, [](auto& f) { return f.name == "sync_export"; });
  EXPECT_EQ(build_failure(build_sync_only_map, without_export),
            "同步专用命令表缺少 sync_export（命令被改名了？同步会永远失败）");
}

awaitable<json> no_params(const CallRecord&) { co_return nullptr; }

// Families bind, the order places: a command missing from either side, or
// named twice on one, stops start-up; otherwise the order wins over the
// families' own.
TEST(CommandMaps, FamiliesArePutInTheTableOrder) {
  auto cmd = [](std::string_view name) { return records::bind<no_params>(name, "null"); };
  const std::vector<std::vector<CommandFn>> families = {{cmd("a"), cmd("c")}, {cmd("b")}};
  struct Case {
    std::vector<std::vector<CommandFn>> families;
    std::vector<std::string_view> order;
    std::string want;
  } cases[] = {
      {families, {"a", "b", "c"}, "a b c"},
      {families, {"c", "a", "b"}, "c a b"},
      {{{cmd("a")}, {cmd("a")}}, {"a"}, "命令名重复: a"},
      {families, {"a", "b", "c", "a"}, "命令名重复: a"},
      {families, {"a", "b", "c", "d"}, "命令表里的 d 没有绑定命令体"},
      {families, {"a", "c"}, "命令 b 已绑定，但不在命令表里"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      for (const auto& fn : order_table(c.families, c.order)) got += (got.empty() ? "" : " ") + std::string(fn.name);
    } catch (const std::logic_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace pelorix::commands
