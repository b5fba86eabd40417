/*
 * Carries out file operations on a Windows host by running one PowerShell script for each and
 * reading the answer from its output. Paths are checked and quoted on their way into a script, and
 * file contents cross as Base64. Most operations share one helper that runs the script, turns a
 * non-zero exit into an error and trims the answer; listing runs its script itself because it also
 * starts in the tracked directory and updates it. Exchange failures are reported as WinRm errors,
 * while failures on the host and unreadable answers become Sftp errors.
 */
#include "transport/winrm/winrm_fs.hpp"

#include <ctime>

#include "base/ascii.hpp"
#include "records/checked_members.hpp"
#include "records/json_text.hpp"
#include "records/read_error.hpp"
#include "base/error.hpp"
#include "base/path_argument.hpp"
#include "base/peer_text.hpp"
#include "base/white_space.hpp"
#include "transport/winrm/powershell.hpp"
#include "base/base64.hpp"

namespace pelorix::winrm {
namespace {

// Makes cmdlet errors terminating. Without it a failed step would only be reported and the script
// would go on to the next one.
constexpr std::string_view kStop = "$ErrorActionPreference='Stop'; ";

std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

// Every path goes into its script through here, so a path holding a NUL
// byte is refused before anything is sent, as over SFTP.
std::string q(std::string_view path) {
  check_path_argument(path);
  return winrm_ps_quote(path);
}

// Prefers the host's error text; the prefix with the exit code is used only when that text is
// blank.
[[noreturn]] void target_failed(const ScriptOutput& out, std::string_view fallback_prefix) {
  // The target's own words, as a peer's bytes.
  std::string err = trim(winrm_error_text(out.stderr_bytes));
  if (!err.empty()) throw AppError(ErrorKind::Sftp, peer_text(err));
  throw AppError(ErrorKind::Sftp, std::string(fallback_prefix) + std::to_string(out.exit_code));
}

// False for empty text, so a field that passes can go to the number parsers without being rejected
// for having no digits.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Milliseconds since the Unix epoch, or 0 when the text does not fit the format. For example,
// 1970-01-02T00:00:00.25+01:00 is 86400 - 3600 = 82800 seconds plus 250 ms, giving 82800250.
std::int64_t rfc3339_to_ms(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return 0;
  // Offset 0 is the four-digit year, the others are two-digit fields. Checking them here keeps
  // std::stoi below from throwing.
  for (std::size_t at : {0, 5, 8, 11, 14, 17})
    if (!digits(t.substr(at, at == 0 ? 4 : 2))) return 0;
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(t.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(t.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(t.substr(8, 2)));
  tm.tm_hour = std::stoi(std::string(t.substr(11, 2)));
  tm.tm_min = std::stoi(std::string(t.substr(14, 2)));
  tm.tm_sec = std::stoi(std::string(t.substr(17, 2)));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return 0;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < t.size() && t[at] == '.') {
    std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return 0;
    // Digits past the third are cut off, not rounded, and short fractions are padded on the right:
    // .1234567 gives 123 and .5 gives 500.
    std::string frac(t.substr(start, std::min<std::size_t>(3, at - start)));
    while (frac.size() < 3) frac += '0';
    ms = std::stoi(frac);
  }
  std::int64_t offset_s = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':' && digits(t.substr(at + 1, 2)) &&
             digits(t.substr(at + 4, 2))) {
    offset_s = (std::stoi(std::string(t.substr(at + 1, 2))) * 3600 + std::stoi(std::string(t.substr(at + 4, 2))) * 60) *
               (t[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return 0;
  }
  if (at != t.size()) return 0;
  // timegm reads the fields as UTC whatever the local time zone. The offset is subtracted because
  // a zone at +01:00 is an hour ahead of UTC.
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset_s;
  return secs * 1000 + ms;
}

std::vector<RemoteFileEntry> winrm_listing(std::string_view json_text, std::string_view path) {
  std::vector<RemoteFileEntry> entries;
  std::string text = trim(json_text);
  // An empty directory sends nothing down the pipeline to ConvertTo-Json, so blank output is an
  // empty listing and not a parse error.
  if (text.empty()) return entries;
  std::string_view checked;
  try {
    checked = records::check_text(text);
  } catch (const records::ReadError& e) {
    throw AppError(ErrorKind::Sftp, "目录 JSON 解析失败: " + e.message());
  }
  // One entry prints as an object, several as an array of them; each is
  // read from the checked text as it comes.
  bool joins_directly = !path.empty() && (path.back() == '/' || path.back() == '\\');
  auto take = [&](const records::CheckedView& item) {
    RemoteFileEntry e;
    auto [n, d, l, m] = records::members_of(item, {"n", "d", "l", "m"});
    e.name = records::text_of(n).value_or(std::string());
    e.kind = records::is_true(d) ? "dir" : "file";
    // A length or time that yields no value leaves the entry's default in place.
    if (auto size = records::count_of(l)) e.size = *size;
    if (auto when = records::text_of(m)) e.mtime = rfc3339_to_ms(*when);
    e.path = joins_directly ? std::string(path) + e.name : std::string(path) + "\\" + e.name;
    entries.push_back(std::move(e));
  };
  const records::CheckedView v(checked);
  if (v.type() == records::JType::Object) take(v);
  else if (v.type() == records::JType::Array) v.for_each_element(take);
  sort_listing(entries);
  return entries;
}

WinRmFs::WinRmFs(std::string host, std::shared_ptr<WinRmClient> client, std::shared_ptr<TrackedDirectory> cwd)
    : host_(std::move(host)), client_(std::move(client)), cwd_(std::move(cwd)) {}

// Runs a script that answers with one value. The exit code is tested before the output is used, so
// partial output of a failed script is not taken for an answer. Trimming removes the line end
// PowerShell prints, which callers rely on when they compare or parse the text.
awaitable<std::string> WinRmFs::run_script(std::string script) {
  ScriptOutput out;
  try {
    out = co_await client_->run(winrm_utf8_script(script));
  } catch (const WinRmCallError& e) {
    throw AppError(ErrorKind::WinRm, std::string("文件操作失败: ") + e.what());
  }
  if (out.exit_code != 0) target_failed(out, "WinRM 文件操作返回码 ");
  co_return trim(transport_decode_output(out.stdout_bytes));
}

awaitable<std::vector<RemoteFileEntry>> WinRmFs::list(std::string path) {
  // The 'o' format prints UTC times with seven fraction digits and a Z, a form rfc3339_to_ms
  // accepts.
  std::string listing = std::string(kStop) + "$items = @(Get-ChildItem -Force -LiteralPath " + q(path) +
                        " | ForEach-Object { [PSCustomObject]@{ n=$_.Name; d=$_.PSIsContainer; l=$_.Length; "
                        "m=$_.LastWriteTimeUtc.ToString('o'); } }); $items | ConvertTo-Json -Compress";
  ScriptOutput out;
  try {
    // The wrapper first moves to the tracked directory, so a relative path is resolved from there.
    auto run = client_->run(winrm_wrap_command(cwd_->get(), listing));
    out = co_await std::move(run);
  } catch (const WinRmCallError& e) {
    throw AppError(ErrorKind::WinRm, std::string("文件操作失败: ") + e.what());
  }
  auto [text, dir] = winrm_parse_cwd(transport_decode_output(out.stdout_bytes));
  // Done before the exit code is tested, so a reported location is kept even when the listing then
  // fails.
  if (dir) cwd_->set(std::move(*dir));
  if (out.exit_code != 0) target_failed(out, "返回码 ");
  co_return winrm_listing(text, path);
}

awaitable<std::string> WinRmFs::read(std::string path, std::uint64_t max_bytes) {
  // The host compares the length before reading, so a file over the limit is refused without its
  // contents being sent; one of exactly max_bytes is still read. Base64 keeps arbitrary bytes
  // intact through the text decoding in run_script.
  std::string script = std::string(kStop) + "$f = Get-Item -LiteralPath " + q(path) + "; if ($f.Length -gt " +
                       std::to_string(max_bytes) + ") { throw '文件超过读取上限' }; [Convert]::ToBase64String([IO.File]::ReadAllBytes(" +
                       q(path) + "))";
  std::string answer = co_await run_script(std::move(script));
  try {
    auto bytes = base64_decode(answer);
    co_return std::string(bytes.begin(), bytes.end());
  } catch (const Base64Error& e) {
    throw AppError(ErrorKind::Sftp, "base64 解码失败: " + e.text);
  }
}

awaitable<void> WinRmFs::write(std::string path, std::string data, bool backup) {
  // The limit applies to the raw bytes, before Base64 makes them about a third longer.
  if (data.size() > kWinRmWriteLimit)
    throw AppError(ErrorKind::BadParam,
                   "WinRM 写入上限 " + std::to_string(kWinRmWriteLimit) + " 字节，当前 " + std::to_string(data.size()));
  std::string b64 = base64_encode(data);
  // Stays empty without a backup. Otherwise the copy runs before the write and only if the target
  // exists; as errors are terminating, a failed copy ends the script with the old file untouched.
  std::string backup_cmd;
  if (backup)
    backup_cmd = "if (Test-Path -LiteralPath " + q(path) + ") { Copy-Item -LiteralPath " + q(path) + " -Destination " +
                 q(backup_path(path)) + " -Force };";
  // The Base64 alphabet has no quote characters, so the data can stand between plain quotes
  // without escaping.
  std::string script = std::string(kStop) + backup_cmd + " [IO.File]::WriteAllBytes(" + q(path) +
                       ", [Convert]::FromBase64String('" + b64 + "'))";
  co_await run_script(std::move(script));
}

awaitable<void> WinRmFs::mkdir(std::string path) {
  // With -Force a directory that already exists is not an error. Out-Null drops the object
  // New-Item would print.
  std::string script = std::string(kStop) + "New-Item -ItemType Directory -Force -Path " + q(path) + " | Out-Null";
  co_await run_script(std::move(script));
}

awaitable<void> WinRmFs::rename(std::string from, std::string to) {
  std::string script = std::string(kStop) + "Move-Item -LiteralPath " + q(from) + " -Destination " + q(to) + " -Force";
  co_await run_script(std::move(script));
}

awaitable<void> WinRmFs::remove(std::string path, bool is_dir) {
  // -Recurse is given only for directories, whose contents go with them. -Force includes hidden
  // and read-only items.
  std::string cmd = is_dir ? "Remove-Item -LiteralPath " + q(path) + " -Recurse -Force"
                           : "Remove-Item -LiteralPath " + q(path) + " -Force";
  std::string script = std::string(kStop) + cmd;
  co_await run_script(std::move(script));
}

awaitable<void> WinRmFs::chmod(std::string, std::uint32_t) {
  throw AppError(ErrorKind::Unsupported, "Windows 目标不支持 chmod");
  // Not reached, but it makes this function a coroutine, so the error arrives when the result is
  // awaited, as with the other operations.
  co_return;
}

awaitable<std::string> WinRmFs::hash(std::string path, std::string algorithm) {
  // Only one of these two fixed names enters the script, never the caller's own text.
  const char* name = parse_hash_algorithm(algorithm) == HashAlgorithm::Sha256 ? "SHA256" : "MD5";
  std::string script = std::string(kStop) + "(Get-FileHash -LiteralPath " + q(path) + " -Algorithm " + name + ").Hash";
  std::string answer = co_await run_script(std::move(script));
  // Get-FileHash prints upper-case hexadecimal; callers get lower case.
  ascii_lower_in_place(answer);
  co_return answer;
}

awaitable<bool> WinRmFs::exists(std::string path) {
  // The answer is printed as a word, so a missing path is a normal result with exit code 0 and not
  // a failure.
  std::string script = "if (Test-Path -LiteralPath " + q(path) + ") { 'yes' } else { 'no' }";
  std::string answer = co_await run_script(std::move(script));
  co_return answer == "yes";
}

awaitable<std::uint64_t> WinRmFs::size(std::string path) {
  std::string script = std::string(kStop) + "(Get-Item -LiteralPath " + q(path) + ").Length";
  std::string answer = co_await run_script(std::move(script));
  std::string_view digits_part = answer;
  if (!digits_part.empty() && digits_part.front() == '+') digits_part.remove_prefix(1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused here.
  // A 20-digit number above it makes std::stoull throw and is reported by the handler below.
  if (!digits(digits_part) || digits_part.size() > 20)
    throw AppError(ErrorKind::Sftp, "大小解析失败: " + (answer.empty() ? std::string("空回复") : answer));
  try {
    co_return std::stoull(std::string(digits_part));
  } catch (const std::exception&) {
    throw AppError(ErrorKind::Sftp, "大小解析失败: " + answer);
  }
}

}  // namespace pelorix::winrm
