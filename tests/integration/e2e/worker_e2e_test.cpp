// The built worker run as a process against the private broker and a local
// HTTP server: start-up failures, the road of each kind of message, the ways
// a run ends, and what the process shows of itself (log line layout, exit
// statuses, no standard output, no password in any line).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/e2e/worker_process.h"
#include "tests/support/broker/amqp_test_client.h"
#include "tests/support/broker/test_broker.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace {

using e2e::Launch;
using e2e::StandardError;
using e2e::WorkerProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kStart{30000};
constexpr milliseconds kEnd{30000};
// Start-up, a fatal line's wait for a stream that never takes it, the exit.
constexpr milliseconds kFatalIntoFullPipe{3000};

struct Settings {
  std::string url;
  std::string queue;
  std::string base;
  std::string endpoint;

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    if (!url.empty()) env.push_back("RABBITMQ_URL=" + url);
    if (!queue.empty()) env.push_back("RABBITMQ_QUEUE=" + queue);
    if (!base.empty()) env.push_back("API_BASE_URL=" + base);
    // Set but empty reads as missing, like unset.
    env.push_back("API_WEATHER_ENDPOINT=" + endpoint);
    return env;
  }
};

Launch WorkerLaunch(const Settings& settings, StandardError standard_error = StandardError::kPipe) {
  Launch launch;
  launch.program = WORKER_BINARY;
  launch.env = settings.Env();
  launch.standard_error = standard_error;
  return launch;
}

// Every line in the layout, nothing on standard output, no unterminated
// rest, and the broker password nowhere.
void ExpectCleanOutput(const WorkerProcess& worker, const std::string& password) {
  static const std::regex layout(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  for (const auto& line : worker.Lines()) {
    EXPECT_TRUE(std::regex_match(line, layout)) << "line out of layout: " << line;
    if (!password.empty()) {
      EXPECT_EQ(line.find(password), std::string::npos) << "password in: " << line;
    }
  }
  EXPECT_EQ(worker.PartialLine(), "");
  EXPECT_EQ(worker.Output(), "");
}

// The message of a line, without its date and time.
std::string Message(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

class WorkerE2ETest : public test_broker::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    auto client = test_broker::AmqpTestClient::Connect(broker());
    ASSERT_TRUE(client) << client.error().Text();
    client_.emplace(std::move(*client));
  }

  Settings SettingsFor(const std::string& queue, const std::string& api = "http://127.0.0.1:9") const {
    return {broker().URL(), queue, api, "weather-logs"};
  }

  // rabbitmqctl list_queues: ready plus unacknowledged messages.
  int MessagesIn(const std::string& queue) const {
    auto rows = broker().CtlRows({"list_queues", "name", "messages"});
    if (!rows) {
      ADD_FAILURE() << rows.error().Text();
      return -1;
    }
    for (const auto& row : *rows) {
      if (row.size() == 2 && row[0] == queue) return std::stoi(row[1]);
    }
    return -1;
  }

  // Waits until the worker's consumer is registered on `queue`, for runs
  // whose standard error is not watched.
  bool WaitForConsumer(const std::string& queue) {
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    while (std::chrono::steady_clock::now() < deadline) {
      auto counts = client_->Counts(queue);
      if (counts && counts->consumers == 1) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  // rabbitmqctl close_connection on the worker's one broker connection.
  void CloseWorkerConnection(const WorkerProcess& worker) {
    const auto ports = worker.ConnectionsTo(static_cast<std::uint16_t>(broker().amqp_port));
    ASSERT_EQ(ports.size(), 1u);
    auto rows = broker().CtlRows({"list_connections", "pid", "peer_port"});
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const auto& row : *rows) {
      if (row.size() == 2 && row[1] == std::to_string(ports[0])) {
        auto closed = broker().Ctl({"close_connection", row[0], "end-to-end test"});
        ASSERT_TRUE(closed) << closed.error().Text();
        return;
      }
    }
    FAIL() << "the broker does not list the worker's connection from port " << ports[0];
  }

  std::optional<test_broker::AmqpTestClient> client_;
};

// A missing setting ends the run before any connection: the broker URL, when
// there is one, points at a listener that must see nobody.
TEST_F(WorkerE2ETest, MissingSettingIsOneFatalLineAndNoConnection) {
  e2e::Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(listener.port()) + "/";
  struct Case {
    Settings settings;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "falha ao carregar as configurações: RABBITMQ_URL não configurada"},
      {{url, "", "http://127.0.0.1:9", "x"}, "falha ao carregar as configurações: RABBITMQ_QUEUE não configurada"},
      {{url, "q", "", "x"}, "falha ao carregar as configurações: API_BASE_URL não configurada"},
      {{url, "q", "http://127.0.0.1:9", ""},
       "falha ao carregar as configurações: API_WEATHER_ENDPOINT não configurada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (auto standard_error : {StandardError::kPipe, StandardError::kClosed, StandardError::kBlocked}) {
      WorkerProcess worker(WorkerLaunch(c.settings, standard_error));
      ASSERT_TRUE(worker.started());
      // A full pipe that nobody reads holds the fatal line up for one short
      // wait, not for good: a supervisor still sees the status.
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(worker.Wait(standard_error == StandardError::kBlocked ? kFatalIntoFullPipe : kEnd), 1);
      if (standard_error == StandardError::kBlocked) {
        std::printf("fatal line into a full pipe: status 1 after %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      }
      const auto lines = worker.Lines();
      if (standard_error == StandardError::kPipe) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Message(lines[0]), c.line);
      }
      if (standard_error != StandardError::kClosed) ExpectCleanOutput(worker, "");
    }
  }
  EXPECT_FALSE(listener.HasPendingConnection());
}

