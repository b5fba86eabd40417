// The WinRM transport and file system against our fake WS-Management
// endpoint: NTLM with sealing on HTTP, plain bodies on HTTPS, the scripts
// that reach the host and how their answers come back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/race.hpp"
#include "ssh/peers.hpp"
#include "transport/winrm/winrm_client.hpp"
#include "transport/winrm/winrm_fs.hpp"
#include "transport/winrm/winrm_transport.hpp"

namespace pelorix::winrm {
namespace {

using ssh::test::make_temp_dir;
using ssh::test::read_file;
using ssh::test::run_async;
using ssh::test::sh;
using ssh::test::write_file;

// Runs the WinRM client, transport and file system against a local Python process that plays the
// Windows host, once per test with its own port and directory. A test hands the endpoint rules
// that pair a script pattern with an answer, drives the code under test, then checks both the
// returned values and the log of what reached the host. Rules and log are plain files in the
// shared directory, so rules can change while the process runs and must be set before the call
// that needs them. The first two tests run over both HTTP and HTTPS, the others over HTTP.
constexpr const char* kUser = "winadmin";
constexpr const char* kPassword = "W1n-test-pw";
// The second account lets two users log in at the same time against one endpoint.
constexpr const char* kOtherUser = "winops";
constexpr const char* kOtherPassword = "0ps-test-pw";

// Owns one endpoint process and the temporary directory holding its rules, log, certificate and
// console output. Tests talk to it through clients from client() and read back what it saw through
// log() and scripts().
class Endpoint {
 public:
  explicit Endpoint(bool tls) : dir_(make_temp_dir()), port_(ssh::test::free_port()), tls_(tls) {
    // An empty rule list goes to disk first, because the path is passed on the command line and
    // the file has to exist when the process starts.
    set_rules(nlohmann::json::array());
    std::vector<std::string> argv = {"/usr/bin/python3", PELORIX_FAKES_DIR "/wsman_endpoint.py", "--port",
                                     std::to_string(port_), "--user", kUser, "--password", kPassword,
                                     "--account", kOtherUser, kOtherPassword, "--rules",
                                     dir_ + "/rules.json", "--log", dir_ + "/log.jsonl"};
    if (tls) {
      // The certificate must be written before the process starts with --tls. The -nodes option
      // leaves the key without a passphrase, so nothing waits for input.
      sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=win -days 2 -keyout " + dir_ + "/key.pem -out " + dir_ +
         "/cert.pem >/dev/null 2>&1");
      argv.insert(argv.end(), {"--tls", dir_ + "/cert.pem", dir_ + "/key.pem"});
    }
    proc_ = ssh::test::Process(argv, dir_ + "/endpoint.out");
    // EXPECT is used because gtest's fatal assertions return from the function and cannot be used
    // in a constructor. The endpoint's own output is attached, since a failed start shows its
    // reason there.
    EXPECT_TRUE(ssh::test::wait_for_port(port_)) << read_file(dir_ + "/endpoint.out");
  }
  ~Endpoint() { ssh::test::stop_and_remove(proc_, dir_); }

  void set_rules(const nlohmann::json& rules) { write_file(dir_ + "/rules.json", rules.dump()); }
  std::string log_text() const { return read_file(dir_ + "/log.jsonl"); }
  // Parses the log as one JSON object per newline-terminated line, in the order written. The file
  // is read afresh on each call, so polling sees new entries.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::string text = read_file(dir_ + "/log.jsonl");
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
  // Keeps the order of the log, so an index here is the position of the script among those sent:
  // scripts()[1] is the second one.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& e : log())
      if (e.contains("script")) out.push_back(e["script"].get<std::string>());
    return out;
  }

  // Builds a new client on each call, so two calls give two clients that share nothing but the
  // endpoint.
  std::shared_ptr<WinRmClient> client(std::string password = kPassword, std::string user = kUser) const {
    WinRmClientSettings s;
    s.host = "127.0.0.1";
    s.port = port_;
    s.tls = tls_;
    s.accept_invalid_certs = true;
    s.user = std::move(user);
    s.password = SecretBuffer(password);
    return std::make_shared<WinRmClient>(std::move(s));
  }

