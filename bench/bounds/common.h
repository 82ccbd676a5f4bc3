// Shared by the bench's native helpers: a connection to the broker through
// librabbitmq, and the readings they publish or post.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/broker/rabbitmq_c.h"

namespace bench {

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

inline void CheckReply(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    std::fprintf(stderr, "%s: %s\n", what, amqp_error_string2(reply.library_error));
  } else {
    std::fprintf(stderr, "%s: broker refused (method 0x%08x)\n", what, reply.reply.id);
  }
  std::exit(1);
}

// Opens `url` (amqp://user:password@host:port/vhost), channel 1, and declares
// `queue` exactly as the worker does: durable, not exclusive, not auto-deleted,
// no arguments. No heartbeats: these programs run for seconds.
inline amqp_connection_state_t Connect(const char* url, const char* queue) {
  std::string copy = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) Die("bad broker URL");
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) Die("cannot create socket");
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) Die("cannot connect to the broker");
  CheckReply(amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                        info.password),
             "login");
  amqp_channel_open(conn, 1);
  CheckReply(amqp_get_rpc_reply(conn), "channel.open");
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 0, 1, 0, 0, amqp_empty_table);
  CheckReply(amqp_get_rpc_reply(conn), "queue.declare");
  return conn;
}

inline void Close(amqp_connection_state_t conn) {
  CheckReply(amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS), "channel.close");
  CheckReply(amqp_connection_close(conn, AMQP_REPLY_SUCCESS), "connection.close");
  amqp_destroy_connection(conn);
}

inline long ParseCount(const char* text) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n <= 0) Die("count must be a positive integer");
  return n;
}

// The i-th reading as a producer would queue it. Every one passes the
// worker's checks; the values vary so that no two bodies are alike.
inline std::string Reading(long i) {
  static const char* const cities[][2] = {
      {"São Paulo", "sao-paulo"}, {"Rio de Janeiro", "rio-de-janeiro"}, {"Belo Horizonte", "belo-horizonte"},
      {"Porto Alegre", "porto-alegre"}, {"Curitiba", "curitiba"}, {"Recife", "recife"},
      {"Manaus", "manaus"}, {"Florianópolis", "florianopolis"},
  };
  const auto& city = cities[i % 8];
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "{\"cityName\":\"%s\",\"cityQueryKey\":\"%s\",\"temperature\":%.1f,\"humidity\":%ld,"
                "\"windSpeed\":%.2f,\"recordedAt\":\"2026-12-15T%02ld:%02ld:%02ldZ\"}",
                city[0], city[1], -5.0 + static_cast<double>(i % 400) / 10.0, 20 + i % 80,
                static_cast<double>(i % 1500) / 100.0, (i / 3600) % 24, (i / 60) % 60, i % 60);
  return buffer;
}

}  // namespace bench