// Connect failures: one nested fatal line, status 1, the password nowhere.
TEST_F(WorkerE2ETest, ConnectFailureIsOneNestedFatalLine) {
  e2e::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string secret = "s3cr3t-" + test_broker::UniqueName("pw").substr(0, 40);
  const std::string prefix = "falha ao iniciar consumer: falha ao conectar no RabbitMQ: ";
  struct Case {
    std::string url;
    std::string password;
    std::string message;  // whole message, or its start when `exact` is false
    bool exact;
  };
  const std::vector<Case> cases = {
      {"amqp://worker:" + secret + "@127.0.0.1:" + std::to_string(refusing.port()) + "/", secret, prefix, false},
      {broker().URLFor(broker().user, secret), secret,
       prefix + R"(Exception (403) Reason: "username or password not allowed")", true},
      {broker().URL(broker().vhost_denied), broker().password,
       prefix + R"(Exception (403) Reason: "no access to this vhost")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Settings settings = SettingsFor(test_broker::UniqueName());
    settings.url = c.url;
    for (auto standard_error : {StandardError::kPipe, StandardError::kClosed}) {
      WorkerProcess worker(WorkerLaunch(settings, standard_error));
      ASSERT_TRUE(worker.started());
      EXPECT_EQ(worker.Wait(kEnd), 1);
      if (standard_error != StandardError::kPipe) continue;
      const auto lines = worker.Lines();
      ASSERT_EQ(lines.size(), 1u);
      if (c.exact) {
        EXPECT_EQ(Message(lines[0]), c.message);
      } else {
        EXPECT_TRUE(Message(lines[0]).starts_with(c.message)) << lines[0];
        EXPECT_GT(Message(lines[0]).size(), c.message.size()) << "the cause is missing";
      }
      ExpectCleanOutput(worker, c.password);
    }
  }
}

// A queue that exists with other properties: the fatal line names it, and by
// the time the line is written the worker holds no broker connection. With
// standard error a full pipe the worker sits in that write for one short
// wait: the test stops it there to look at its sockets, and once it goes on
// it ends with status 1, the line dropped whole.
TEST_F(WorkerE2ETest, RefusedDeclarationClosesTheConnectionBeforeTheFatalLine) {
  const std::string queue = test_broker::UniqueName();
  ASSERT_TRUE(client_->DeclareQueue(queue, {.durable = false, .auto_delete = false, .exclusive = false,
                                            .arguments = {}}));
  {
    WorkerProcess worker(WorkerLaunch(SettingsFor(queue)));
    ASSERT_TRUE(worker.started());
    EXPECT_EQ(worker.Wait(kEnd), 1);
    const auto lines = worker.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Message(lines[0]).starts_with("falha ao iniciar consumer: falha ao declarar fila " + queue +
                                              ": Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg "
                                              "'durable'"))
        << lines[0];
    ExpectCleanOutput(worker, broker().password);
  }
  {
    WorkerProcess worker(WorkerLaunch(SettingsFor(queue), StandardError::kBlocked));
    ASSERT_TRUE(worker.started());
    // The write lasts only the logger's wait: look without sleeping.
    // (A stopped process shows the stop, not the write, as what it waits in.)
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    bool writing = false;
    while (!(writing = worker.BlockedInWrite()) && !worker.Wait(milliseconds(0)) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(writing) << "the worker never sat in a write";
    ASSERT_EQ(kill(worker.pid(), SIGSTOP), 0);
    const auto connections = worker.ConnectionsTo(static_cast<std::uint16_t>(broker().amqp_port));
    ASSERT_EQ(kill(worker.pid(), SIGCONT), 0);
    EXPECT_TRUE(connections.empty()) << "the connection is still open while the fatal line is written";
    EXPECT_EQ(worker.Wait(kFatalIntoFullPipe), 1);
    EXPECT_TRUE(worker.Lines().empty());
    ExpectCleanOutput(worker, broker().password);
  }
  ASSERT_TRUE(client_->DeleteQueue(queue));
}

// The road of each kind of message, with extra arguments that change
// nothing and an invocation path that goes into the consumer tag.
TEST_F(WorkerE2ETest, EachMessageTakesItsRoadAndDeletingTheQueueEndsTheRun) {
  http_testing::TestServer api([](const http_testing::ReceivedRequest&) {
    return http_testing::Status(201, "Content-Type: application/json\r\n", R"({"id":1})");
  });
  const std::string queue = test_broker::UniqueName();
  ASSERT_TRUE(client_->DeclareQueue(queue));
  const std::vector<std::string> bodies = {
      R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":23.5,"humidity":71,)"
      R"("windSpeed":12.4,"recordedAt":"2026-03-01T12:00:00Z"})",
      "{\"cityName\": \"Recife\", \"temperature\": 30",
      R"({"cityName":"Cuiabá","cityQueryKey":"cuiaba","temperature":95,"humidity":40,"windSpeed":3,)"
      R"("RecordedAt":"2026-03-01T12:00:00Z"})",
      R"({ "RecordedAt": "2026-03-01T12:05:00-03:00", "windSpeed": 0, "humidity": 100, "temperature": -80,)"
      R"( "cityQueryKey": "florianópolis", "cityName": "Florianópolis \"Floripa\"" })",
  };
  const std::vector<std::string> expected = {
      R"({"cityName":"São Paulo","cityQueryKey":"sao-paulo","temperature":23.5,"humidity":71,"windSpeed":12.4,)"
      R"("RecordedAt":"2026-03-01T12:00:00Z"})",
      R"({"cityName":"Florianópolis \"Floripa\"","cityQueryKey":"florianópolis","temperature":-80,"humidity":100,)"
      R"("windSpeed":0,"RecordedAt":"2026-03-01T12:05:00-03:00"})",
  };
  ASSERT_TRUE(client_->PublishMany(queue, bodies));

  Launch launch = WorkerLaunch({broker().URL(), queue, api.URL() + "/", "/weather-logs"});
  launch.argv0 = "weather-worker-e2e";
  launch.args = {"--queue", "other", "-h", "RABBITMQ_QUEUE=x"};
  WorkerProcess worker(launch);
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.WaitForLine("Worker aguardando mensagens na fila " + queue + "...", kStart));
  ASSERT_TRUE(worker.WaitForLine("Erro ao desserializar mensagem da fila: unexpected end of JSON input", kStart));
  // The implausible reading keeps coming back.
  ASSERT_TRUE(worker.WaitForLines("Erro ao processar mensagem: temperatura fora de faixa plausível: 95.00", 5, kStart));
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (api.Requests().size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }

  auto consumers = broker().CtlRows({"list_consumers", "queue_name", "consumer_tag"});
  ASSERT_TRUE(consumers) << consumers.error().Text();
  std::vector<std::string> tags;
  for (const auto& row : *consumers) {
    if (row.size() == 2 && row[0] == queue) tags.push_back(row[1]);
  }
  EXPECT_EQ(tags, std::vector<std::string>{"ctag-weather-worker-e2e-1"});
  // Only the implausible reading is left, ready or in the worker's hands.
  EXPECT_EQ(MessagesIn(queue), 1);

  ASSERT_TRUE(client_->DeleteQueue(queue));
  EXPECT_EQ(worker.Wait(kEnd), 0);
  const auto lines = worker.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Message(lines.back()), "Canal de consumo fechado.");
  EXPECT_EQ(worker.CountLines("Worker aguardando"), 1u);
  EXPECT_EQ(worker.CountLines("Erro ao desserializar"), 1u);
  EXPECT_EQ(worker.CountLines("Erro ao confirmar ack"), 0u);
  ExpectCleanOutput(worker, broker().password);

  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/weather-logs");
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, expected[i]);
  }
}