 private:
  std::string dir_;
  std::uint16_t port_;
  bool tls_;
  ssh::test::Process proc_;
};

// Builds one rule. Since each inner pair starts with a string, nlohmann::json turns the braces
// into an object, not an array.
nlohmann::json rule(std::string match, std::string out, std::string err = "", int exit = 0) {
  return {{"match", std::move(match)}, {"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit", exit}};
}

// The parameter is the tls flag given to Endpoint: false for HTTP with sealed bodies, true for
// HTTPS.
class WinRmEndpointTest : public ::testing::TestWithParam<bool> {};

TEST_P(WinRmEndpointTest, ExecCarriesTheDirectoryAndDecodesOutput) {
  Endpoint ep(GetParam());
  // Order matters here: every wrapped script ends with $(Get-Location), so the "Get-Location" rule
  // would also match the first command if it came first.
  ep.set_rules({rule("cd D:", "moved\r\n\n<<PELORIX_CWD>>D:\\work<<EOF>>\r\n"),
                rule("Get-Location", "D:\\work\r\n\n<<PELORIX_CWD>>D:\\work<<EOF>>\r\n",
                     "#< CLIXML\r\n<Objs><S S=\"Error\">warn_x000D__x000A_</S></Objs>", 3)});
  auto t = std::make_shared<WinRmTransport>("127.0.0.1", ep.client());
  auto first = run_async<ExecOutput>([&]() { return t->exec("cd D:\\work", std::chrono::seconds(30)); });
  // Only the marker block is cut out. The line breaks before it and the \r\n after it stay, which
  // is why the text ends in \r\n\n\r\n.
  EXPECT_EQ(first.stdout_text, "moved\r\n\n\r\n");
  EXPECT_EQ(t->cwd(), "D:\\work");
  auto second = run_async<ExecOutput>([&]() { return t->exec("Get-Location", std::chrono::seconds(30)); });
  EXPECT_EQ(second.stdout_text, "D:\\work\r\n\n\r\n");
  EXPECT_EQ(second.stderr_text, "warn\r\n");
  // A non-zero exit code is part of the result and does not throw, so the output of a failed
  // command still reaches the caller.
  EXPECT_EQ(second.exit_code, 3);
  auto scripts = ep.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  // The second run is a new remote shell, yet it begins with Set-Location to D:\work. The
  // directory is carried over from the marker in the first answer.
  EXPECT_EQ(scripts[1],
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Set-Location -LiteralPath 'D:\\work' 2>$null; "
            "Get-Location; Write-Output \"`n<<PELORIX_CWD>>$(Get-Location)<<EOF>>\"");
  // Every run cleaned up its remote shell.
  int deletes = 0;
  for (const auto& e : ep.log()) deletes += e.contains("delete");
  EXPECT_EQ(deletes, 2);
}

