/*
 * Runs real servers and tools as child processes for the tests and cleans up after them. A network
 * peer's constructor picks a free loopback port, writes a config file if the program needs one,
 * starts the program through Process and returns only once the port accepts connections; the agent
 * is awaited by its socket file instead. The programs are kept in the foreground, so the pid that
 * Process holds is the one to signal and reap. One-off work such as creating the user or the keys
 * goes through the shell helpers, and key files are cached for the life of the process.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelorix::ssh::test {

// std::system returns a wait status, not the exit code: on Linux, exit code 3 arrives as 768 and
// is unpacked to 3. A shell ended by a signal, or one that could not be started, gives -1.
int sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Only stdout is captured; stderr goes wherever the test's own does. If the shell cannot be
// started the result is empty, the same as for a command that prints nothing.
std::string sh_out(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string, so callers can poll for a log that does
// not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a child started next reads it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::string make_temp_dir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/pelorix-ssh-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  // sshd reads authorized_keys as the test user, who must reach it.
  ::chmod(tmpl, 0755);
  return tmpl;
}

void stop_and_remove(Process& proc, const std::string& dir) {
  // Stopping comes first so that the process no longer writes into the directory while it is being
  // removed. The prefix test keeps rm -rf away from any other path, including an empty one.
  proc.stop();
  if (dir.starts_with("/tmp/pelorix-ssh-")) sh("rm -rf '" + dir + "'");
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the peer can bind the port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(std::uint16_t port) {
  // At most 500 tries with 20 ms pauses, about 10 s when connections are refused at once. Each try
  // uses a new socket, because one whose connect failed cannot be relied on for another.
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The parent returns right after the fork, before the program is ready, so callers wait for a port
// or socket themselves. The program needs a full path in argv[0], since execv does not search
// PATH. If it cannot be run, the child exits with 127.
Process::Process(std::vector<std::string> argv, const std::string& log, std::map<std::string, std::string> env) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // execv wants a null-terminated array of char pointers. They point into the child's own copy
    // of argv, which stays alive until the program image is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

void Process::stop() {
  // This guard matters beyond the empty case: kill with -1 would signal every process it may
  // reach, and with 0 the whole process group. As pid_ is reset below, the second stop from
  // ~Process after stop_and_remove does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

SshServer::SshServer() : dir_(make_temp_dir()), port_(free_port()) {
  ::mkdir("/run/sshd", 0755);
  // Parallel test processes share the one test user; flock keeps their
  // useradd calls from colliding.
  sh(std::string("flock /tmp/pelorix-ssh-user.lock sh -c 'id -u ") + kUser + " >/dev/null 2>&1 || useradd -m -s /bin/sh " +
     kUser + "; echo " + kUser + ":" + kPassword + " | chpasswd'");
  // The empty passphrase lets sshd load the key unattended. A new key is made per server, so its
  // fingerprint has to be asked for at run time.
  sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_ed25519");
  write_file(dir_ + "/authorized_keys", "");
  ::chmod((dir_ + "/authorized_keys").c_str(), 0644);
  // With StrictModes on, sshd would refuse an authorized_keys file below a directory others can
  // write to, such as /tmp.
  write_file(dir_ + "/sshd_config", "Port " + std::to_string(port_) +
                                        "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                                        "/host_ed25519\nPidFile " + dir_ + "/sshd.pid\nAuthorizedKeysFile " + dir_ +
                                        "/authorized_keys\nUsePAM no\nStrictModes no\nPasswordAuthentication yes\n"
                                        "KbdInteractiveAuthentication no\nMaxAuthTries 30\nLogLevel VERBOSE\n"
                                        "Subsystem sftp internal-sftp\n");
  // -D keeps sshd from detaching, so proc_ has the listener's pid, which stopping it and finding
  // its connection processes both need. -e sends the log to stderr and so into sshd.log, which
  // tests read.
  proc_ = Process({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, dir_ + "/sshd.log");
  if (!wait_for_port(port_)) throw std::runtime_error("sshd did not start: " + read_file(dir_ + "/sshd.log"));
}

std::string SshServer::host_key_fingerprint() const {
  // For a line such as "256 SHA256:abc name (ED25519)", start is 4 and the next space is at 14, so
  // 10 characters are cut out: "SHA256:abc". Without a fingerprint in the output, substr throws
  // std::out_of_range.
  auto out = sh_out("ssh-keygen -l -E sha256 -f " + dir_ + "/host_ed25519.pub");
  auto start = out.find("SHA256:");
  return out.substr(start, out.find(' ', start) - start);
}

void SshServer::authorize(const std::string& public_key_file) {
  // Appending keeps the keys authorized earlier. sshd reads the file at login, so no restart is
  // needed.
  std::ofstream(dir_ + "/authorized_keys", std::ios::app) << read_file(public_key_file);
}

Tinyproxy::Tinyproxy() : dir_(make_temp_dir()), port_(free_port()) {
  // No ConnectPort is given, so tinyproxy allows CONNECT to any port, including the random one
  // sshd listens on.
  write_file(dir_ + "/tinyproxy.conf", "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" +
                                           dir_ + "/tinyproxy.log\"\nPidFile \"" + dir_ +
                                           "/tinyproxy.pid\"\nMaxClients 20\nTimeout 60\n");
  proc_ = Process({"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, dir_ + "/stdout.log");
  if (!wait_for_port(port_)) throw std::runtime_error("tinyproxy did not start");
}

Microsocks::Microsocks() : port_(free_port()) {
  // Everything is passed as arguments and the output is dropped, so there is no temp dir to remove
  // and the destructor of proc_ is enough.
  proc_ = Process({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, "/dev/null");
  if (!wait_for_port(port_)) throw std::runtime_error("microsocks did not start");
}

SshAgent::SshAgent() : dir_(make_temp_dir()), socket_(dir_ + "/agent.sock") {
  proc_ = Process({"/usr/bin/ssh-agent", "-D", "-a", socket_}, dir_ + "/agent.log");
  // A Unix socket has no port to probe, so this waits for its file to appear, for about 5 s at
  // most.
  for (int i = 0; i < 500 && ::access(socket_.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SshAgent::load(const std::vector<std::string>& key_files, bool confirm) {
  // Set for each command, so ssh-add talks to this agent and not to one the test process may have
  // inherited.
  const std::string env = "SSH_AUTH_SOCK=" + socket_ + " ";
  sh(env + "ssh-add -D >/dev/null 2>&1");
  for (const auto& f : key_files) sh(env + "ssh-add " + (confirm ? "-c " : "") + f + " >/dev/null 2>&1");
}

std::string key_file(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  static const struct KeyDir {
    std::string path = make_temp_dir();
    ~KeyDir() { sh("rm -rf '" + path + "'"); }
  } key_dir;
  const std::string& dir = key_dir.path;
  // Held while the key is generated too, so two threads asking for the same name cannot both write
  // its files.
  std::lock_guard lock(mutex);
  if (auto it = made.find(name); it != made.end()) return it->second;

  const std::string path = dir + "/" + name;
  const std::string pass = std::string("'") + kKeyPassphrase + "'";
  const std::string pass_file = dir + "/passphrase";
  write_file(pass_file, kKeyPassphrase);
  // The passphrase goes into the shell command as is, so callers pass it already quoted; '' stands
  // for none. ssh-keygen also writes the public half to path + ".pub".
  auto keygen = [&](const std::string& args, const std::string& passphrase) {
    sh("ssh-keygen -q " + args + " -N " + passphrase + " -C " + name + " -f " + path);
  };
  // Makes the PuTTY file, then an unencrypted OpenSSH copy and the public key from it. puttygen
  // reads passphrases from files, and /dev/null gives an empty one.
  auto puttygen = [&](const std::string& args, bool encrypted) {
    std::string pw = encrypted ? pass_file : "/dev/null";
    sh("puttygen " + args + " -C " + name + " --new-passphrase " + pw + " -o " + path + " 2>/dev/null");
    sh("puttygen " + path + " --old-passphrase " + pw + " --new-passphrase /dev/null -O private-openssh-new -o " + path + ".openssh 2>/dev/null");
    sh("puttygen " + path + " --old-passphrase " + pw + " -O public-openssh -o " + path + ".pub 2>/dev/null");
  };
  // Only the ppk2 name asks for a PPK version; the ppk3 names take puttygen's default.
  if (name == "ed25519" || name == "other") keygen("-t ed25519", "''");
  else if (name == "rsa-pem") keygen("-t rsa -b 2048 -m PEM", "''");
  else if (name == "rsa-pkcs8") keygen("-t rsa -b 2048 -m PKCS8", "''");
  else if (name == "ecdsa-pem") keygen("-t ecdsa -b 256 -m PEM", "''");
  else if (name == "ed25519-enc") keygen("-t ed25519", pass);
  else if (name == "rsa-pem-enc") keygen("-t rsa -b 2048 -m PEM", pass);
  else if (name == "rsa-pkcs8-enc") keygen("-t rsa -b 2048 -m PKCS8", pass);
  else if (name == "ppk2-rsa-enc") puttygen("-t rsa -b 2048 --ppk-param version=2", true);
  else if (name == "ppk3-ed25519") puttygen("-t ed25519", false);
  else if (name == "ppk3-ecdsa-enc") puttygen("-t ecdsa -b 256", true);
  else if (name == "ppk3-rsa-enc") puttygen("-t rsa -b 2048", true);
  else throw std::runtime_error("unknown test key " + name);
  // The exit codes of the tools are not looked at, so a missing file is what reveals a failure.
  // The name is not cached then, and a later call tries again.
  if (::access(path.c_str(), R_OK) != 0) throw std::runtime_error("key generation failed for " + name);
  made.emplace(name, path);
  return path;
}

}  // namespace pelorix::ssh::test