// An API password written without escapes, in each form the grammar
// misreads, and without a scheme: every line that shows the API's URL (or a
// redirect's) shows "***" in its place, and the run goes on and ends as usual.
TEST_F(WorkerE2ETest, TheAPIPasswordNeverShows) {
  http_testing::TestServer api([](const http_testing::ReceivedRequest&) {
    return http_testing::Redirect(302, "http://u:se/cr3t@127.0.0.1:1/x");
  });
  const std::string at_api = "@127.0.0.1:" + std::to_string(api.port());
  const std::string refused = "Erro ao processar mensagem: falha ao criar requisição HTTP: parse \"http://apiuser:***" +
                              at_api + "/weather-logs\": invalid port \"***\" after host";
  struct Case {
    std::string base;
    std::string line;
  };
  const Case cases[] = {
      {"http://apiuser:se/cr3t" + at_api, refused},
      {"http://apiuser:se#cr3t" + at_api, refused},
      {"http://apiuser:se?cr3t" + at_api, refused},
      {"apiuser:cr3t" + at_api,
       "Erro ao processar mensagem: erro ao chamar API NestJS: Post \"apiuser:***" + at_api +
           "/weather-logs\": unsupported protocol scheme \"apiuser\""},
      {"http://apiuser:cr3t" + at_api,
       "Erro ao processar mensagem: erro ao chamar API NestJS: Post \"http://apiuser:***" + at_api +
           "/weather-logs\": failed to parse Location header \"http://u:***@127.0.0.1:1/x\": parse "
           "\"http://u:***@127.0.0.1:1/x\": invalid port \"***\" after host"},
  };
  const std::string reading =
      R"({"cityName":"Recife","cityQueryKey":"recife","temperature":28,"humidity":70,"windSpeed":3,)"
      R"("recordedAt":"2026-03-01T12:00:00Z"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const std::string queue = test_broker::UniqueName();
    ASSERT_TRUE(client_->DeclareQueue(queue));
    ASSERT_TRUE(client_->Publish(queue, reading));
    WorkerProcess worker(WorkerLaunch({broker().URL(), queue, c.base, "weather-logs"}));
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.WaitForLines("Erro ao processar mensagem", 2, kStart));
    ASSERT_TRUE(client_->DeleteQueue(queue));
    EXPECT_EQ(worker.Wait(kEnd), 0);
    const auto lines = worker.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(Message(lines[1]), c.line);
    EXPECT_EQ(Message(lines[2]), c.line);
    ExpectCleanOutput(worker, "cr3t");
  }
  // Only the last base reached the API, with its credentials.
  const auto requests = api.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request.Header("Authorization"), "Basic YXBpdXNlcjpjcjN0");
}