TEST_P(WinRmEndpointTest, WrongPasswordAndShellsAreRefused) {
  Endpoint ep(GetParam());
  auto t = std::make_shared<WinRmTransport>("127.0.0.1", ep.client("wrong"));
  try {
    run_async<ExecOutput>([&]() { return t->exec("x", std::chrono::seconds(30)); });
    FAIL() << "a wrong password was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::WinRm);
    EXPECT_NE(e.text().find("执行失败: NTLM 认证失败"), std::string::npos) << e.text();
  }
  try {
    // Interactive shells are refused by kind, so callers can tell an unsupported feature from a
    // failed login.
    run_async<std::shared_ptr<ShellHandle>>([&]() { return t->open_shell(80, 24); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
    EXPECT_EQ(e.text(), "WinRM 不支持交互式 PTY（非交互模式）");
  }
}

// The generator gives readable suffixes; gtest accepts only letters, digits and underscores in
// them.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, WinRmEndpointTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "SealedHttp"; });

TEST(WinRmEndpoint, TimeOutAbandonsTheRunAndEndsTheRemoteCommand) {
  Endpoint ep(false);
  auto r = rule("sleep", "late");
  r["timeouts"] = 1000;
  r["timeout_delay"] = 0.1;
  // The array is spelled out because a single json value in braces may be taken as a copy of that
  // value instead of a list holding it.
  ep.set_rules(nlohmann::json::array({r}));
  auto t = std::make_shared<WinRmTransport>("127.0.0.1", ep.client());
  try {
    run_async<ExecOutput>([&]() { return t->exec("sleep", std::chrono::seconds(1)); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout) << e.text() << "\n" << ep.log_text();
    EXPECT_EQ(e.text(), "WinRM 命令超时（1s）");
  }
  // The abandoned run signals and deletes its shell shortly after.
  bool cleaned = false;
  // exec() throws at its deadline without waiting for the cleanup, so the log is polled up to 100
  // times with 50 ms pauses, about five seconds. Exactly one signal and one delete are required,
  // so repeated cleanup fails too.
  for (int i = 0; i < 100 && !cleaned; ++i) {
    int signals = 0, deletes = 0;
    for (const auto& e : ep.log()) signals += e.contains("signal"), deletes += e.contains("delete");
    cleaned = signals == 1 && deletes == 1;
    if (!cleaned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cleaned);
}

// NTLM logs in the TCP connection itself, so a connection must carry one
// run's login only: neither the next run of the same client nor a run of
// another user at the same time may be handed it.
TEST(WinRmEndpoint, RunsNeverShareALoggedInConnection) {
  Endpoint ep(false);
  ep.set_rules(nlohmann::json::array({rule("Write-Output", "ok\r\n")}));
  auto admin = ep.client();
  auto ops = ep.client(kOtherPassword, kOtherUser);
  constexpr int kRounds = 3;
  run_async<bool>([&]() -> awaitable<bool> {
    for (int i = 0; i < kRounds; ++i) {
      auto a = admin->run("Write-Output a");
      auto b = ops->run("Write-Output b");
      // Awaiting both runs together makes the two users overlap in every round, while the loop
      // makes each client run again after it has finished once.
      auto [out_a, out_b] = co_await both(std::move(a), std::move(b));
      EXPECT_EQ(out_a.stdout_bytes, "ok\r\n");
      EXPECT_EQ(out_b.stdout_bytes, "ok\r\n");
    }
    co_return true;
  });
  std::map<int, int> logins_on;
  std::set<std::string> users;
  for (const auto& e : ep.log()) {
    if (!e.contains("login")) continue;
    ++logins_on[e["connection"].get<int>()];
    users.insert(e["login"].get<std::string>());
  }
  // Three rounds with two users make six runs, so six distinct connections must each show one
  // login. Any reuse would lower the count or raise a connection's logins to two.
  EXPECT_EQ(logins_on.size(), 2u * kRounds) << ep.log_text();
  for (const auto& [connection, logins] : logins_on) EXPECT_EQ(logins, 1) << "connection " << connection;
  EXPECT_EQ(users, (std::set<std::string>{kUser, kOtherUser}));
}

TEST(WinRmEndpoint, FileSystemScriptsAndAnswers) {
  Endpoint ep(false);
  // Patterns are regular expressions and the first match answers, so the rule for C:\yes has to
  // stand before the general Test-Path rule.
  ep.set_rules({
      rule("Get-ChildItem", R"([{"n":"b.txt","d":false,"l":5,"m":"2024-01-02T03:04:05.1230000Z"},{"n":"sub","d":true,"l":null},{"n":"x","l":-1}])"
                            "\r\n<<PELORIX_CWD>>C:\\data<<EOF>>"),
      rule("ReadAllBytes", "aGVsbG8=\r\n"),
      rule("Get-FileHash", "ABCDEF\r\n"),
      rule("Test-Path -LiteralPath 'C:\\\\yes'", "yes\r\n"),
      rule("Test-Path", "Yes\r\n"),
      rule("\\.Length$", "+42\r\n"),
      rule("Move-Item", "", "Move-Item : denied\r\n", 1),
      rule("Remove-Item", "", "", 5),
  });
  auto t = std::make_shared<WinRmTransport>("127.0.0.1", ep.client());
  auto fs = run_async<std::shared_ptr<RemoteFs>>([&]() { return t->fs(); });
  auto entries = run_async<std::vector<RemoteFileEntry>>([&]() { return fs->list("C:\\data"); });
  ASSERT_EQ(entries.size(), 3u);
  // Directories sort ahead of files, so "sub" comes first although the host listed "b.txt" before
  // it.
  EXPECT_EQ(entries[0].name, "sub");
  EXPECT_EQ(entries[0].kind, "dir");
  EXPECT_EQ(entries[1].path, "C:\\data\\b.txt");
  EXPECT_EQ(entries[1].size, 5u);
  // Milliseconds since the Unix epoch: 2024-01-02T03:04:05 UTC is 1704164645 seconds, and the
  // fraction .1230000 adds 123.
  EXPECT_EQ(entries[1].mtime, 1704164645123);
  // The host reported a length of -1, which becomes 0 instead of wrapping to a huge unsigned size.
  EXPECT_EQ(entries[2].size, 0u);
  EXPECT_EQ(t->cwd(), "C:\\data");
  EXPECT_EQ(run_async<std::string>([&]() { return fs->read("C:\\O'Neil\\a.txt", 100); }), "hello");
  EXPECT_EQ(run_async<std::string>([&]() { return fs->hash("C:\\a", "SHA256"); }), "abcdef");
  EXPECT_TRUE(run_async<bool>([&]() { return fs->exists("C:\\yes"); }));
  // The answer here is "Yes" with a capital letter, and only the exact lower-case "yes" counts as
  // present.
  EXPECT_FALSE(run_async<bool>([&]() { return fs->exists("C:\\other"); }));
  EXPECT_EQ(run_async<std::uint64_t>([&]() { return fs->size("C:\\a"); }), 42u);

  // Runs a call that is expected to fail and returns its AppError. The wrapper coroutine drops the
  // call's own result, so calls with different result types fit one helper. If nothing is thrown,
  // the Internal error returned makes the checks that follow fail.
  auto failure = [&](auto fn) -> AppError {
    try {
      run_async<bool>([&]() -> awaitable<bool> {
        co_await fn();
        co_return true;
      });
    } catch (const AppError& e) {
      return e;
    }
    return AppError(ErrorKind::Internal, "no error");
  };
  auto moved = failure([&] { return fs->rename("C:\\a", "C:\\b"); });
  EXPECT_EQ(moved.kind(), ErrorKind::Sftp);
  EXPECT_EQ(moved.text(), "Move-Item : denied");
  // With nothing on stderr to quote, the message falls back to the exit code.
  EXPECT_EQ(failure([&] { return fs->remove("C:\\a", true); }).text(), "WinRM 文件操作返回码 5");
  auto big = failure([&] { return fs->write("C:\\a", std::string(kWinRmWriteLimit + 1, 'x'), false); });
  EXPECT_EQ(big.kind(), ErrorKind::BadParam);
  EXPECT_EQ(big.text(), "WinRM 写入上限 49152 字节，当前 49153");
  EXPECT_EQ(failure([&] { return fs->chmod("C:\\a", 0644); }).kind(), ErrorKind::Unsupported);
  EXPECT_EQ(failure([&] { return fs->hash("C:\\a", "sha1"); }).kind(), ErrorKind::BadParam);

  std::size_t before = ep.scripts().size();
  run_async<bool>([&]() -> awaitable<bool> {
    // Exactly 49152 bytes are still accepted; the limit is inclusive, and one byte more was
    // refused above.
    const std::string too_big(kWinRmWriteLimit, 'y');
    co_await fs->write("C:\\$x.txt", too_big, true);
    co_return true;
  });
  auto scripts = ep.scripts();
  ASSERT_EQ(scripts.size(), before + 1);  // the refused calls sent nothing
  // The backup copy travels in the same script as the write. Single quotes keep PowerShell from
  // expanding $x in the path.
  EXPECT_NE(scripts.back().find("Copy-Item -LiteralPath 'C:\\$x.txt' -Destination 'C:\\$x.txt.pelorix-bak' -Force"),
            std::string::npos);
  // Index 1 is the read, sent right after the listing. The size limit of 100 is checked on the
  // host, before any content is sent back.
  EXPECT_NE(scripts[1].find("Get-Item -LiteralPath 'C:\\O''Neil\\a.txt'; if ($f.Length -gt 100)"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::winrm
