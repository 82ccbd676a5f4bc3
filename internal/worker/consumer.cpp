#include "internal/worker/consumer.h"

#include <utility>

#include "internal/amqp/connection.h"
#include "internal/base/format.h"
#include "internal/base/logger.h"
#include "internal/worker/models.h"

namespace worker {

base::Status StartConsumer(const Config& config, const WeatherService& weatherService) {
  const std::string& queue = config.RabbitMQQueue;

  auto rabbitMQConnection = amqp::Connection::Dial(config.RabbitMQURL);
  if (!rabbitMQConnection) {
    return base::Fail(base::Errorf("falha ao conectar no RabbitMQ: %w", rabbitMQConnection.error()));
  }
  amqp::Connection& connection = **rabbitMQConnection;

  // On each failure below the error is built first, then the closes run
  // (their results do not matter), and the error goes back last.
  auto rabbitMQChannel = connection.OpenChannel();
  if (!rabbitMQChannel) {
    base::Error error = base::Errorf("falha ao abrir canal no RabbitMQ: %w", rabbitMQChannel.error());
    (void)connection.Close();
    return base::Fail(std::move(error));
  }
  amqp::Channel& channel = **rabbitMQChannel;

  const amqp::QueueOptions declaration{.durable = true, .auto_delete = false, .exclusive = false, .no_wait = false, .arguments = {}};
  if (auto declared = channel.QueueDeclare(queue, declaration); !declared) {
    base::Error error = base::Errorf("falha ao declarar fila %s: %w", queue, declared.error());
    (void)channel.Close();
    (void)connection.Close();
    return base::Fail(std::move(error));
  }

  // An empty tag is formed by the client; every delivery waits for our ack or nack.
  const amqp::ConsumeOptions subscription{
      .consumer_tag = "", .auto_ack = false, .exclusive = false, .no_local = false, .no_wait = false, .arguments = {}};
  auto messagesFromQueue = channel.Consume(queue, subscription);
  if (!messagesFromQueue) {
    base::Error error = base::Errorf("falha ao registrar consumer na fila %s: %w", queue, messagesFromQueue.error());
    (void)channel.Close();
    (void)connection.Close();
    return base::Fail(std::move(error));
  }

  base::Logf("Worker aguardando mensagens na fila %s...", queue);

  amqp::Delivery message;
  while ((*messagesFromQueue)->Next(message)) {
    auto payload = DecodeWeatherPayload(message.body);
    if (!payload) {
      base::Logf("Erro ao desserializar mensagem da fila: %v", payload.error());
      (void)channel.Nack(message.delivery_tag, /*multiple=*/false, /*requeue=*/false);
      continue;
    }
    if (auto processed = weatherService.ProcessMessage(std::move(*payload)); !processed) {
      base::Logf("Erro ao processar mensagem: %v", processed.error());
      (void)channel.Nack(message.delivery_tag, /*multiple=*/false, /*requeue=*/true);
      continue;
    }
    if (auto acked = channel.Ack(message.delivery_tag, /*multiple=*/false); !acked) {
      base::Logf("Erro ao confirmar ack da mensagem: %v", acked.error());
    }
  }

  base::Log("Canal de consumo fechado.");
  (void)channel.Close();
  (void)connection.Close();
  return {};
}

}  // namespace worker