// However the delivery stream ends, and with standard error closed or not,
// the run ends with status 0 after closing what it opened.
TEST_F(WorkerE2ETest, EndOfTheStreamIsStatusZero) {
  enum class End { kDeleteQueue, kCloseConnection };
  struct Case {
    End end;
    StandardError standard_error;
  };
  for (const Case c : {Case{End::kCloseConnection, StandardError::kPipe},
                       Case{End::kCloseConnection, StandardError::kClosed},
                       Case{End::kDeleteQueue, StandardError::kClosed}}) {
    SCOPED_TRACE(testing::Message() << "end " << static_cast<int>(c.end) << ", standard error "
                                    << static_cast<int>(c.standard_error));
    const std::string queue = test_broker::UniqueName();
    WorkerProcess worker(WorkerLaunch(SettingsFor(queue), c.standard_error));
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(WaitForConsumer(queue));
    if (c.end == End::kDeleteQueue) {
      ASSERT_TRUE(client_->DeleteQueue(queue));
    } else {
      ASSERT_NO_FATAL_FAILURE(CloseWorkerConnection(worker));
    }
    EXPECT_EQ(worker.Wait(kEnd), 0);
    if (c.standard_error == StandardError::kPipe) {
      const auto lines = worker.Lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(Message(lines[0]), "Worker aguardando mensagens na fila " + queue + "...");
      EXPECT_EQ(Message(lines[1]), "Canal de consumo fechado.");
      ExpectCleanOutput(worker, broker().password);
    }
    if (c.end == End::kCloseConnection) (void)client_->DeleteQueue(queue);
  }
}

