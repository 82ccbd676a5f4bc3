#include "tests/support/broker/test_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "internal/base/format.h"

extern char** environ;

namespace test_broker {
namespace {

base::Result<int> ParsePort(const std::string& text, const std::string& key) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return base::Fail(base::Sprintf("%s is not a port: %q", key, text));
  }
  return port;
}

std::string TrimTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2];
};

}  // namespace

const char* ScriptPath() { return WORKER_TEST_BROKER_SCRIPT; }
const char* ClusterScriptPath() { return WORKER_TEST_CLUSTER_SCRIPT; }

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Broker::VersionMajor() const {
  int major = 0;
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major;
}

std::string Broker::URL(std::string_view vhost) const { return URLFor(user, password, vhost); }

std::string Broker::URLFor(std::string_view url_user, std::string_view url_password, std::string_view vhost) const {
  return "amqp://" + PercentEncode(url_user) + ":" + PercentEncode(url_password) + "@" + host + ":" +
         std::to_string(amqp_port) + "/" + PercentEncode(vhost);
}

std::string Broker::TLSURL(std::string_view vhost, bool client_certificate) const {
  std::string url = "amqps://" + PercentEncode(user) + ":" + PercentEncode(password) + "@localhost:" +
                    std::to_string(amqps_port) + "/" + PercentEncode(vhost) + "?cacertfile=" + PercentEncode(ca_file);
  if (client_certificate) {
    url += "&certfile=" + PercentEncode(client_cert_file) + "&keyfile=" + PercentEncode(client_key_file);
  }
  return url;
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra_env) {
  if (argv.empty()) return base::Fail("RunCommand: empty argument list");
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      auto eq = extra.find('=');
      if (eq != std::string::npos && current.starts_with(std::string_view(extra).substr(0, eq + 1))) replaced = true;
    }
    if (!replaced) env.push_back(*entry);
  }
  for (const auto& extra : extra_env) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);

  Pipe out, err;
  if (!out.ok() || !err.ok()) return base::Fail(base::Sprintf("pipe: %s", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Sprintf("cannot run %s: %s", argv[0], std::strerror(rc)));
  out.CloseWrite();
  err.CloseWrite();

  CommandResult result;
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buffer[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Sprintf("waitpid: %s", std::strerror(errno)));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

base::Result<Broker> LoadBroker(const std::string& state_dir) {
  const std::string path = state_dir + "/env";
  std::ifstream file(path);
  if (!file) {
    return base::Fail(base::Sprintf(
        "no running test broker: cannot read %s (the CTest fixture broker.start writes it; run the test through "
        "ctest, or start a node with %s start %s)",
        path, ScriptPath(), state_dir));
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(file, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Broker broker;
  broker.state_dir = state_dir;
  struct Field {
    const char* key;
    std::string* value;
  };
  std::string amqp_port, amqps_port;
  const Field fields[] = {
      {"BROKER_HOST", &broker.host},
      {"BROKER_AMQP_PORT", &amqp_port},
      {"BROKER_AMQPS_PORT", &amqps_port},
      {"BROKER_NODE", &broker.node},
      {"BROKER_USER", &broker.user},
      {"BROKER_PASSWORD", &broker.password},
      {"BROKER_VHOST_EXTRA", &broker.vhost_extra},
      {"BROKER_VHOST_DENIED", &broker.vhost_denied},
      {"BROKER_CA_FILE", &broker.ca_file},
      {"BROKER_CLIENT_CERT_FILE", &broker.client_cert_file},
      {"BROKER_CLIENT_KEY_FILE", &broker.client_key_file},
      {"BROKER_VERSION", &broker.version},
  };
  for (const auto& field : fields) {
    auto it = values.find(field.key);
    if (it == values.end() || it->second.empty()) {
      return base::Fail(base::Sprintf("%s has no %s", path, field.key));
    }
    *field.value = it->second;
  }
  auto port = ParsePort(amqp_port, "BROKER_AMQP_PORT");
  if (!port) return base::Fail(port.error());
  broker.amqp_port = *port;
  port = ParsePort(amqps_port, "BROKER_AMQPS_PORT");
  if (!port) return base::Fail(port.error());
  broker.amqps_port = *port;
  return broker;
}

base::Result<Broker> LoadBrokerFromEnvironment() {
  const char* dir = std::getenv("WORKER_TEST_BROKER_DIR");
  if (dir == nullptr || *dir == '\0') {
    return base::Fail(
        "WORKER_TEST_BROKER_DIR is not set: integration tests run through ctest, which starts the private "
        "broker (fixture broker) and sets it");
  }
  return LoadBroker(dir);
}

base::Result<std::string> Broker::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {ScriptPath(), "ctl", state_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunCommand(argv);
  if (!result) return base::Fail(result.error());
  if (result->exit_status != 0) {
    std::string command = "rabbitmqctl";
    for (const auto& arg : args) command += " " + arg;
    return base::Fail(base::Sprintf("%s failed with status %d: %s%s", command, result->exit_status,
                                    TrimTrailingNewlines(result->err), TrimTrailingNewlines(result->out)));
  }
  return std::move(result->out);
}

base::Result<std::vector<std::vector<std::string>>> Broker::CtlRows(const std::vector<std::string>& args) const {
  std::vector<std::string> silent = {"--silent"};
  silent.insert(silent.end(), args.begin(), args.end());
  auto out = Ctl(silent);
  if (!out) return base::Fail(out.error());
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

namespace {

// Runs one of the broker scripts; a failure carries its standard error.
base::Status RunScript(const char* script, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunCommand(argv, extra_env);
  if (!result) return base::Fail(result.error());
  if (result->exit_status != 0) {
    std::string command = script;
    for (const auto& arg : args) command += " " + arg;
    return base::Fail(base::Sprintf("%s failed with status %d:\n%s", command, result->exit_status, result->err));
  }
  return {};
}

}  // namespace

base::Result<Broker> StartNode(const std::string& state_dir, const std::string& extra_rabbit_config) {
  if (auto started = RunScript(ScriptPath(), {"start", state_dir}, {"BROKER_EXTRA_RABBIT_CONFIG=" + extra_rabbit_config});
      !started) {
    return base::Fail(started.error());
  }
  return LoadBroker(state_dir);
}

base::Status StopNode(const std::string& state_dir) { return RunScript(ScriptPath(), {"stop", state_dir}); }

base::Status RestartNode(const std::string& state_dir) { return RunScript(ScriptPath(), {"restart", state_dir}); }

ScopedNode::~ScopedNode() {
  auto stopped = StopNode(state_dir_);
  if (!stopped) ADD_FAILURE() << stopped.error().Text();
}

base::Result<std::vector<Broker>> ScopedCluster::Start(int nodes) {
  if (auto started = RunScript(ClusterScriptPath(), {"start", state_dir_, std::to_string(nodes)},
                               {"BROKER_EXTRA_RABBIT_CONFIG=" + extra_rabbit_config_});
      !started) {
    return base::Fail(started.error());
  }
  std::vector<Broker> brokers;
  for (int node = 1; node <= nodes; ++node) {
    auto broker = LoadBroker(NodeDir(node));
    if (!broker) return base::Fail(broker.error());
    brokers.push_back(std::move(*broker));
  }
  return brokers;
}

base::Status ScopedCluster::Stop() { return RunScript(ClusterScriptPath(), {"stop", state_dir_}); }

base::Status ScopedCluster::Kill(int node) {
  return RunScript(ClusterScriptPath(), {"kill", state_dir_, std::to_string(node)});
}

base::Status ScopedCluster::Restart(int node) {
  return RunScript(ClusterScriptPath(), {"restart", state_dir_, std::to_string(node)});
}

std::string ScopedCluster::NodeDir(int node) const { return state_dir_ + "/node" + std::to_string(node); }

ScopedCluster::~ScopedCluster() {
  auto stopped = Stop();
  if (!stopped) ADD_FAILURE() << stopped.error().Text();
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  std::string name(prefix);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += ".";
    name += info->test_suite_name();
    name += ".";
    name += info->name();
  }
  // Parameterised test names carry '/'; keep names plain.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (name.size() > 150) name.resize(150);
  name += base::Sprintf(".%d.%d.", static_cast<long>(getpid()), counter.fetch_add(1));
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = salt ^ (std::random_device{}() * 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 8; ++i, bits >>= 4) name += kHex[bits & 15];
  return name;
}

void BrokerTest::SetUp() {
  auto broker = LoadBrokerFromEnvironment();
  ASSERT_TRUE(broker.has_value()) << broker.error().Text();
  broker_ = std::move(*broker);
}

}  // namespace test_broker
