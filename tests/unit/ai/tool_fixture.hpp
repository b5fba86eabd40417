// A local session over a temp directory, a store for audit rows, a job and
// the tool environment that joins them, for the assistant's tool tests.
// Tabs are fed by hand and type into a recording shell, so screen and key
// tests need no real terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_shell.hpp"
#include "ai/tools/job_registry.hpp"
#include "ai/tools/tool_env.hpp"
#include "session/registry.hpp"
#include "store/audit.hpp"
#include "store/store.hpp"
#include "terminal/terminal_tab.hpp"
#include "transport/local_transport.hpp"
#include "vault/vault_fixture.hpp"

namespace pelorix::ai::testing {

using vault::testing::run;

using RecordingShell = pelorix::test::ScriptedShell;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorix-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "files");
    // Commands run in a login shell: this machine's own profile is slow.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    store = std::make_shared<store::StorePool>(store::store_open_blocking(dir / "data.db"));
    auto local = std::make_shared<LocalTransport>("/bin/sh");
    local->set_start_dir((dir / "files").string());
    add_session("S1", local);
    env.sessions = sessions;
    env.store = store;
    env.scope.session_id = "S1";
    env.job = job;
  }
  void TearDown() override {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  void add_session(const std::string& id, std::shared_ptr<Transport> transport) {
    auto s = std::make_shared<session::Session>(id, "本机", AssetKind::Local, std::nullopt, std::move(transport), 0, 0);
    sessions->sessions.put(id, s);
  }

  // A tab of session S1, typing into a RecordingShell unless `shell` is false.
  std::shared_ptr<RecordingShell> add_tab(const std::string& tab_id, bool shell = true) {
    auto tab = terminal::TerminalTab::create(tab_id, "S1", 80, 24, 0);
    std::shared_ptr<RecordingShell> rec;
    if (shell) rec = std::make_shared<RecordingShell>();
    session::session_register_tab(*sessions, tab, rec, session::TabJoin::KeepStatus);
    return rec;
  }

  std::string path(const std::string& name) const { return (dir / "files" / name).string(); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<store::AuditRow> audit_rows() {
    return store->with([](store::Connection& c) { return store::store_query_audit(c, {}, 100, 0); });
  }

  std::filesystem::path dir;
  std::shared_ptr<session::SessionRegistry> sessions = std::make_shared<session::SessionRegistry>();
  std::shared_ptr<store::StorePool> store;
  std::shared_ptr<AiJobContext> job = ai_job_context_new("01JOBTOOLTEST0000000000000");
  ToolEnv env;
};

}  // namespace pelorix::ai::testing