// Standard error a pipe that nobody reads: once it is full the lines are
// dropped and the delivery loop goes on, so every one of 5000 bodies that are
// not readings is settled, and the broker's close still ends the run with
// status 0. What the pipe took is whole lines.
TEST_F(WorkerE2ETest, StandardErrorNobodyReadsHoldsNothingUp) {
  constexpr std::size_t kBodies = 5000;
  const std::string queue = test_broker::UniqueName();
  ASSERT_TRUE(client_->DeclareQueue(queue));
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kBodies; ++i) bodies.push_back("not a reading " + std::to_string(i));
  ASSERT_TRUE(client_->PublishMany(queue, bodies));

  const auto started = std::chrono::steady_clock::now();
  WorkerProcess worker(WorkerLaunch(SettingsFor(queue), StandardError::kUnread));
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(WaitForConsumer(queue));
  // Ready ones first (cheap to ask), then ready and unacknowledged together.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(120000);
  int left = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    auto counts = client_->Counts(queue);
    if (counts && counts->messages == 0 && (left = MessagesIn(queue)) == 0) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(left, 0) << "deliveries left unsettled";
  const double settled_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(worker.ConnectionsTo(static_cast<std::uint16_t>(broker().amqp_port)).size() == 1u)
      << "the worker is gone before the broker closed it";

  const auto closing = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(CloseWorkerConnection(worker));
  const auto status = worker.Wait(kEnd);
  const double ended_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
  EXPECT_EQ(status, 0);
  const auto lines = worker.Lines();
  std::printf("standard error never read: %zu bodies settled within %.2f s of the start, %zu lines taken by the "
              "pipe, status %d %.2f s after the broker's close was asked for\n",
              kBodies, settled_s, lines.size(), status.value_or(-1), ended_s);
  ASSERT_FALSE(lines.empty());
  // The pipe filled up: far fewer lines than deliveries got through.
  EXPECT_LT(lines.size(), kBodies);
  EXPECT_EQ(Message(lines[0]), "Worker aguardando mensagens na fila " + queue + "...");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(Message(lines[i]).starts_with("Erro ao desserializar mensagem da fila: ")) << lines[i];
  }
  ExpectCleanOutput(worker, broker().password);
  (void)client_->DeleteQueue(queue);
}

// After a normal end the API connection the worker kept open goes with the
// process: the API sees it end without a TLS close notice, and only once the
// consumer has closed its channel and connection.
TEST_F(WorkerE2ETest, KeptAPIConnectionGoesWithTheProcess) {
  const auto& pki = tls_testing::TestPki::Shared();
  http_testing::TestServer api([](const http_testing::ReceivedRequest&) { return http_testing::Status(204); },
                               {pki.server().cert_file, pki.server().key_file});
  const std::string queue = test_broker::UniqueName();
  ASSERT_TRUE(client_->DeclareQueue(queue));
  ASSERT_TRUE(client_->PublishMany(
      queue, {R"({"cityName":"Natal","cityQueryKey":"natal","temperature":29,"humidity":70,"windSpeed":4,)"
              R"("recordedAt":"2026-03-01T12:00:00Z"})"}));
  Launch launch = WorkerLaunch(SettingsFor(queue, api.URL()));
  launch.env.push_back("SSL_CERT_FILE=" + pki.ca_file());
  WorkerProcess worker(launch);
  ASSERT_TRUE(worker.started());
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (api.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(api.Requests().size(), 1u) << (worker.Lines().empty() ? "" : worker.Lines().back());
  EXPECT_EQ(api.OpenConnections(), 1);

  ASSERT_TRUE(client_->DeleteQueue(queue));
  EXPECT_EQ(worker.Wait(kEnd), 0);
  EXPECT_EQ(Message(worker.Lines().back()), "Canal de consumo fechado.");
  const auto closed_by = std::chrono::steady_clock::now() + kEnd;
  while (api.OpenConnections() > 0 && std::chrono::steady_clock::now() < closed_by) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(api.OpenConnections(), 0);
  EXPECT_EQ(api.CloseNotices(), 0);
}

// A fault that no part handles: a short report and status 2.
TEST_F(WorkerE2ETest, FatalSignalIsAFaultReportAndStatusTwo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build keeps the sanitizer's own fault report and status";
#endif
  const std::string queue = test_broker::UniqueName();
  WorkerProcess worker(WorkerLaunch(SettingsFor(queue)));
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.WaitForLine("Worker aguardando mensagens na fila", kStart));
  kill(worker.pid(), SIGSEGV);
  EXPECT_EQ(worker.Wait(kEnd), 2);
  const auto lines = worker.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("falha interna: ")) << lines[1];
  (void)client_->DeleteQueue(queue);
}

