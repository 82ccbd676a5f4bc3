// bench_broker_bound URL QUEUE N: the broker's bound. One consumer, manual
// acknowledgement, no prefetch limit, one basic.ack per delivery and nothing
// else; closes cleanly after the N-th ack (so the broker has taken every ack
// when the program exits).
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4) bench::Die("usage: bench_broker_bound URL QUEUE N");
  const long n = bench::ParseCount(argv[3]);
  amqp_connection_state_t conn = bench::Connect(argv[1], argv[2]);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(argv[2]), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  bench::CheckReply(amqp_get_rpc_reply(conn), "basic.consume");
  for (long acked = 0; acked < n;) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, nullptr, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) bench::CheckReply(reply, "consume");
    if (amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK) bench::Die("basic.ack failed");
    amqp_destroy_envelope(&envelope);
    ++acked;
  }
  bench::Close(conn);
  return 0;
}