// Ctrl+C keeps the system's default: the process ends at once, writes
// nothing more, and the reading it was posting goes back to the queue.
TEST_F(WorkerE2ETest, InterruptWhilePostingEndsAtOnceAndTheReadingReturns) {
  http_testing::TestServer api([](const http_testing::ReceivedRequest&) { return http_testing::Silent(); });
  const std::string queue = test_broker::UniqueName();
  ASSERT_TRUE(client_->DeclareQueue(queue));
  ASSERT_TRUE(client_->Publish(queue, R"({"cityName":"Manaus","cityQueryKey":"manaus","temperature":31,)"
                                      R"("humidity":88,"windSpeed":4,"RecordedAt":"2026-03-01T12:00:00Z"})"));
  WorkerProcess worker(WorkerLaunch(SettingsFor(queue, api.URL())));
  ASSERT_TRUE(worker.WaitForLine("Worker aguardando mensagens na fila", kStart));
  const auto deadline = std::chrono::steady_clock::now() + kStart;
  while (api.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(api.Requests().size(), 1u);
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.Wait(seconds(2)), 128 + SIGINT);
  EXPECT_EQ(worker.Lines().size(), 1u);
  const auto counts_deadline = std::chrono::steady_clock::now() + kEnd;
  std::optional<test_broker::QueueCounts> counts;
  while (std::chrono::steady_clock::now() < counts_deadline) {
    auto current = client_->Counts(queue);
    if (current && current->messages == 1 && current->consumers == 0) {
      counts = *current;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(counts) << "the reading did not return to the queue";
  ASSERT_TRUE(client_->DeleteQueue(queue));
}

// The advice for several copies on one queue: with a default consumer
// prefetch on the broker, each copy holds that many readings and leaves the
// rest for the others. The API never answers, so nothing is settled meanwhile.
TEST(WorkerCopiesTest, BrokerDefaultPrefetchSharesTheBacklog) {
  char dir_template[] = "/tmp/worker-e2e-node.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string state_dir = dir_template;
  test_broker::ScopedNode node(state_dir + "/node", "{default_consumer_prefetch, {false, 10}}");
  auto started = node.Start();
  ASSERT_TRUE(started) << started.error().Text();
  const test_broker::Broker& node_broker = *started;
  http_testing::TestServer api([](const http_testing::ReceivedRequest&) { return http_testing::Silent(); });

  const std::string queue = test_broker::UniqueName();
  {
    auto client = test_broker::AmqpTestClient::Connect(node_broker);
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE(client->DeclareQueue(queue));
    std::vector<std::string> bodies;
    for (int i = 0; i < 30; ++i) {
      bodies.push_back(R"({"cityName":"Natal","cityQueryKey":"natal","temperature":28,"humidity":70,)"
                       R"("windSpeed":)" + std::to_string(i) + R"(,"RecordedAt":"2026-03-01T12:00:00Z"})");
    }
    ASSERT_TRUE(client->PublishMany(queue, bodies));
  }
  // Ready and unacknowledged messages, once they settle at `expected`.
  auto settles_at = [&](std::vector<std::string> expected) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    while (std::chrono::steady_clock::now() < deadline) {
      auto rows = node_broker.CtlRows({"list_queues", "name", "messages_ready", "messages_unacknowledged"});
      if (rows && rows->size() == 1 && (*rows)[0].size() == 3) {
        seen = {(*rows)[0][1], (*rows)[0][2]};
        if (seen == expected) return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    return testing::AssertionFailure() << "ready/unacknowledged " << testing::PrintToString(seen);
  };

  const Settings settings{node_broker.URL(), queue, api.URL(), "weather-logs"};
  WorkerProcess first(WorkerLaunch(settings));
  ASSERT_TRUE(first.WaitForLine("Worker aguardando mensagens na fila", kStart));
  EXPECT_TRUE(settles_at({"20", "10"}));
  WorkerProcess second(WorkerLaunch(settings));
  ASSERT_TRUE(second.WaitForLine("Worker aguardando mensagens na fila", kStart));
  EXPECT_TRUE(settles_at({"10", "20"}));

  // Each copy would now wait 5 seconds per reading it holds; the copies are
  // killed instead, and the node goes with them.
  EXPECT_TRUE(node.Stop());
  std::filesystem::remove_all(state_dir);
}

}  // namespace
